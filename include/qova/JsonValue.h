#pragma once
// A dynamically typed JSON value: object, array, string, number, bool or null.
//
// A plain value that owns its payload; copies are deep. It carries no lock:
// one object is used by one thread at a time, while distinct objects (copies
// included) may be used from distinct threads freely. The constants returned
// by Null(), True() and False() are read-only and may be read from any thread.
//
// Copying, destroying and encoding recurse once per nesting level. Parsed
// documents are at most 501 levels deep, which is well within a thread's
// stack; a caller that builds far deeper trees by hand owns that risk.

#include <map>
#include <string>
#include <vector>

#include "qova/JsonExceptions.h"
#include "qova/QOVAExport.h"

namespace TavroQOVA {

class QOVA_EXPORT JsonValue {
 public:
  enum Type {
    ObjectType = 0,  // std::map<std::string, JsonValue>, byte-wise key order
    ArrayType = 1,   // std::vector<JsonValue>
    StringType = 2,  // std::string, UTF-8
    NumberType = 3,  // double, for every JSON number
    BoolType = 4,
    NullType = 5,
  };

  JsonValue();  // null
  JsonValue(bool value);
  JsonValue(double value);
  JsonValue(const char* value);  // a null pointer gives the empty string
  JsonValue(const std::string& value);
  JsonValue(const std::map<std::string, JsonValue>& members);
  JsonValue(const std::vector<JsonValue>& elements);
  // An empty value of that type: {}, [], "", 0, false or null.
  JsonValue(Type type);
  JsonValue(const JsonValue& other);
  // Takes the payload without copying; `other` is left null.
  JsonValue(JsonValue&& other) noexcept;
  ~JsonValue();

  // Deep copy. Safe when `other` lives inside this value (v = v["child"]).
  JsonValue& operator=(const JsonValue& other);
  // Takes the payload; `other` is left null. Safe when `other` lives inside
  // this value.
  JsonValue& operator=(JsonValue&& other) noexcept;

  Type GetType() const { return valueType_; }

  // Each accessor raises ozmund::serialize::MismatchedType when the value is
  // of another type. References stay valid until the value is changed.
  bool GetBool() const;
  double GetNumber() const;
  const std::string& GetString() const;
  std::string& GetString();
  const std::map<std::string, JsonValue>& GetMap() const;
  std::map<std::string, JsonValue>& GetMap();
  const std::vector<JsonValue>& GetList() const;
  std::vector<JsonValue>& GetList();

  // Object only: the member, inserted as null when absent.
  JsonValue& operator[](const std::string& key);
  // Array only: std::out_of_range when the index is negative or not below
  // the size.
  JsonValue& operator[](int index);
  const JsonValue& operator[](int index) const;

  // Each setter replaces the payload with a copy of the argument; the
  // argument may live inside this value.
  void SetBool(bool value);
  void SetNumber(double value);
  void SetString(const std::string& value);
  void SetMap(const std::map<std::string, JsonValue>& members);
  void SetList(const std::vector<JsonValue>& elements);
  void SetNull();

  // The lookups below never raise. Each returns false unless this is an
  // object holding `key` with a usable member; out parameters are written
  // only on success, except `value` of GetMapValueIfAvailable, which is
  // always reset first.
  bool GetMapValueIfAvailable(const std::string& key, JsonValue*& value);
  bool GetStringValueIfAvailable(const std::string& key, std::string& value) const;
  // A number member, or a string member that boost::lexical_cast<double>
  // accepts (its spellings of infinity and not-a-number included).
  bool GetDoubleIfAvailable(const std::string& key, double& value) const;
  // GetDoubleIfAvailable truncated toward zero; false as well when the
  // result is not a number or does not fit in an int.
  bool GetIntIfAvailable(const std::string& key, int& value) const;

  // Process-wide constants, created on first use and never destroyed.
  static const JsonValue& Null();
  static const JsonValue& True();
  static const JsonValue& False();

 private:
  // Installs a deep copy of `other`; this value must be null.
  void Copy(const JsonValue& other);
  // Releases the payload and leaves the value null.
  void Clear() noexcept;

  union Payload {
    double Number;
    bool Bool;
    std::map<std::string, JsonValue>* Members;  // owned
    std::vector<JsonValue>* Elements;           // owned
    std::string* Text;                          // owned
  };
  Payload value_;
  Type valueType_;
};

// The member with exactly `key`, or the end iterator when absent. The
// JsonValue forms raise ozmund::serialize::MismatchedType when the value is
// not an object.
QOVA_EXPORT std::map<std::string, JsonValue>::iterator Find(
    std::map<std::string, JsonValue>& members, const std::string& key);
QOVA_EXPORT std::map<std::string, JsonValue>::const_iterator Find(
    const std::map<std::string, JsonValue>& members, const std::string& key);
QOVA_EXPORT std::map<std::string, JsonValue>::iterator Find(JsonValue& value,
                                                            const std::string& key);
QOVA_EXPORT std::map<std::string, JsonValue>::const_iterator Find(const JsonValue& value,
                                                                  const std::string& key);

}  // namespace TavroQOVA
