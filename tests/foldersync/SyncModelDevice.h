#pragma once
// One device of the sync model: a local folder changed as a user would, by
// operations that stay exact even while an engine works on the same folder,
// so that the ledger learns precisely which versions this side held when it
// destroyed them:
//   - a new item is made with O_EXCL / RENAME_NOREPLACE, never over another;
//   - an edit opens the file, reads what it destroys through the same
//     descriptor and writes there; when the engine replaced or removed the
//     file meanwhile, the write went to an unlinked inode and the edit counts
//     as never made;
//   - a deletion first renames the item into a trash folder beside the synced
//     one (atomic), then reads what it took away.
//
// Thread safety: one thread uses an object; the folder may be changed by
// other processes at the same time.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "SyncModelChecker.h"

namespace sync_model {

class SyncModelDevice {
 public:
  // `root` is the synced folder, `trash` an empty folder on the same file
  // system outside it.
  SyncModelDevice(std::string name, std::string root, std::string trash)
      : name_(std::move(name)), root_(std::move(root)), trash_(std::move(trash)) {}

  const std::string& Name() const { return name_; }
  const std::string& Root() const { return root_; }
  std::string Full(const std::string& rel) const { return root_ + "/" + rel; }

  // Each operation returns a line for the reproduction log, ending in
  // " (void: <why>)" when it changed nothing.

  std::string CreateFile(const std::string& rel, const std::string& content, VersionLedger& ledger,
                         const std::string& origin) {
    const std::string text = name_ + " create " + rel + " " + DescribeContent(content);
    const int fd = ::open(Full(rel).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return text + Void(std::strerror(errno));
    const bool written = WriteAll(fd, content) && Alive(fd);
    ::close(fd);
    if (!written) return text + Void("replaced under the write");
    ledger.Written(Md5Hex(content), BaseName(rel), origin);
    return text;
  }

  std::string MakeFolder(const std::string& rel) {
    const std::string text = name_ + " mkdir " + rel;
    if (::mkdir(Full(rel).c_str(), 0755) != 0) return text + Void(std::strerror(errno));
    return text;
  }

  // Replaces the content in place (same inode); `keep` >= 0 truncates to
  // that many bytes of the old content instead.
  std::string Overwrite(const std::string& rel, const std::string& content, long keep,
                        VersionLedger& ledger, const std::string& origin) {
    const std::string text = name_ + (keep >= 0 ? " truncate " + rel + " to " + std::to_string(keep)
                                                : " edit " + rel + " " + DescribeContent(content));
    const int fd = ::open(Full(rel).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return text + Void(std::strerror(errno));
    struct stat st {};
    std::string old;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !ReadAll(fd, old) || !Alive(fd)) {
      ::close(fd);
      return text + Void("not a file that is still there");
    }
    const std::string now =
        keep >= 0 ? old.substr(0, std::min<size_t>(static_cast<size_t>(keep), old.size()))
                  : content;
    // The read left the offset at the old end.
    const bool written =
        ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0 && WriteAll(fd, now) && Alive(fd);
    ::close(fd);
    if (!written) return text + Void("replaced under the write");
    // A truncation past the end only touches the file: no new version, and
    // the one there is not released by it.
    if (now == old) return text + " (same content)";
    ledger.Released(Md5Hex(old), text);
    ledger.Written(Md5Hex(now), BaseName(rel), origin);
    return text;
  }

  // An editor's save: the new content in a new inode renamed over the name.
  std::string AtomicSave(const std::string& rel, const std::string& content, VersionLedger& ledger,
                         const std::string& origin) {
    const std::string text = name_ + " save " + rel + " " + DescribeContent(content);
    const std::string temp = trash_ + "/save-" + std::to_string(++counter_);
    {
      const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 || !WriteAll(fd, content)) {
        if (fd >= 0) ::close(fd);
        return text + Void("cannot write the temporary file");
      }
      ::close(fd);
    }
    std::string result = text;
    if (!TakeAway(rel, ledger)) {
      result += Void("gone before the save");
    } else if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, Full(rel).c_str(), RENAME_NOREPLACE) !=
               0) {
      // The old version was deleted all the same; the new one never landed.
      result += " (only deleted: " + std::string(std::strerror(errno)) + ")";
    } else {
      ledger.Written(Md5Hex(content), BaseName(rel), origin);
    }
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return result;
  }

  std::string Delete(const std::string& rel, VersionLedger& ledger) {
    const std::string text = name_ + " delete " + rel;
    return TakeAway(rel, ledger) ? text : text + Void("gone already");
  }

  std::string Move(const std::string& rel, const std::string& dest, VersionLedger& ledger) {
    const std::string text = name_ + " move " + rel + " -> " + dest;
    if (::renameat2(AT_FDCWD, Full(rel).c_str(), AT_FDCWD, Full(dest).c_str(), RENAME_NOREPLACE) !=
        0)
      return text + Void(std::strerror(errno));
    struct stat st {};
    if (::lstat(Full(dest).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      ledger.Renamed(BaseName(rel), BaseName(dest));
    return text;
  }

 private:
  static std::string Void(const std::string& why) { return " (void: " + why + ")"; }

  // Still linked somewhere: the engine may have moved it (a conflict copy),
  // which keeps what was written.
  static bool Alive(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
  }

  static bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  static bool ReadAll(int fd, std::string& data) {
    char buffer[65536];
    data.clear();
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) return false;
      if (n == 0) return true;
      data.append(buffer, static_cast<size_t>(n));
    }
  }

  // Renames `rel` into the trash, releases every version it held, and
  // removes it. False when there was nothing to take.
  bool TakeAway(const std::string& rel, VersionLedger& ledger) {
    namespace fs = std::filesystem;
    const std::string taken = trash_ + "/taken-" + std::to_string(++counter_);
    if (::renameat2(AT_FDCWD, Full(rel).c_str(), AT_FDCWD, taken.c_str(), RENAME_NOREPLACE) != 0)
      return false;
    std::error_code error;
    if (fs::is_regular_file(fs::symlink_status(taken, error))) {
      ledger.Released(Md5Hex(ReadFile(taken)), name_ + " deleting " + rel);
    } else {
      for (auto it = fs::recursive_directory_iterator(taken, error); !error && it != fs::end(it);
           it.increment(error))
        if (it->is_regular_file() && !it->is_symlink())
          ledger.Released(Md5Hex(ReadFile(it->path().string())), name_ + " deleting " + rel);
    }
    fs::remove_all(taken, error);
    return true;
  }

  std::string name_;
  std::string root_;
  std::string trash_;
  int counter_ = 0;
};

}  // namespace sync_model
