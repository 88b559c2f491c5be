#include "PartFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qovacli {

namespace {
const char kPrefix[] = ".qova-part-";
mode_t gUmask = 022;
}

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

PartFile::PartFile(const std::string& folder) : folder_(folder.empty() ? "." : folder) {
  std::string pattern = folder_ + "/" + kPrefix + "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
  if (fd < 0) {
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
    error_ = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    Remove();
    return false;
  }
  // Part files are created private; the finished file gets the usual mode.
  ::fchmod(fd, 0666 & ~gUmask);
  ::close(fd);
  if (::rename(path_.c_str(), destination.c_str()) != 0) {
    error_ = std::strerror(errno);
    Remove();
    return false;
  }
  path_.clear();
  if (!SyncFolder(folder_)) {
    error_ = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace qovacli
