#include "foldersync/LocalScanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "foldersync/FileDigest.h"
#include "foldersync/LocalNames.h"

namespace TavroQOVA {
namespace foldersync {

const char kChangingReason[] = "changing while it was read";

namespace {

std::int64_t MtimeNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::int64_t NowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool IsValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t more;
    std::uint32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, code = c & 0x07;
    } else {
      return false;
    }
    if (i + more >= text.size()) return false;
    for (size_t k = 1; k <= more; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode's range.
    static const std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[more] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
      return false;
    i += more + 1;
  }
  return true;
}

// Closes a descriptor when the scope ends.
struct Fd {
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

class Walker {
 public:
  Walker(const SyncTree& base, const ScanOptions& options, SyncTree& tree,
         std::vector<SkippedItem>& skipped)
      : base_(base), options_(options), tree_(tree), skipped_(skipped) {}

  void Folder(int dirFd, const std::string& prefix, dev_t device);

 private:
  void Child(int dirFd, const std::string& name, const std::string& path, dev_t device);
  void File(int dirFd, const std::string& name, const std::string& path);
  // The base's digest of this very file: the entry at its path or, for a
  // moved file, the one with its inode, when size and time are unchanged.
  const std::string* KnownDigest(const std::string& path, const SyncEntry& entry);
  // An item seen but not observed reliably: the tree gets the base's view of
  // it, so its absence is never taken for a deletion, and the engine looks
  // again later.
  void KeepBaseView(const std::string& path, const std::string& reason);
  void Skip(const std::string& path, const std::string& reason) {
    skipped_.push_back({path, reason});
  }

