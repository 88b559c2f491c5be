#pragma once
// Unique identifiers for connections and sessions: random (version 4) UUIDs,
// written as 36 lower-case characters with hyphens and no braces.

#include <array>
#include <string>

#include "mondrix/Unicode.h"

namespace mondrix {
namespace utility {

class Guid {
 public:
  Guid();  // the nil value (all zero)

  // A new random value. Safe to call from any thread.
  static Guid CreateUnique();

  wstring16 AsString() const;
  std::string AsUTF8String() const;
  bool IsNil() const;

  bool operator==(const Guid& other) const { return bytes_ == other.bytes_; }
  bool operator!=(const Guid& other) const { return bytes_ != other.bytes_; }

 private:
  std::array<unsigned char, 16> bytes_;
};

}  // namespace utility
}  // namespace mondrix
