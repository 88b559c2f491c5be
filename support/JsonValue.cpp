#include "qova/JsonValue.h"

#include <boost/lexical_cast/try_lexical_convert.hpp>
#include <cctype>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace ozmund {

Exception::Exception(const char* text) noexcept : text_(text ? text : "") {}
// Out of line so that the type information is emitted and exported once.
Exception::~Exception() = default;
const char* Exception::what() const noexcept { return text_; }

namespace serialize {

MismatchedType::MismatchedType() noexcept
    : Exception(
          "Require failure: The invoked JsonValue method assumes a value type does not match "
          "the object's actual type") {}
MismatchedType::~MismatchedType() = default;

}  // namespace serialize
}  // namespace ozmund

namespace TavroQOVA {

namespace {

typedef std::map<std::string, JsonValue> Members;
typedef std::vector<JsonValue> Elements;

[[noreturn]] void ThrowMismatch() { throw ozmund::serialize::MismatchedType(); }

[[noreturn]] void ThrowOutOfRange() {
  throw std::out_of_range("Index into JsonValue array is out of bounds");
}

// boost::lexical_cast<double> reads numbers through a stream in the global
// C++ locale. A host that installed one with a decimal comma would make
// "12.5" fail and, worse, read "1.500" as 1500. Under such a locale the same
// steps run in the classic locale instead.
bool TextToDouble(const std::string& text, double& value) {
  const std::numpunct<char>& punctuation = std::use_facet<std::numpunct<char>>(std::locale());
  const std::size_t first = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  const bool spelled = first < text.size() && std::isalpha(static_cast<unsigned char>(text[first]));
  // Spellings of infinity and not-a-number never reach the locale's stream.
  if ((punctuation.decimal_point() == '.' && punctuation.grouping().empty()) || spelled)
    return boost::conversion::try_lexical_convert(text, value);

  std::istringstream stream(text);
  stream.imbue(std::locale::classic());
  stream.unsetf(std::ios::skipws);
  double converted = 0;
  if (!(stream >> converted) || stream.get() != std::char_traits<char>::eof()) return false;
  // lexical_cast refuses a dangling exponent ("1e", "1e+") that streams let pass.
  const char last = text.back();
  if (last == 'e' || last == 'E' || last == '+' || last == '-') return false;
  value = converted;
  return true;
}

}  // namespace

JsonValue::JsonValue() : valueType_(NullType) { value_.Number = 0; }

JsonValue::JsonValue(bool value) : valueType_(BoolType) { value_.Bool = value; }

JsonValue::JsonValue(double value) : valueType_(NumberType) { value_.Number = value; }

JsonValue::JsonValue(const char* value) : valueType_(StringType) {
  value_.Text = value ? new std::string(value) : new std::string();
}

JsonValue::JsonValue(const std::string& value) : valueType_(StringType) {
  value_.Text = new std::string(value);
}

JsonValue::JsonValue(const Members& members) : valueType_(ObjectType) {
  value_.Members = new Members(members);
}

JsonValue::JsonValue(const Elements& elements) : valueType_(ArrayType) {
  value_.Elements = new Elements(elements);
}

JsonValue::JsonValue(Type type) : valueType_(NullType) {
  value_.Number = 0;
  switch (type) {
    case ObjectType:
      value_.Members = new Members();
      break;
    case ArrayType:
      value_.Elements = new Elements();
      break;
    case StringType:
      value_.Text = new std::string();
      break;
    case NumberType:
      value_.Number = 0.0;
      break;
    case BoolType:
      value_.Bool = false;
      break;
    default:
      return;  // null, and anything outside the enumeration
  }
  valueType_ = type;
}

JsonValue::JsonValue(const JsonValue& other) : valueType_(NullType) {
  value_.Number = 0;
  Copy(other);
}

JsonValue::JsonValue(JsonValue&& other) noexcept
    : value_(other.value_), valueType_(other.valueType_) {
  other.valueType_ = NullType;
}

JsonValue::~JsonValue() { Clear(); }

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) {
    // Copy before releasing: `other` may be part of the payload released.
    JsonValue copy(other);
    *this = std::move(copy);
  }
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) {
    // Detach `other` first: it may be part of the payload released.
    const Payload taken = other.value_;
    const Type takenType = other.valueType_;
    other.valueType_ = NullType;
    Clear();
    value_ = taken;
    valueType_ = takenType;
  }
  return *this;
}

void JsonValue::Copy(const JsonValue& other) {
  switch (other.valueType_) {
    case ObjectType:
      value_.Members = new Members(*other.value_.Members);
      break;
    case ArrayType:
      value_.Elements = new Elements(*other.value_.Elements);
      break;
    case StringType:
      value_.Text = new std::string(*other.value_.Text);
      break;
    case NumberType:
      value_.Number = other.value_.Number;
      break;
    case BoolType:
      value_.Bool = other.value_.Bool;
      break;
    case NullType:
      break;
  }
  // Set last, so that a failed allocation leaves this value null.
  valueType_ = other.valueType_;
}

void JsonValue::Clear() noexcept {
  switch (valueType_) {
    case ObjectType:
      delete value_.Members;
      break;
    case ArrayType:
      delete value_.Elements;
      break;
    case StringType:
      delete value_.Text;
      break;
    default:
      break;
  }
  valueType_ = NullType;
  value_.Number = 0;
}

