/*
 * Path helpers work on the UTF-16 text alone, without touching the disk, except UniqueFileName,
 * which joins a random name with BuildPathSpec and tries to create it.
 */
#include "mondrix/FileUtils.h"

#include <cerrno>

#include "mondrix/ByteStream.h"
#include "mondrix/FileErrors.h"
#include "mondrix/Guid.h"

namespace mondrix {
namespace utility {

bool FileUtils::GetParentPath(const wstring16& path, wstring16& parent) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;                   // "a/b/" names b
  // Examples: "/a" gives "/", "a/b/" gives "a", "a" has no separator and gives false, and "//"
  // reduces to the root and gives false.
  if (path.empty() || (end == 1 && path[0] == '/')) return false;  // the root has no parent
  const size_t slash = path.find_last_of('/', end - 1);
  if (slash == wstring16::npos) return false;
  parent = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
  return true;
}

void FileUtils::BuildPathSpec(const wstring16& folder, const wstring16& name, wstring16& out) {
  out = folder;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  size_t start = 0;
  while (start < name.size() && name[start] == '/') ++start;
  out.append(name, start, wstring16::npos);
}

wstring16 FileUtils::UniqueFileName(const wstring16& folder, const wstring16& base,
                                    const wstring16& extension) {
  // A few attempts cover the (theoretical) collision of two random names.
  for (int attempt = 0; attempt < 8; ++attempt) {
    wstring16 name = base;
    name.push_back('_');
    name += Guid::CreateUnique().AsString();
    name += extension;
    wstring16 full;
    BuildPathSpec(folder, name, full);
    try {
      filesupport::OPlatformByteStream create(filesupport::File(full),
                                              filesupport::kStreamCreateExclusive);
      return full;
    } catch (const filesupport::io_error& e) {
      // Only EEXIST leads to another attempt with a fresh random name; any other failure gives up
      // at once, and eight collisions in a row also give an empty result.
      if (e.ErrorNumber() != EEXIST) return wstring16();
    }
  }
  return wstring16();
}

}  // namespace utility
}  // namespace mondrix
