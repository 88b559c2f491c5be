/*
 * Converts application paths to UTF-8 and rejects those with "." or ".." components, treating "/"
 * and "\" alike as separators.
 */
#include "engine/QOVAEngFrame.h"

#include "mondrix/Unicode.h"

namespace TavroQOVA {
namespace engframe {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool ToServerText(const QOVAWString& utf16, std::string& utf8) {
  mondrix::utility::UnicodeErrorCode error = mondrix::utility::kUnicodeNoError;
  utf8 = mondrix::utility::UTF16toUTF8String(utf16, &error);
  // utf8 is assigned even when false is returned.
  return error == mondrix::utility::kUnicodeNoError && !HasDotSegment(utf8);
}

bool HasDotSegment(const std::string& path) {
  size_t start = 0;
  // Using <= also checks the piece after the last separator. For "a/..", start=2 and end=4, so the
  // length-2 ".." matches.
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    const size_t length = end - start;
    if ((length == 1 || length == 2) && path.compare(start, length, std::string(length, '.')) == 0)
      return true;
    start = end + 1;
  }
  return false;
}

bool IsSeparatorsOnly(const std::string& name) {
  // An empty name is not separators-only.
  if (name.empty()) return false;
  for (char c : name)
    if (!IsSeparator(c)) return false;
  return true;
}

}  // namespace engframe
}  // namespace TavroQOVA
