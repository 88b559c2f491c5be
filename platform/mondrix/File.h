#pragma once
// A file on the local disk, addressed by a UTF-16 path. A value; the file is
// opened only by the byte streams.

#include <cstdint>
#include <string>

#include "mondrix/Dir.h"

namespace mondrix {
namespace filesupport {

class File {
 public:
  File() = default;
  File(const Dir& dir, const wstring16& name);
  explicit File(const wstring16& fullPath);

  // True when something other than a folder exists at the path.
  bool Exists() const;
  // Removes the file; false when it could not be removed (or did not exist).
  bool Delete() const;

  wstring16 FullPath() const { return path_; }
  std::string NativePath() const;
  wstring16 GetName() const;   // "a.tar.gz"
  wstring16 GetTitle() const;  // the name without its last extension: "a.tar"
  // The last extension, with its dot when `withDot` ("a.tar.gz" gives ".gz");
  // empty when the name has none.
  wstring16 GetExtension(bool withDot) const;
  // Size in bytes; throws io_error when the file cannot be examined. The
  // argument is the original interface's flags word and is ignored.
  std::uint64_t Size(int flags = 0) const;

 private:
  wstring16 path_;
};

}  // namespace filesupport
}  // namespace mondrix
