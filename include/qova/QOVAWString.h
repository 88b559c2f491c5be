#pragma once
// The library's one string type besides std::string.

#include <string>

namespace TavroQOVA {
/// Host paths and names as the application passes them: UTF-16 code units.
typedef std::basic_string<unsigned short> QOVAWString;
}  // namespace TavroQOVA
