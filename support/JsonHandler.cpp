#include "qova/JsonHandler.h"

#include <rapidjson/reader.h>
#include <rapidjson/writer.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace TavroQOVA {

namespace {

typedef std::map<std::string, JsonValue> Members;
typedef std::vector<JsonValue> Elements;

// Containers below the root that one document may open; the root itself is
// not counted, so documents nest at most 501 containers deep. Rejecting the
// next level also stops the reader, whose own descent is recursive, long
// before a hostile document could exhaust the stack.
const std::size_t kDepthLimit = 500;
// Elements per array; 0 switches the check off.
const std::size_t kListLimit = 0;

class ExceededDepthLimit : public ozmund::Exception {
 public:
  ExceededDepthLimit() noexcept
      : Exception("The number of nested objects has exceeded the limit.") {}
};

class ExceededListLimit : public ozmund::Exception {
 public:
  ExceededListLimit() noexcept
      : Exception("The number of objects in the array has exceeded the limit.") {}
};

// Builds a JsonValue tree from the reader's events. Every value is created
// in place, in its parent, and strings are copied exactly once, so building
// costs one allocation per node and no copies of subtrees.
class _JsonBuilder {
 public:
  typedef char Ch;

  _JsonBuilder(JsonValue& root, std::size_t depthLimit, std::size_t listLimit)
      : root_(root), depthLimit_(depthLimit), listLimit_(listLimit) {
    open_.reserve(32);
  }

  bool Null() {
    JsonValue* slot = NextSlot();
    if (!slot) return false;
    slot->SetNull();
    return true;
  }
  bool Bool(bool value) {
    JsonValue* slot = NextSlot();
    if (!slot) return false;
    slot->SetBool(value);
    return true;
  }
  bool Int(int value) { return Number(value); }
  bool Uint(unsigned value) { return Number(value); }
  bool Int64(std::int64_t value) { return Number(static_cast<double>(value)); }
  bool Uint64(std::uint64_t value) { return Number(static_cast<double>(value)); }
  bool Double(double value) { return Number(value); }
  // Only reported with a flag the handler does not pass.
  bool RawNumber(const Ch*, rapidjson::SizeType, bool) { return false; }

  bool String(const Ch* text, rapidjson::SizeType length, bool) {
    JsonValue* slot = NextSlot();
    if (!slot) return false;
    *slot = JsonValue(JsonValue::StringType);
    slot->GetString().assign(text, length);
    return true;
  }

  // A repeated name finds the earlier member, whose value the next event
  // then replaces: the last occurrence wins.
  bool Key(const Ch* text, rapidjson::SizeType length, bool) {
    if (open_.empty() || !open_.back().Object || pending_) return false;
    Members& members = *open_.back().Object;
    // Services often send members in key order; then the end is the right
    // place and the insertion costs one comparison.
    const Members::iterator member = members.emplace_hint(
        members.end(), std::piecewise_construct,
        std::forward_as_tuple(text, static_cast<std::size_t>(length)), std::forward_as_tuple());
    pending_ = &member->second;
    return true;
  }

  bool StartObject() { return Begin(JsonValue::ObjectType); }
  bool EndObject(rapidjson::SizeType) { return End(); }
  bool StartArray() { return Begin(JsonValue::ArrayType); }
  bool EndArray(rapidjson::SizeType) { return End(); }

 private:
  // The payload of an open container. Payloads live on the heap, so these
  // stay valid while parents grow and move their elements.
  struct Container {
    Members* Object;
    Elements* Array;
  };

  bool Number(double value) {
    JsonValue* slot = NextSlot();
    if (!slot) return false;
    slot->SetNumber(value);
    return true;
  }

  // Where the next value goes: a new element of the innermost array, or the
  // member named last. Null for a value outside any container, which means a
  // root that is not an object or array.
  JsonValue* NextSlot() {
    if (open_.empty()) return nullptr;
    Container& inner = open_.back();
    if (inner.Array) {
      if (listLimit_ != 0 && inner.Array->size() > listLimit_) throw ExceededListLimit();
      inner.Array->emplace_back();
      return &inner.Array->back();
    }
    JsonValue* slot = pending_;
    pending_ = nullptr;
    return slot;
  }

  bool Begin(JsonValue::Type type) {
    JsonValue* value;
    if (open_.empty()) {
      if (rootStarted_) return false;
      rootStarted_ = true;
      value = &root_;
    } else {
      if (depthLimit_ != 0 && open_.size() > depthLimit_) throw ExceededDepthLimit();
      value = NextSlot();
      if (!value) return false;
    }
    *value = JsonValue(type);
    if (type == JsonValue::ObjectType)
      open_.push_back(Container{&value->GetMap(), nullptr});
    else
      open_.push_back(Container{nullptr, &value->GetList()});
    return true;
  }

  bool End() {
    if (open_.empty()) return false;
    open_.pop_back();
    return true;
  }