bool JsonValue::GetBool() const {
  if (valueType_ != BoolType) ThrowMismatch();
  return value_.Bool;
}

double JsonValue::GetNumber() const {
  if (valueType_ != NumberType) ThrowMismatch();
  return value_.Number;
}

const std::string& JsonValue::GetString() const {
  if (valueType_ != StringType) ThrowMismatch();
  return *value_.Text;
}

std::string& JsonValue::GetString() {
  if (valueType_ != StringType) ThrowMismatch();
  return *value_.Text;
}

const Members& JsonValue::GetMap() const {
  if (valueType_ != ObjectType) ThrowMismatch();
  return *value_.Members;
}

Members& JsonValue::GetMap() {
  if (valueType_ != ObjectType) ThrowMismatch();
  return *value_.Members;
}

const Elements& JsonValue::GetList() const {
  if (valueType_ != ArrayType) ThrowMismatch();
  return *value_.Elements;
}

Elements& JsonValue::GetList() {
  if (valueType_ != ArrayType) ThrowMismatch();
  return *value_.Elements;
}

JsonValue& JsonValue::operator[](const std::string& key) { return GetMap()[key]; }

JsonValue& JsonValue::operator[](int index) {
  Elements& elements = GetList();
  if (index < 0 || static_cast<std::size_t>(index) >= elements.size()) ThrowOutOfRange();
  return elements[static_cast<std::size_t>(index)];
}

const JsonValue& JsonValue::operator[](int index) const {
  const Elements& elements = GetList();
  if (index < 0 || static_cast<std::size_t>(index) >= elements.size()) ThrowOutOfRange();
  return elements[static_cast<std::size_t>(index)];
}

void JsonValue::SetBool(bool value) {
  Clear();
  value_.Bool = value;
  valueType_ = BoolType;
}

void JsonValue::SetNumber(double value) {
  Clear();
  value_.Number = value;
  valueType_ = NumberType;
}

void JsonValue::SetString(const std::string& value) {
  if (valueType_ == StringType) {
    *value_.Text = value;  // reuses the buffer; self-assignment is safe
    return;
  }
  *this = JsonValue(value);
}

// The copy is made before the old payload goes, as the argument may be part
// of it.
void JsonValue::SetMap(const Members& members) { *this = JsonValue(members); }

void JsonValue::SetList(const Elements& elements) { *this = JsonValue(elements); }

void JsonValue::SetNull() { Clear(); }

bool JsonValue::GetMapValueIfAvailable(const std::string& key, JsonValue*& value) {
  value = nullptr;
  if (valueType_ != ObjectType) return false;
  const Members::iterator found = value_.Members->find(key);
  if (found == value_.Members->end()) return false;
  value = &found->second;
  return true;
}

bool JsonValue::GetStringValueIfAvailable(const std::string& key, std::string& value) const {
  if (valueType_ != ObjectType) return false;
  const Members::const_iterator found = value_.Members->find(key);
  if (found == value_.Members->end() || found->second.valueType_ != StringType) return false;
  try {
    value = *found->second.value_.Text;
  } catch (...) {
    return false;
  }
  return true;
}

bool JsonValue::GetDoubleIfAvailable(const std::string& key, double& value) const {
  if (valueType_ != ObjectType) return false;
  const Members::const_iterator found = value_.Members->find(key);
  if (found == value_.Members->end()) return false;
  const JsonValue& member = found->second;
  if (member.valueType_ == NumberType) {
    value = member.value_.Number;
    return true;
  }
  if (member.valueType_ != StringType) return false;
  // Services send some numbers as text. Stream set-up could in principle
  // raise; these lookups promise not to.
  try {
    double converted = 0;
    if (!TextToDouble(*member.value_.Text, converted)) return false;
    value = converted;
    return true;
  } catch (...) {
    return false;
  }
}

bool JsonValue::GetIntIfAvailable(const std::string& key, int& value) const {
  double number = 0;
  if (!GetDoubleIfAvailable(key, number)) return false;
  // Converting a double outside int's range is undefined, and not-a-number
  // has no int at all: report those as unavailable rather than guess.
  if (!(number > -2147483649.0 && number < 2147483648.0)) return false;
  value = static_cast<int>(number);
  return true;
}

// Never destroyed, so that code running during process exit may still use
// them.
const JsonValue& JsonValue::Null() {
  static const JsonValue* const constant = new JsonValue();
  return *constant;
}

const JsonValue& JsonValue::True() {
  static const JsonValue* const constant = new JsonValue(true);
  return *constant;
}

const JsonValue& JsonValue::False() {
  static const JsonValue* const constant = new JsonValue(false);
  return *constant;
}

Members::iterator Find(Members& members, const std::string& key) { return members.find(key); }

Members::const_iterator Find(const Members& members, const std::string& key) {
  return members.find(key);
}

Members::iterator Find(JsonValue& value, const std::string& key) {
  return value.GetMap().find(key);
}

Members::const_iterator Find(const JsonValue& value, const std::string& key) {
  return value.GetMap().find(key);
}

}  // namespace TavroQOVA
