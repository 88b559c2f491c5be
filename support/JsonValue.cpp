#include "qova/JsonValue.h"

#include <boost/lexical_cast/try_lexical_convert.hpp>
#include <cctype>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace ozmund {

Exception::Exception(const char* text) noexcept : Text(text ? text : "") {}
// Out of line so that the type information is emitted and exported once.
Exception::~Exception() = default;
const char* Exception::what() const noexcept { return Text; }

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

JsonValue::JsonValue() : ValueType(NullType) { Value.Number = 0; }

JsonValue::JsonValue(bool value) : ValueType(BoolType) { Value.Bool = value; }

JsonValue::JsonValue(double value) : ValueType(NumberType) { Value.Number = value; }

JsonValue::JsonValue(const char* value) : ValueType(StringType) {
  Value.Text = value ? new std::string(value) : new std::string();
}

JsonValue::JsonValue(const std::string& value) : ValueType(StringType) {
  Value.Text = new std::string(value);
}

JsonValue::JsonValue(const Members& members) : ValueType(ObjectType) {
  Value.Members = new Members(members);
}

JsonValue::JsonValue(const Elements& elements) : ValueType(ArrayType) {
  Value.Elements = new Elements(elements);
}

JsonValue::JsonValue(Type type) : ValueType(NullType) {
  Value.Number = 0;
  switch (type) {
    case ObjectType: Value.Members = new Members(); break;
    case ArrayType: Value.Elements = new Elements(); break;
    case StringType: Value.Text = new std::string(); break;
    case NumberType: Value.Number = 0.0; break;
    case BoolType: Value.Bool = false; break;
    default: return;  // null, and anything outside the enumeration
  }
  ValueType = type;
}

JsonValue::JsonValue(const JsonValue& other) : ValueType(NullType) {
  Value.Number = 0;
  Copy(other);
}

JsonValue::JsonValue(JsonValue&& other) noexcept : Value(other.Value), ValueType(other.ValueType) {
  other.ValueType = NullType;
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
    const Payload taken = other.Value;
    const Type takenType = other.ValueType;
    other.ValueType = NullType;
    Clear();
    Value = taken;
    ValueType = takenType;
  }
  return *this;
}

void JsonValue::Copy(const JsonValue& other) {
  switch (other.ValueType) {
    case ObjectType: Value.Members = new Members(*other.Value.Members); break;
    case ArrayType: Value.Elements = new Elements(*other.Value.Elements); break;
    case StringType: Value.Text = new std::string(*other.Value.Text); break;
    case NumberType: Value.Number = other.Value.Number; break;
    case BoolType: Value.Bool = other.Value.Bool; break;
    case NullType: break;
  }
  // Set last, so that a failed allocation leaves this value null.
  ValueType = other.ValueType;
}

void JsonValue::Clear() noexcept {
  switch (ValueType) {
    case ObjectType: delete Value.Members; break;
    case ArrayType: delete Value.Elements; break;
    case StringType: delete Value.Text; break;
    default: break;
  }
  ValueType = NullType;
  Value.Number = 0;
}

bool JsonValue::GetBool() const {
  if (ValueType != BoolType) ThrowMismatch();
  return Value.Bool;
}

double JsonValue::GetNumber() const {
  if (ValueType != NumberType) ThrowMismatch();
  return Value.Number;
}

const std::string& JsonValue::GetString() const {
  if (ValueType != StringType) ThrowMismatch();
  return *Value.Text;
}

std::string& JsonValue::GetString() {
  if (ValueType != StringType) ThrowMismatch();
  return *Value.Text;
}

const Members& JsonValue::GetMap() const {
  if (ValueType != ObjectType) ThrowMismatch();
  return *Value.Members;
}

Members& JsonValue::GetMap() {
  if (ValueType != ObjectType) ThrowMismatch();
  return *Value.Members;
}

const Elements& JsonValue::GetList() const {
  if (ValueType != ArrayType) ThrowMismatch();
  return *Value.Elements;
}

Elements& JsonValue::GetList() {
  if (ValueType != ArrayType) ThrowMismatch();
  return *Value.Elements;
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
  Value.Bool = value;
  ValueType = BoolType;
}

void JsonValue::SetNumber(double value) {
  Clear();
  Value.Number = value;
  ValueType = NumberType;
}

void JsonValue::SetString(const std::string& value) {
  if (ValueType == StringType) {
    *Value.Text = value;  // reuses the buffer; self-assignment is safe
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
  if (ValueType != ObjectType) return false;
  const Members::iterator found = Value.Members->find(key);
  if (found == Value.Members->end()) return false;
  value = &found->second;
  return true;
}

bool JsonValue::GetStringValueIfAvailable(const std::string& key, std::string& value) const {
  if (ValueType != ObjectType) return false;
  const Members::const_iterator found = Value.Members->find(key);
  if (found == Value.Members->end() || found->second.ValueType != StringType) return false;
  try {
    value = *found->second.Value.Text;
  } catch (...) {
    return false;
  }
  return true;
}

bool JsonValue::GetDoubleIfAvailable(const std::string& key, double& value) const {
  if (ValueType != ObjectType) return false;
  const Members::const_iterator found = Value.Members->find(key);
  if (found == Value.Members->end()) return false;
  const JsonValue& member = found->second;
  if (member.ValueType == NumberType) {
    value = member.Value.Number;
    return true;
  }
  if (member.ValueType != StringType) return false;
  // Services send some numbers as text. Stream set-up could in principle
  // raise; these lookups promise not to.
  try {
    double converted = 0;
    if (!TextToDouble(*member.Value.Text, converted)) return false;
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
