#pragma once
// The process-wide table from file extension (UTF-8, without dot) to media
// type. A constant table, fixed at compile time and only read, so lookups
// from any thread need no lock.

#include <string>

namespace TavroQOVA {

class QOVAMimeTable {
 public:
  // The media type for `extension`, compared exactly (case-sensitive); empty
  // when the extension is not in the table.
  static std::string Lookup(const std::string& extension);
};

}  // namespace TavroQOVA