  JsonValue& root_;
  const std::size_t depthLimit_;
  const std::size_t listLimit_;
  std::vector<Container> open_;   // innermost last
  JsonValue* pending_ = nullptr;  // the member whose name came last
  bool rootStarted_ = false;
};

// Writer output straight into a std::string.
struct _StringOutput {
  typedef char Ch;
  explicit _StringOutput(std::string& text) : Text(text) {}
  void Put(char c) { Text.push_back(c); }
  void Flush() {}
  std::string& Text;
};

typedef rapidjson::Writer<_StringOutput> _Writer;

void WriteText(_Writer& writer, const std::string& text, bool isKey) {
  // The writer takes 32-bit lengths; cutting the text short silently would
  // send a different document.
  if (text.size() > std::numeric_limits<rapidjson::SizeType>::max())
    throw std::length_error("JSON string too long to encode");
  const rapidjson::SizeType length = static_cast<rapidjson::SizeType>(text.size());
  if (isKey)
    writer.Key(text.data(), length);
  else
    writer.String(text.data(), length);
}

void WriteNumber(_Writer& writer, double number) {
  // JSON has no text for these, and a peer's parser would reject the whole
  // document over "nan" or "inf".
  if (!std::isfinite(number)) {
    writer.Null();
    return;
  }
  // to_chars with this format and precision is "%g" in the C locale, so a
  // host that set a locale with a decimal comma still gets valid JSON.
  char buffer[32];
  const std::to_chars_result written =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::general, 6);
  writer.RawValue(buffer, static_cast<std::size_t>(written.ptr - buffer), rapidjson::kNumberType);
}

void Write(_Writer& writer, const JsonValue& value) {
  switch (value.GetType()) {
    case JsonValue::ObjectType:
      writer.StartObject();
      for (const Members::value_type& member : value.GetMap()) {
        WriteText(writer, member.first, true);
        Write(writer, member.second);
      }
      writer.EndObject();
      break;
    case JsonValue::ArrayType:
      writer.StartArray();
      for (const JsonValue& element : value.GetList()) Write(writer, element);
      writer.EndArray();
      break;
    case JsonValue::StringType:
      WriteText(writer, value.GetString(), false);
      break;
    case JsonValue::NumberType:
      WriteNumber(writer, value.GetNumber());
      break;
    case JsonValue::BoolType:
      writer.Bool(value.GetBool());
      break;
    case JsonValue::NullType:
      writer.Null();
      break;
  }
}

long ToInt32(double number) {
  if (std::isnan(number)) return 0;
  if (number <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (number >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(number);
}

}  // namespace

JsonHandler::JsonHandler(const std::string& text) : valid_(false) {
  JsonValue root;
  try {
    _JsonBuilder builder(root, kDepthLimit, kListLimit);
    rapidjson::Reader reader;
    // Parsed in place in a copy: each string is unescaped where it stands
    // instead of being gathered in the reader's own buffer first.
    std::string buffer(text);
    rapidjson::InsituStringStream stream(&buffer[0]);
    if (reader.Parse<rapidjson::kParseInsituFlag>(stream, builder).IsError()) return;
    // The reader takes a NUL byte for the end of the text; anything after
    // one is garbage that must not pass unnoticed.
    if (stream.Tell() != text.size()) return;
  } catch (const std::exception&) {
    // A limit was exceeded, or the document did not fit in memory: either
    // way the caller sees a text it cannot use, not an exception.
    return;
  }
  root_ = std::move(root);
  valid_ = true;
}

JsonHandler::JsonHandler(const JsonHandler& other) : root_(other.root_), valid_(other.valid_) {}

JsonHandler& JsonHandler::operator=(const JsonHandler& other) {
  root_ = other.root_;
  valid_ = other.valid_;
  return *this;
}

JsonHandler::~JsonHandler() = default;

bool JsonHandler::Has(const std::string& key) const {
  return Find(root_, key) != root_.GetMap().end();
}

bool JsonHandler::GetBool(const std::string& key) const {
  const Members::const_iterator member = Find(root_, key);
  if (member == root_.GetMap().end())
    throw std::runtime_error("Tried to GetBool from invalid JSON Doc");
  return member->second.GetBool();
}

long JsonHandler::GetNumber(const std::string& key) const {
  const Members::const_iterator member = Find(root_, key);
  if (member == root_.GetMap().end()) throw ozmund::serialize::MismatchedType();
  return ToInt32(std::floor(member->second.GetNumber()));
}

std::string JsonHandler::GetString(const std::string& key) const {
  const Members::const_iterator member = Find(root_, key);
  if (member == root_.GetMap().end()) throw ozmund::serialize::MismatchedType();
  return member->second.GetString();
}

bool JsonHandler::GetBoolIfAvail(const std::string& key, bool& value) const {
  if (!Has(key)) return false;
  value = GetBool(key);
  return true;
}

bool JsonHandler::GetNumberIfAvail(const std::string& key, long& value) const {
  if (!Has(key)) return false;
  value = GetNumber(key);
  return true;
}

bool JsonHandler::GetStringIfAvail(const std::string& key, std::string& value) const {
  if (!Has(key)) return false;
  value = GetString(key);
  return true;
}

void JsonHandler::JsonEncode(const JsonValue& value, std::string& out) {
  // Built aside, so that a failure leaves `out` as it was.
  std::string text;
  _StringOutput output(text);
  _Writer writer(output);
  Write(writer, value);
  out.swap(text);
}

}  // namespace TavroQOVA
