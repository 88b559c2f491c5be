#include "foldersync/LocalGuard.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "foldersync/FileDigest.h"
#include "foldersync/LocalNames.h"

namespace TavroQOVA {
namespace foldersync {

namespace {

using Result = LocalGuard::Result;

const std::int64_t kStalePartAgeSeconds = 24 * 60 * 60;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(-1); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int Get() const { return fd_; }

 private:
  int fd_ = -1;
};

Result Fail(const std::string& what, int error, std::string& out) {
  out = what + ": " + std::strerror(error);
  return Result::Failed;
}

// Opens the folder holding `path`, each component without following links,
// and gives the last component. 0 or an errno value.
int OpenParent(const std::string& root, const std::string& path, Fd& parent, std::string& leaf) {
  std::vector<std::string> parts;
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    parts.push_back(path.substr(start, slash - start));
    if (parts.back().empty() || parts.back() == "." || parts.back() == "..") return EINVAL;
    start = slash + 1;
  }
  parent.Reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.Get() < 0) return errno;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next =
        ::openat(parent.Get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return errno;
    parent.Reset(next);
  }
  leaf = parts.back();
  return 0;
}

// A missing folder on the way, or a link or a file in place of one: the
// path does not lead where the plan thought.
bool IsPathChanged(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

std::int64_t MtimeNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

SyncEntry Facts(const struct stat& st) {
  SyncEntry entry;
  entry.kind = S_ISDIR(st.st_mode) ? EntryKind::Folder : EntryKind::File;
  if (!S_ISDIR(st.st_mode)) {
    entry.size = st.st_size;
    entry.mtimeNs = MtimeNs(st);
  }
  entry.inode = st.st_ino;
  return entry;
}

// Whether `st` (of `leaf` in `dir`) is the expected item; MD5 only when size
// is equal but time or inode differ. 1 yes, 0 no, -1 error (in `error`).
int IsExpected(int dir, const std::string& leaf, const struct stat& st, const SyncEntry& expected,
               int& error) {
  if (S_ISDIR(st.st_mode))
    return expected.kind == EntryKind::Folder &&
           (expected.inode == 0 || expected.inode == st.st_ino);
  if (!S_ISREG(st.st_mode) || expected.kind != EntryKind::File || expected.size != st.st_size)
    return 0;
  if (expected.mtimeNs == MtimeNs(st) && expected.inode == st.st_ino) return 1;
  if (expected.md5.empty()) return 0;
  Fd file(::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (file.Get() < 0) return IsPathChanged(errno) ? 0 : (error = errno, -1);
  if (::fstat(file.Get(), &opened) != 0) return error = errno, -1;
  if (opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) return 0;
  std::string md5;
  if (!Md5OfOpenFile(file.Get(), md5, error)) return -1;
  return md5 == expected.md5;
}

bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// Opens the folder of `path` and compares the item there with `expected`;
// Done with the folder, the name and the item's facts when it matches.
Result OpenExpected(const std::string& root, const std::string& path, const SyncEntry& expected,
                    Fd& parent, std::string& leaf, struct stat& checked, std::string& error) {
  int rc = OpenParent(root, path, parent, leaf);
  if (rc == 0 && ::fstatat(parent.Get(), leaf.c_str(), &checked, AT_SYMLINK_NOFOLLOW) != 0)
    rc = errno;
  if (IsPathChanged(rc)) return Result::Changed;
  if (rc != 0) return Fail("opening " + path, rc, error);
  const int same = IsExpected(parent.Get(), leaf, checked, expected, rc);
  if (same < 0) return Fail("reading " + path, rc, error);
  return same ? Result::Done : Result::Changed;
}

std::string PartName() {
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Only uniqueness matters; creation is exclusive anyway.
    static unsigned counter = 0;
    const unsigned value = static_cast<unsigned>(::time(nullptr)) ^ (++counter * 2654435761u);
    std::memcpy(bytes, &value, sizeof value);
  }
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2],
                bytes[3], bytes[4], bytes[5]);
  // The process id tells a later run whether the file is still in use.
  return kPartFilePrefix + std::to_string(::getpid()) + "-" + suffix;
}

