/*
 * Folder values keep only a UTF-16 path and convert it to UTF-8 for each system call, so every
 * query sees the disk as it is now. Create walks the path one component at a time. The listing
 * methods give their iterators one sorted snapshot to share.
 */
#include "mondrix/Dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "mondrix/FileErrors.h"

namespace fs = std::filesystem;

namespace mondrix {
namespace filesupport {
namespace {

std::string ToNative(const wstring16& path) { return utility::UTF16toUTF8String(path); }
wstring16 FromNative(const std::string& path) { return utility::UTF8to16(path); }

// $HOME wins when set and non-empty; otherwise the calling user's password database entry is read
// into a fixed 16384-byte buffer. The result is empty when neither gives a folder.
std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir)
    return found->pw_dir;
  return std::string();
}

}  // namespace

Dir::Dir(const wstring16& path) : path_(path) {}

Dir::Dir(const Dir& parent, const wstring16& name) {
  path_ = parent.path_;
  // Joins with exactly one "/": "a" + "b" and "a/" + "b" both give "a/b", and an empty parent
  // gives just `name`.
  if (!path_.empty() && path_.back() != '/') path_.push_back('/');
  path_ += name;
}

std::string Dir::NativePath() const { return ToNative(path_); }

bool Dir::Exists() const {
  struct stat st;
  const std::string native = NativePath();
  return !native.empty() && ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void Dir::Create(unsigned mode) const {
  const std::string native = NativePath();
  if (native.empty()) throw io_error("mkdir: empty path", EINVAL);
  // Create each missing component with `mode`, so a new configuration folder
  // is private from the moment it exists.
  fs::path full(native);
  fs::path partial;
  for (const fs::path& part : full) {
    partial /= part;
    // "/" is the root component of an absolute path and an empty part stands for a trailing
    // separator; neither is a folder to create.
    if (part == "/" || part.empty()) continue;
    // EEXIST is ignored even when the existing entry is no folder; the final Exists check turns
    // that case into ENOTDIR.
    if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      const int err = errno;
      throw io_error("mkdir " + partial.string() + ": " + std::strerror(err), err);
    }
  }
  if (!Exists()) throw io_error("mkdir " + native + ": not a folder", ENOTDIR);
}

wstring16 Dir::GetName() const {
  fs::path p(NativePath());
  if (!p.has_filename()) p = p.parent_path();
  return FromNative(p.filename().string());
}

Dir Dir::GlobalPrefDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored; with no home folder the result is a Dir with an empty
  // path.
  if (xdg && xdg[0] == '/') return Dir(FromNative(xdg));
  const std::string home = HomeFolder();
  if (home.empty()) return Dir();
  return Dir(FromNative(home + "/.config"));
}

Dir Dir::TempDir() {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  return Dir(FromNative(ec ? std::string("/tmp") : tmp.string()));
}

Dir Dir::UserProfileDir() { return Dir(FromNative(HomeFolder())); }

std::shared_ptr<const std::vector<wstring16>> Dir::ListChildren(bool folders) const {
  auto paths = std::make_shared<std::vector<wstring16>>();
  std::error_code ec;
  // A failure to open leaves the list empty, a failure while advancing keeps what was read so far,
  // and entries whose type cannot be read are skipped. The list holds full paths, sorted by their
  // UTF-8 bytes.
  fs::directory_iterator it(NativePath(), ec), end;
  std::vector<std::string> names;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    const bool isFolder = it->is_directory(typeError);
    if (typeError) continue;
    if (isFolder == folders) names.push_back(it->path().string());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) paths->push_back(FromNative(name));
  return paths;
}

DirIterator Dir::BeginSubdirs() const { return DirIterator(ListChildren(true)); }
FileIterator Dir::BeginFiles() const { return FileIterator(ListChildren(false)); }

}  // namespace filesupport
}  // namespace mondrix
