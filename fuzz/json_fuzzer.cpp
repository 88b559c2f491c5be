// JSON parsing and encoding: any input either fails cleanly or parses to a
// value whose compact text parses again to the same text, and the handler
// agrees with RapidJSON's own DOM on the same text: same validity, same tree.

#include <rapidjson/document.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>

#include "qova/JsonHandler.h"

using TavroQOVA::JsonHandler;
using TavroQOVA::JsonValue;

namespace {

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The handler's tree against the DOM's: a repeated member name keeps its
// last value, and every number is the double the DOM reports for it.
bool Same(const rapidjson::Value& dom, const JsonValue& value) {
  switch (dom.GetType()) {
    case rapidjson::kNullType:
      return value.GetType() == JsonValue::NullType;
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
      return value.GetType() == JsonValue::BoolType && value.GetBool() == dom.IsTrue();
    case rapidjson::kNumberType:
      return value.GetType() == JsonValue::NumberType &&
             SameBits(value.GetNumber(), dom.GetDouble());
    case rapidjson::kStringType:
      return value.GetType() == JsonValue::StringType &&
             value.GetString() == std::string(dom.GetString(), dom.GetStringLength());
    case rapidjson::kArrayType: {
      if (value.GetType() != JsonValue::ArrayType || value.GetList().size() != dom.Size())
        return false;
      for (rapidjson::SizeType i = 0; i < dom.Size(); ++i)
        if (!Same(dom[i], value.GetList()[i])) return false;
      return true;
    }
    case rapidjson::kObjectType: {
      if (value.GetType() != JsonValue::ObjectType) return false;
      std::map<std::string, const rapidjson::Value*> last;
      for (rapidjson::Value::ConstMemberIterator m = dom.MemberBegin(); m != dom.MemberEnd(); ++m)
        last[std::string(m->name.GetString(), m->name.GetStringLength())] = &m->value;
      if (last.size() != value.GetMap().size()) return false;
      for (const auto& member : last) {
        const auto found = value.GetMap().find(member.first);
        if (found == value.GetMap().end() || !Same(*member.second, found->second)) return false;
      }
      return true;
    }
  }
  return false;
}

// The DOM as the yardstick, reading the text as the handler does (as a
// NUL-terminated string: the length-taking form would skip the bytes of a
// byte order mark). It has no nesting limit, and its descent is recursive,
// so it is only asked about texts that cannot nest past ours; it also stops
// at a NUL byte and takes any value as the root, where the handler refuses
// both.
void CompareWithDom(const std::string& text, const JsonHandler& json) {
  const std::size_t opened = static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return c == '[' || c == '{'; }));
  if (!json.isValid() && (opened > 501 || text.find('\0') != std::string::npos)) return;
  rapidjson::Document dom;
  dom.Parse(text.c_str());
  const bool domValid = !dom.HasParseError() && (dom.IsObject() || dom.IsArray());
  if (domValid != json.isValid()) std::abort();
  if (domValid && !Same(dom, json.GetValue())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const JsonHandler json(text);
  CompareWithDom(text, json);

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