// rename that never replaces: EEXIST when `to` exists.
int RenameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to) {
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link fails on an existing name.
  if (::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) == 0)
    return ::unlinkat(fromDir, from.c_str(), 0) == 0 ? 0 : errno;
  if (errno != EPERM) return errno;  // folders cannot be linked
  struct stat st {};
  if (::fstatat(toDir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0 ? 0 : errno;
}

// Puts an item taken aside back under `leaf`; when that name was taken in
// the meantime, under a visible name beside it, so that it is never lost.
void PutBack(int dir, const std::string& aside, const std::string& leaf) {
  if (RenameNoReplace(dir, aside, dir, leaf) == 0) return;
  RenameNoReplace(dir, aside, dir,
                  leaf + " (kept " + aside.substr(sizeof kPartFilePrefix - 1) + ")");
}

mode_t ProcessUmask() {
  // Read rather than set: umask() changes the mask of every thread.
  static const mode_t mask = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("Umask:", 0) == 0)
        return static_cast<mode_t>(std::strtol(&line[6], nullptr, 8));
    return static_cast<mode_t>(022);
  }();
  return mask;
}

// Whether a part file was left by a run that ended.
bool IsStalePart(std::string name, const struct stat& st) {
  while (!name.empty() && name.front() == '.') name.erase(0, 1);
  const size_t start = sizeof kPartFilePrefix - 2;  // the prefix without its leading "."
  size_t end = start;
  while (end < name.size() && name[end] >= '0' && name[end] <= '9' && end - start < 10) ++end;
  const pid_t pid =
      end > start ? static_cast<pid_t>(std::atol(name.substr(start, end - start).c_str())) : 0;
  if (pid == ::getpid()) return false;
  if (::time(nullptr) - st.st_mtim.tv_sec > kStalePartAgeSeconds) return true;
  return pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH);
}

int RemoveStaleBelow(int dir, dev_t device) {
  DIR* listing = ::fdopendir(::dup(dir));
  if (!listing) return 0;
  std::vector<std::string> names;
  while (const dirent* d = ::readdir(listing))
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
      names.emplace_back(d->d_name);
  ::closedir(listing);
  int removed = 0;
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != device)
      continue;
    if (S_ISREG(st.st_mode) && IsPartFileName(name) && IsStalePart(name, st)) {
      removed += ::unlinkat(dir, name.c_str(), 0) == 0;
    } else if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.Get() >= 0) removed += RemoveStaleBelow(sub.Get(), device);
    }
  }
  return removed;
}

}  // namespace

LocalGuard::LocalGuard(std::string root) : root_(std::move(root)) {}

