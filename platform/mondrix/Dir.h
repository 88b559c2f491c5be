#pragma once
// Folders on the local disk, addressed by UTF-16 paths (the UTF-8 bytes of the
// path are what the kernel sees). Values; no state beyond the path.

#include <memory>
#include <string>
#include <vector>

#include "mondrix/Unicode.h"

namespace mondrix {
namespace filesupport {

class Dir;
class File;

// Iteration over the direct children of a folder, taken as a snapshot when the
// iteration begins. Entries that vanish afterwards are still visited.
template <typename Item>
class ChildIterator {
 public:
  ChildIterator() : index_(0) {}
  explicit ChildIterator(std::shared_ptr<const std::vector<wstring16>> paths)
      : paths_(std::move(paths)), index_(0) {}

  bool operator!=(const ChildIterator& other) const {
    return AtEnd() != other.AtEnd() || (!AtEnd() && index_ != other.index_);
  }
  bool operator==(const ChildIterator& other) const { return !(*this != other); }
  Item operator*() const { return Item((*paths_)[index_]); }
  ChildIterator& operator++() {
    ++index_;
    return *this;
  }

 private:
  bool AtEnd() const { return !paths_ || index_ >= paths_->size(); }

  std::shared_ptr<const std::vector<wstring16>> paths_;
  size_t index_;
};

typedef ChildIterator<Dir> DirIterator;
typedef ChildIterator<File> FileIterator;

class Dir {
 public:
  Dir() = default;
  explicit Dir(const wstring16& path);
  Dir(const Dir& parent, const wstring16& name);

  bool Exists() const;
  // Creates the folder (and missing parents) with `mode` for new folders; no
  // error when it already is a folder. Throws io_error otherwise.
  void Create(unsigned mode = 0700) const;

  wstring16 FullPath() const { return path_; }
  std::string NativePath() const;  // the path as UTF-8, for system calls
  wstring16 GetName() const;       // last component

  // $XDG_CONFIG_HOME when set and absolute, else <home>/.config.
  static Dir GlobalPrefDir();
  static Dir TempDir();
  // $HOME, else the home folder of the user's password database entry; empty
  // when neither is known.
  static Dir UserProfileDir();

  // Direct children, in name order. `recursive` and the filter arguments of
  // the original interface are not needed here and not offered.
  DirIterator BeginSubdirs() const;
  DirIterator EndSubdirs() const { return DirIterator(); }
  FileIterator BeginFiles() const;
  FileIterator EndFiles() const { return FileIterator(); }

 private:
  std::shared_ptr<const std::vector<wstring16>> ListChildren(bool folders) const;

  wstring16 path_;
};

}  // namespace filesupport
}  // namespace mondrix
