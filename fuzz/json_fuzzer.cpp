// JSON parsing and encoding: any input either fails cleanly or parses to a
// value whose compact text parses again to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "qova/JsonHandler.h"

using TavroQOVA::JsonHandler;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const JsonHandler json(text);

  // The member getters on whatever came out, valid or not; type errors are
  // the documented answer to a mismatch.
  for (const char* key : {"a", "", "_links", "entries"}) {
    try {
      bool b = false;
      long n = 0;
      std::string s;
      if (json.Has(key)) {
        json.GetBoolIfAvail(key, b);
      }
      json.GetNumberIfAvail(key, n);
      json.GetStringIfAvail(key, s);
    } catch (const std::exception&) {
    }
  }
  if (!json.isValid()) return 0;

  std::string encoded;
  JsonHandler::JsonEncode(json.GetValue(), encoded);
  const JsonHandler again(encoded);
  if (!again.isValid()) std::abort();  // the encoder wrote something the parser refuses
  std::string reencoded;
  JsonHandler::JsonEncode(again.GetValue(), reencoded);
  // Numbers may round once ("%g"); after that the text must be stable.
  const JsonHandler third(reencoded);
  std::string stable;
  JsonHandler::JsonEncode(third.GetValue(), stable);
  if (stable != reencoded) std::abort();
  return 0;
}
