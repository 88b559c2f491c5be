#pragma once
// A parsed JSON document, and the compact JSON encoder.
//
// A handler parses its text once, at construction, and is immutable after
// that except through the root returned by GetValue. It carries no lock: one
// object is used by one thread at a time; distinct objects may be used from
// distinct threads freely. JsonEncode touches only its arguments.

#include <string>

#include "qova/JsonValue.h"
#include "qova/QOVAExport.h"

namespace TavroQOVA {

class QOVA_EXPORT JsonHandler {
 public:
  // Parses `text`, whose root must be an object or an array nested at most
  // 501 containers deep. Bad input never raises: the handler is then
  // invalid and its root null.
  explicit JsonHandler(const std::string& text);
  JsonHandler(const JsonHandler& other);
  JsonHandler& operator=(const JsonHandler& other);
  virtual ~JsonHandler();

  bool isValid() const { return valid_; }
  JsonValue& GetValue() { return root_; }
  const JsonValue& GetValue() const { return root_; }

  // Lookups of the root object's members. Each raises
  // ozmund::serialize::MismatchedType when the root is not an object (an
  // invalid handler included) or the member has another type.
  bool Has(const std::string& key) const;
  // A missing member raises std::runtime_error.
  bool GetBool(const std::string& key) const;
  // The number rounded down and clamped to the 32-bit range (not-a-number
  // gives 0). A missing member raises MismatchedType.
  long GetNumber(const std::string& key) const;
  // A missing member raises MismatchedType.
  std::string GetString(const std::string& key) const;

  // False, with `value` unchanged, when the member is missing; otherwise as
  // the getters above, type errors included.
  bool GetBoolIfAvail(const std::string& key, bool& value) const;
  bool GetNumberIfAvail(const std::string& key, long& value) const;
  bool GetStringIfAvail(const std::string& key, std::string& value) const;

  // Replaces `out` with the compact JSON text of `value`: members in key
  // order, numbers as "%g" in the C locale whatever the process locale, and
  // not-a-number or infinite numbers as null (JSON has no text for them).
  // Raises std::length_error for a string of 4 GiB or more; `out` is then
  // unchanged.
  static void JsonEncode(const JsonValue& value, std::string& out);

 private:
  JsonValue root_;  // null unless the parse succeeded
  bool valid_;
};

}  // namespace TavroQOVA
