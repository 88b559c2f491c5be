/*
 * Files are path values: each query converts the UTF-16 path to UTF-8 and asks the kernel afresh,
 * while name, title and extension are cut from the path text alone.
 */
#include "mondrix/File.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mondrix/FileErrors.h"

namespace mondrix {
namespace filesupport {
namespace {

size_t LastSlash(const wstring16& path) {
  const size_t pos = path.find_last_of('/');
  // Index just past the last "/", or 0 when there is none, so the name is then the whole path.
  return pos == wstring16::npos ? 0 : pos + 1;
}

}  // namespace

File::File(const Dir& dir, const wstring16& name) : path_(Dir(dir, name).FullPath()) {}

File::File(const wstring16& fullPath) : path_(fullPath) {}

std::string File::NativePath() const { return utility::UTF16toUTF8String(path_); }

bool File::Exists() const {
  struct stat st;
  const std::string native = NativePath();
  return !native.empty() && ::stat(native.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool File::Delete() const {
  const std::string native = NativePath();
  return !native.empty() && ::unlink(native.c_str()) == 0;
}

wstring16 File::GetName() const { return path_.substr(LastSlash(path_)); }

wstring16 File::GetTitle() const {
  const wstring16 name = GetName();
  const size_t dot = name.find_last_of('.');
  // A dot at index 0 marks a hidden name such as ".profile", which counts as a title with no
  // extension.
  return (dot == wstring16::npos || dot == 0) ? name : name.substr(0, dot);
}

wstring16 File::GetExtension(bool withDot) const {
  const wstring16 name = GetName();
  const size_t dot = name.find_last_of('.');
  if (dot == wstring16::npos || dot == 0) return wstring16();
  return name.substr(withDot ? dot : dot + 1);
}

std::uint64_t File::Size(int) const {
  struct stat st;
  const std::string native = NativePath();
  // stat follows symbolic links, and an empty path fails here too, so Size throws rather than
  // returning 0.
  if (::stat(native.c_str(), &st) != 0) {
    const int err = errno;
    throw io_error("stat " + native + ": " + std::strerror(err), err);
  }
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace filesupport
}  // namespace mondrix
