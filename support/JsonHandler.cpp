#include "qova/JsonHandler.h"

#include <rapidjson/reader.h>
#include <rapidjson/writer.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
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
// in place: a member in its map node, made when its value arrives, and an
// element at the top of a stack shared by the open arrays, from which the
// array's vector takes its elements, moved, at its end. Vectors are thus
// allocated once at their final size; strings are copied exactly once.
class _JsonBuilder {
 public:
  typedef char Ch;

  _JsonBuilder(JsonValue& root, std::size_t depthLimit, std::size_t listLimit)
      : root_(root), depthLimit_(depthLimit), listLimit_(listLimit) {
    open_.reserve(32);
    elements_.reserve(64);
  }

  bool Null() { return Add() != nullptr; }
  bool Bool(bool value) { return Add(value) != nullptr; }
  bool Int(int value) { return Number(value); }
  bool Uint(unsigned value) { return Number(value); }
  bool Int64(std::int64_t value) { return Number(static_cast<double>(value)); }
  bool Uint64(std::uint64_t value) { return Number(static_cast<double>(value)); }
  bool Double(double value) { return Number(value); }
  // Only reported with a flag the handler does not pass.
  bool RawNumber(const Ch*, rapidjson::SizeType, bool) { return false; }

  bool String(const Ch* text, rapidjson::SizeType length, bool) {
    JsonValue* value = Add(JsonValue::StringType);
    if (!value) return false;
    value->GetString().assign(text, length);
    return true;
  }

  // The name stays in the text being parsed (parsing in place never writes
  // past the end of the current string) until its value arrives.
  bool Key(const Ch* text, rapidjson::SizeType length, bool) {
    if (open_.empty() || !open_.back().Object || key_) return false;
    key_ = text;
    keyLength_ = length;
    return true;
  }

  bool StartObject() { return Begin(JsonValue::ObjectType); }
  bool EndObject(rapidjson::SizeType) {
    if (open_.empty() || !open_.back().Object) return false;
    open_.pop_back();
    return true;
  }
  bool StartArray() { return Begin(JsonValue::ArrayType); }
  bool EndArray(rapidjson::SizeType);

 private:
  // An open container. An object's members go straight into its map, which
  // lives on the heap and so stays put while its parent grows. An array's
  // elements gather on elements_ from First on; the array's own value is
  // Held (a member or the root) or, inside another array, elements_[Index].
  struct Container {
    Members* Object;
    JsonValue* Held;
    std::size_t Index;
    std::size_t First;
  };

  bool Number(double value) { return Add(value) != nullptr; }

  // Creates the next value from `args`: a new element of the innermost
  // array, or the member named last. A repeated name replaces the earlier
  // member's value: the last occurrence wins. Null for a value outside any
  // container, which means a root that is not an object or array.
  template <typename... Args>
  JsonValue* Add(Args... args) {
    if (open_.empty()) return nullptr;
    Container& inner = open_.back();
    if (!inner.Object) {
      if (listLimit_ != 0 && elements_.size() - inner.First > listLimit_) throw ExceededListLimit();
      return &elements_.emplace_back(args...);
    }
    if (!key_) return nullptr;
    Members& members = *inner.Object;
    const std::size_t count = members.size();
    // Services often send members in key order; then the end is the right
    // place and the insertion costs one comparison.
    const Members::iterator member =
        members.emplace_hint(members.end(), std::piecewise_construct,
                             std::forward_as_tuple(key_, static_cast<std::size_t>(keyLength_)),
                             std::forward_as_tuple(args...));
    if (members.size() == count) member->second = JsonValue(args...);
    key_ = nullptr;
    return &member->second;
  }

  bool Begin(JsonValue::Type type) {
    JsonValue* value;
    if (open_.empty()) {
      if (rootStarted_) return false;
      rootStarted_ = true;
      root_ = JsonValue(type == JsonValue::ObjectType ? type : JsonValue::NullType);
      value = &root_;
    } else {
      if (depthLimit_ != 0 && open_.size() > depthLimit_) throw ExceededDepthLimit();
      // An array's value is made at its end, from its elements.
      value = type == JsonValue::ObjectType ? Add(type) : Add();
      if (!value) return false;
    }
    if (type == JsonValue::ObjectType) {
      open_.push_back(Container{&value->GetMap(), nullptr, 0, 0});
    } else if (!open_.empty() && !open_.back().Object) {
      open_.push_back(Container{nullptr, nullptr, elements_.size() - 1, elements_.size()});
    } else {
      open_.push_back(Container{nullptr, value, 0, elements_.size()});
    }
    return true;
  }

  JsonValue& root_;
  const std::size_t depthLimit_;
  const std::size_t listLimit_;
  std::vector<Container> open_;  // innermost last
  Elements elements_;            // elements of the open arrays, innermost last
  const Ch* key_ = nullptr;      // the member name that came last, until its value
  rapidjson::SizeType keyLength_ = 0;
  bool rootStarted_ = false;
};

bool _JsonBuilder::EndArray(rapidjson::SizeType) {
  if (open_.empty() || open_.back().Object) return false;
  const Container array = open_.back();
  open_.pop_back();
  JsonValue& value = array.Held ? *array.Held : elements_[array.Index];
  value = JsonValue(JsonValue::ArrayType);
  const Elements::iterator first = elements_.begin() + static_cast<std::ptrdiff_t>(array.First);
  value.GetList().assign(std::make_move_iterator(first), std::make_move_iterator(elements_.end()));
  elements_.erase(first, elements_.end());
  return true;
}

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
