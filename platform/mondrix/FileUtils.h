#pragma once
// Path-spec helpers on UTF-16 paths with "/" as the separator.

#include "mondrix/Unicode.h"

namespace mondrix {
namespace utility {

class FileUtils {
 public:
  // The folder part of `path` (without the trailing separator); false when the
  // path has no folder part.
  static bool GetParentPath(const wstring16& path, wstring16& parent);
  // `folder` and `name` joined by exactly one separator.
  static void BuildPathSpec(const wstring16& folder, const wstring16& name, wstring16& out);
  // Creates a new, empty file in `folder` named `base` + "_" + a random part +
  // `extension` (which includes its dot), exclusively and readable by the user
  // alone, and returns its full path; empty when no file could be created.
  static wstring16 UniqueFileName(const wstring16& folder, const wstring16& base,
                                  const wstring16& extension);
};

}  // namespace utility
}  // namespace mondrix
