// Percent decoding, and encoding followed by decoding, which must give the
// input back in both modes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/QOVASharedUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string decoded = "stale";
  TavroQOVA::UrlDecode(text, decoded);
  if (decoded.size() > text.size()) std::abort();  // decoding never grows the text

  for (bool pathMode : {false, true}) {
    std::string encoded;
    TavroQOVA::UrlEncode(text, encoded, pathMode);
    std::string back;
    TavroQOVA::UrlDecode(encoded, back);
    if (back != text) std::abort();
  }
  return 0;
}