  const SyncTree& base_;
  const ScanOptions& options_;
  SyncTree& tree_;
  std::vector<SkippedItem>& skipped_;
  // The base's files by inode, built when a file first does not match the
  // base entry at its path (a pass with nothing new or changed never needs
  // it).
  std::unordered_map<std::uint64_t, const SyncEntry*> byInode_;
  bool byInodeBuilt_ = false;
};

const std::string* Walker::KnownDigest(const std::string& path, const SyncEntry& entry) {
  const auto same = [&entry](const SyncEntry& known) {
    return known.kind == EntryKind::File && known.size == entry.size &&
           known.mtimeNs == entry.mtimeNs && known.inode == entry.inode && !known.md5.empty();
  };
  const auto atPath = base_.find(path);
  if (atPath != base_.end() && same(atPath->second)) return &atPath->second.md5;
  if (!byInodeBuilt_) {
    for (const auto& [known, item] : base_)
      if (item.kind == EntryKind::File && item.inode != 0) byInode_[item.inode] = &item;
    byInodeBuilt_ = true;
  }
  const auto moved = byInode_.find(entry.inode);
  return moved != byInode_.end() && same(*moved->second) ? &moved->second->md5 : nullptr;
}

void Walker::KeepBaseView(const std::string& path, const std::string& reason) {
  const std::string below = path.empty() ? "" : path + "/";
  const auto self = base_.find(path);
  if (self != base_.end()) tree_[path] = self->second;
  for (auto it = base_.lower_bound(below);
       it != base_.end() && it->first.compare(0, below.size(), below) == 0; ++it)
    tree_[it->first] = it->second;
  Skip(path, reason);
}

void Walker::Folder(int dirFd, const std::string& prefix, dev_t device) {
  // fdopendir owns what it is given; `dirFd` stays open for the openat calls.
  DIR* dir = ::fdopendir(::dup(dirFd));
  if (!dir) {
    KeepBaseView(prefix, std::string("cannot be read: ") + std::strerror(errno));
    return;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* d = ::readdir(dir)) {
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
      names.emplace_back(d->d_name);
  }
  const int listError = errno;
  ::closedir(dir);
  // A partial listing would make the rest look deleted.
  if (listError != 0)
    return KeepBaseView(prefix, std::string("cannot be read: ") + std::strerror(listError));
  for (const auto& name : names)
    Child(dirFd, name, prefix.empty() ? name : prefix + "/" + name, device);
}

void Walker::Child(int dirFd, const std::string& name, const std::string& path, dev_t device) {
  if (IsPartFileName(name)) return;
  if (!IsValidUtf8(name)) return Skip(path, "name is not valid UTF-8");
  if (!IsUsableLocalName(name)) return Skip(path, "name not usable");
  if (options_.excluded && options_.excluded(path)) return;

  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;  // deleted since the folder was listed
    return KeepBaseView(path, std::string("cannot be read: ") + std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) return Skip(path, "symbolic link");
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return Skip(path, "not a regular file or folder");
  // Inodes identify items only within one file system.
  if (st.st_dev != device) return KeepBaseView(path, "on another file system");
  if (S_ISREG(st.st_mode)) return File(dirFd, name, path);

  const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    // Replaced by a link or a file since the fstatat: look again later.
    if (errno == ELOOP || errno == ENOTDIR) return KeepBaseView(path, kChangingReason);
    return KeepBaseView(path, std::string("cannot be read: ") + std::strerror(errno));
  }
  Fd folder(fd);
  if (::fstat(fd, &st) != 0 || st.st_dev != device)
    return KeepBaseView(path, std::string("cannot be read: ") + std::strerror(errno));
  SyncEntry entry;
  entry.kind = EntryKind::Folder;
  entry.inode = st.st_ino;
  tree_[path] = entry;
  Folder(fd, path, device);
}

void Walker::File(int dirFd, const std::string& name, const std::string& path) {
  SyncEntry entry;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int error = 0;
    const int fd =
        ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      error = errno;
      if (error == ENOENT) return;
      if (error == ELOOP) continue;  // became a link: look again
      return KeepBaseView(path, std::string("cannot be read: ") + std::strerror(error));
    }
    Fd file(fd);
    struct stat before {};
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) continue;
    entry.size = before.st_size;
    entry.mtimeNs = MtimeNs(before);
    entry.inode = before.st_ino;
    if (const std::string* known = KnownDigest(path, entry)) {
      entry.md5 = *known;
      tree_[path] = entry;
      return;
    }
    if (options_.needsDigest && !base_.count(path) && !options_.needsDigest(path)) {
      tree_[path] = entry;
      return;
    }
    if (!Md5OfOpenFile(fd, entry.md5, error))
      return KeepBaseView(path, std::string("cannot be read: ") + std::strerror(error));
    if (options_.afterHash) options_.afterHash(path);
    struct stat after {};
    if (::fstat(fd, &after) != 0 || after.st_size != before.st_size ||
        MtimeNs(after) != entry.mtimeNs)
      continue;
    // A write within the file system's time granularity after the hash
    // would leave size and time as they are, and the stale digest would
    // then pass for the new content. So a file written moments ago is read
    // again once that window has passed: any later write gets a later time.
    const std::int64_t age = NowNs() - entry.mtimeNs;
    // (A time in the future cannot come from a write now.)
    if (age >= 0 && age < options_.settleNs) {
      const std::int64_t wait = options_.settleNs - age;
      const timespec pause{static_cast<time_t>(wait / 1000000000),
                           static_cast<long>(wait % 1000000000)};
      ::nanosleep(&pause, nullptr);
      continue;
    }
    tree_[path] = entry;
    return;
  }
  KeepBaseView(path, kChangingReason);
}

}  // namespace

bool ScanLocal(const std::string& root, const SyncTree& base, const ScanOptions& options,
               SyncTree& tree, std::vector<SkippedItem>& skipped, std::string& error) {
  tree.clear();
  skipped.clear();
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    error = "cannot read " + root + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  Fd folder(fd);
  DIR* probe = ::fdopendir(::dup(fd));
  if (!probe) {
    error = "cannot read " + root + ": " + std::strerror(errno);
    return false;
  }
  ::closedir(probe);
  Walker(base, options, tree, skipped).Folder(fd, "", st.st_dev);
  return true;
}

}  // namespace foldersync
}  // namespace TavroQOVA
