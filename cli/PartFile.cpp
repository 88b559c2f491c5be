#include "PartFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace qovacli {

namespace {
const char kPrefix[] = ".qova-part-";
mode_t gUmask = 022;
}  // namespace

void PartFile::CaptureUmask() {
  gUmask = ::umask(0);
  ::umask(gUmask);
}

bool SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool PartFile::IsPartName(const std::string& name) {
  // The transfer layer downloads to ".<name>.vexio-XXXXXX" beside its
  // destination, so our part file gives "..qova-part-...".
  return name.rfind(kPrefix, 0) == 0 || name.rfind(std::string(".") + kPrefix, 0) == 0;
}

namespace {

// Whether the process that made this part file has ended.
bool IsStale(std::string name) {
  while (!name.empty() && name.front() == '.') name.erase(0, 1);
  const size_t start = sizeof kPrefix - 2;  // the prefix without its leading "."
  size_t end = start;
  while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
  if (end == start || end >= name.size() || name[end] != '-' || end - start > 9) return true;
  const pid_t pid = static_cast<pid_t>(std::stol(name.substr(start, end - start)));
  if (pid == ::getpid()) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

void PartFile::RemoveStale(const std::string& folder, bool recursive) {
  namespace fs = std::filesystem;
  std::error_code error;
  auto consider = [&](const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    if (IsPartName(name) && !entry.is_directory(error) && IsStale(name))
      fs::remove(entry.path(), error);
    error.clear();
  };
  if (recursive) {
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it);
         it.increment(error))
      consider(*it);
  } else {
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::end(it);
         it.increment(error))
      consider(*it);
  }
}

PartFile::PartFile(const std::string& folder) : folder_(folder.empty() ? "." : folder) {
  // The process id tells a later run whether the file is still in use.
  std::string pattern = folder_ + "/" + kPrefix + std::to_string(::getpid()) + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
  if (fd < 0) {
    errno_ = errno;
    error_ = std::strerror(errno);
    return;
  }
  ::close(fd);
  path_ = buffer.data();
}

PartFile::~PartFile() { Remove(); }

void PartFile::Remove() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  // The transfer layer's own temporary file for a cancelled download is
  // removed by that layer; one left by a crash is matched by IsPartName.
  path_.clear();
}

bool PartFile::Commit(const std::string& destination) {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    errno_ = errno;
    error_ = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    Remove();
    return false;
  }
  // Part files are created private; the finished file gets the usual mode.
  ::fchmod(fd, 0666 & ~gUmask);
  ::close(fd);
  if (::rename(path_.c_str(), destination.c_str()) != 0) {
    errno_ = errno;
    error_ = std::strerror(errno);
    Remove();
    return false;
  }
  path_.clear();
  if (!SyncFolder(folder_)) {
    errno_ = errno;
    error_ = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace qovacli