Result LocalGuard::Check(const std::string& path, const SyncEntry* expected, std::string& error) {
  Fd parent;
  std::string leaf;
  struct stat st {};
  if (expected) return OpenExpected(root_, path, *expected, parent, leaf, st, error);
  int rc = OpenParent(root_, path, parent, leaf);
  if (rc == 0 && ::fstatat(parent.Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) rc = errno;
  if (rc == ENOENT) return Result::Done;
  if (rc == 0 || IsPathChanged(rc)) return Result::Changed;
  return Fail("checking " + path, rc, error);
}

Result LocalGuard::CreatePart(const std::string& path, std::string& partFile, std::string& error) {
  Fd parent;
  std::string leaf;
  const int rc = OpenParent(root_, path, parent, leaf);
  if (IsPathChanged(rc)) return Result::Changed;
  if (rc != 0) return Fail("opening the folder of " + path, rc, error);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string name = PartName();
    const int fd = ::openat(parent.Get(), name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return Fail("creating a part file for " + path, errno, error);
    ::close(fd);
    const size_t slash = path.rfind('/');
    partFile = root_ + "/" + (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + name;
    return Result::Done;
  }
  return Fail("creating a part file for " + path, EEXIST, error);
}

void LocalGuard::DiscardPart(const std::string& partFile) {
  const size_t slash = partFile.rfind('/');
  if (IsPartFileName(partFile.substr(slash + 1))) ::unlink(partFile.c_str());
}

Result LocalGuard::RenameIntoPlace(const std::string& partFile, const std::string& path,
                                   const SyncEntry* expected, SyncEntry& placed,
                                   std::string& error) {
  Fd parent;
  std::string leaf;
  int rc = OpenParent(root_, path, parent, leaf);
  const std::string part = partFile.substr(partFile.rfind('/') + 1);
  // The part file must be one of ours beside `path`.
  if (rc == 0 && (partFile != root_ + "/" + path.substr(0, path.size() - leaf.size()) + part ||
                  !IsPartFileName(part) || (expected && expected->kind != EntryKind::File)))
    rc = EINVAL;
  if (rc != 0) {
    DiscardPart(partFile);
    return IsPathChanged(rc) ? Result::Changed : Fail("placing " + path, rc, error);
  }
  auto giveUp = [&](Result result, int code) {
    ::unlinkat(parent.Get(), part.c_str(), 0);
    return result == Result::Failed ? Fail("placing " + path, code, error) : result;
  };

  {
    // On disk before it has a real name: a crash leaves the old file or the
    // whole new one, never a partial one under the real name.
    Fd file(::openat(parent.Get(), part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (file.Get() < 0 || ::fstat(file.Get(), &st) != 0) return giveUp(Result::Failed, errno);
    if (!S_ISREG(st.st_mode)) return giveUp(Result::Failed, EINVAL);
    if (::fsync(file.Get()) != 0) return giveUp(Result::Failed, errno);
    // Part files are private while incomplete; the placed file gets the usual mode.
    ::fchmod(file.Get(), 0666 & ~ProcessUmask());
    placed = Facts(st);
  }

  if (!expected) {
    // The rename itself is the check: it fails on any item at `path`.
    BetweenCheckAndAct(path);
    rc = RenameNoReplace(parent.Get(), part, parent.Get(), leaf);
    if (rc == EEXIST || rc == ENOTEMPTY) return giveUp(Result::Changed, rc);
    if (rc != 0) return giveUp(Result::Failed, rc);
  } else {
    struct stat checked {};
    if (::fstatat(parent.Get(), leaf.c_str(), &checked, AT_SYMLINK_NOFOLLOW) != 0)
      return giveUp(errno == ENOENT ? Result::Changed : Result::Failed, errno);
    const int same = IsExpected(parent.Get(), leaf, checked, *expected, rc);
    if (same < 0) return giveUp(Result::Failed, rc);
    if (!same) return giveUp(Result::Changed, 0);
    BetweenCheckAndAct(path);
    // Swap in one step, then look at what was swapped out: if it is not the
    // file just checked, someone replaced it meanwhile and it goes back.
    if (::renameat2(parent.Get(), part.c_str(), parent.Get(), leaf.c_str(), RENAME_EXCHANGE) == 0) {
      struct stat old {};
      if (::fstatat(parent.Get(), part.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 ||
          !SameInode(old, checked)) {
        if (::renameat2(parent.Get(), part.c_str(), parent.Get(), leaf.c_str(), RENAME_EXCHANGE) !=
            0) {
          // The swapped-out file is not ours to remove: it gets a name of its own.
          PutBack(parent.Get(), part, leaf);
          return Result::Changed;
        }
        return giveUp(Result::Changed, 0);
      }
      ::unlinkat(parent.Get(), part.c_str(), 0);
    } else if (errno == ENOENT) {
      return giveUp(Result::Changed, errno);
    } else if (errno == EINVAL || errno == ENOSYS) {
      // No exchange on this file system: replace right after the check.
      if (::renameat(parent.Get(), part.c_str(), parent.Get(), leaf.c_str()) != 0)
        return giveUp(Result::Failed, errno);
    } else {
      return giveUp(Result::Failed, errno);
    }
  }
  if (::fsync(parent.Get()) != 0) return Fail("flushing the folder of " + path, errno, error);
  return Result::Done;
}

Result LocalGuard::Move(const std::string& from, const std::string& to, const SyncEntry& expected,
                        std::string& error) {
  Fd fromDir, toDir;
  std::string fromLeaf, toLeaf;
  struct stat checked {};
  const Result state = OpenExpected(root_, from, expected, fromDir, fromLeaf, checked, error);
  if (state != Result::Done) return state;
  int rc = OpenParent(root_, to, toDir, toLeaf);
  if (IsPathChanged(rc)) return Result::Changed;
  if (rc != 0) return Fail("opening the folder of " + to, rc, error);
  BetweenCheckAndAct(from);

  rc = RenameNoReplace(fromDir.Get(), fromLeaf, toDir.Get(), toLeaf);
  if (rc == EEXIST || rc == ENOTEMPTY || rc == ENOENT) return Result::Changed;
  if (rc != 0) return Fail("moving " + from + " to " + to, rc, error);
  // What moved must be what was checked; a replacement made in between goes back.
  struct stat moved {};
  if (::fstatat(toDir.Get(), toLeaf.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
      !SameInode(moved, checked)) {
    // Should its old name be taken again already, it stays at `to`: under a
    // real name either way.
    RenameNoReplace(toDir.Get(), toLeaf, fromDir.Get(), fromLeaf);
    return Result::Changed;
  }
  if (::fsync(toDir.Get()) != 0 || ::fsync(fromDir.Get()) != 0)
    return Fail("flushing the folders of " + to, errno, error);
  return Result::Done;
}

Result LocalGuard::Delete(const std::string& path, const SyncEntry& expected, std::string& error) {
  Fd parent;
  std::string leaf;
  struct stat checked {};
  const Result state = OpenExpected(root_, path, expected, parent, leaf, checked, error);
  if (state != Result::Done) return state;
  BetweenCheckAndAct(path);

  if (S_ISDIR(checked.st_mode)) {
    // Only an empty folder goes, and an empty folder holds nothing to lose.
    if (::unlinkat(parent.Get(), leaf.c_str(), AT_REMOVEDIR) != 0)
      return errno == ENOTEMPTY || errno == EEXIST || errno == ENOENT
                 ? Result::Changed
                 : Fail("deleting " + path, errno, error);
  } else {
    // Take the file away from its name first, then make sure it is the one
    // that was checked: a new version saved meanwhile goes back.
    const std::string aside = PartName();
    const int rc = RenameNoReplace(parent.Get(), leaf, parent.Get(), aside);
    if (rc == ENOENT) return Result::Changed;
    if (rc != 0) return Fail("deleting " + path, rc, error);
    struct stat taken {};
    if (::fstatat(parent.Get(), aside.c_str(), &taken, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameInode(taken, checked)) {
      PutBack(parent.Get(), aside, leaf);
      return Result::Changed;
    }
    if (::unlinkat(parent.Get(), aside.c_str(), 0) != 0)
      return Fail("deleting " + path, errno, error);
  }
  if (::fsync(parent.Get()) != 0) return Fail("flushing the folder of " + path, errno, error);
  return Result::Done;
}

Result LocalGuard::CreateFolder(const std::string& path, SyncEntry& made, std::string& error) {
  Fd parent;
  std::string leaf;
  int rc = OpenParent(root_, path, parent, leaf);
  if (rc == 0 && ::mkdirat(parent.Get(), leaf.c_str(), 0777) != 0) rc = errno;
  if (rc == EEXIST || IsPathChanged(rc)) return Result::Changed;
  struct stat st {};
  if (rc == 0 && ::fstatat(parent.Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) rc = errno;
  if (rc == 0 && ::fsync(parent.Get()) != 0) rc = errno;
  if (rc != 0) return Fail("creating the folder " + path, rc, error);
  made = Facts(st);
  return Result::Done;
}

int LocalGuard::RemoveStaleParts() {
  Fd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (root.Get() < 0 || ::fstat(root.Get(), &st) != 0) return 0;
  return RemoveStaleBelow(root.Get(), st.st_dev);
}

}  // namespace foldersync
}  // namespace TavroQOVA
