#pragma once
// The engine's hands on the local folder: every change it makes to a local
// item is made only if the item still is what the plan relied on, checked
// right before acting, and is done so that an item it did not check is
// never replaced or removed.
//
// Paths are relative to the root, as in the trees. Each folder on the way is
// opened without following links, so no act reaches outside the root.
//
// What remains between check and act: each act on a file first takes the
// checked item away from its name in one atomic step (renamed to a part
// file name to delete it, exchanged with the new content to replace it,
// renamed to its new name to move it) and then verifies that what it took
// is the item it checked, putting it back otherwise. An edit made through
// a descriptor a program already holds open, in the moment between that
// verification and the removal, is the one thing no check can see. On a
// file system without RENAME_EXCHANGE a replacement follows the check
// directly; without RENAME_NOREPLACE a hard link stands in for it (a
// folder is then renamed right after checking that the name is free).
//
// Thread safety: no state but the root (and a test seam set before use);
// any thread may call any function, the engine uses it from its control
// thread.

#include <functional>
#include <string>

#include "foldersync/SyncTree.h"

namespace TavroQOVA {
namespace foldersync {

class LocalGuard {
 public:
  enum class Result {
    Done,     // checked and acted
    Changed,  // the item is not as expected (nothing was done): plan again
    Failed,   // an error of the disk or of the request; `error` says which
  };

  explicit LocalGuard(std::string root);

  // Whether `path` still is `expected`, or is absent when `expected` is
  // null (Done: it is). Same kind; a folder by its inode (any folder when
  // `expected` has none); a file by size,
  // and then by modification time and inode, or when those differ by the
  // MD5 of its content (the same bytes are the same version).
  Result Check(const std::string& path, const SyncEntry* expected, std::string& error);

  // A new part file (".qova-part-<pid>-<random>", mode 0600, created
  // exclusively) in the folder of `path`, for a download to write into;
  // `partFile` gets its absolute path.
  Result CreatePart(const std::string& path, std::string& partFile, std::string& error);
  // Flushes `partFile` (from CreatePart for the same `path`), gives it the
  // usual mode and puts it at `path` if the item there still is `expected`
  // (absent when null): a file that appears meanwhile is never replaced.
  // `placed` gets the new file's facts (MD5 not filled). The part file is
  // removed whenever it is not placed.
  Result RenameIntoPlace(const std::string& partFile, const std::string& path,
                         const SyncEntry* expected, SyncEntry& placed, std::string& error);
  // Removes a part file that will not be placed.
  void DiscardPart(const std::string& partFile);

  // Moves `from` (a file, or a folder with its subtree) to `to` if it still
  // is `expected`; never replaces an item at `to`; the parent of `to` must
  // exist.
  Result Move(const std::string& from, const std::string& to, const SyncEntry& expected,
              std::string& error);
  // Deletes the file `path` if it still is `expected`, or the folder if it
  // still is `expected` and is empty (Changed when not: it holds something
  // the plan did not see, which may also be an excluded item).
  Result Delete(const std::string& path, const SyncEntry& expected, std::string& error);
  // Makes the folder `path` unless something is there already (Changed);
  // `made` gets its facts.
  Result CreateFolder(const std::string& path, SyncEntry& made, std::string& error);

  // Removes part files left by runs that ended (killed) anywhere under the
  // root: regular files with a part file name whose process is gone, or
  // older than a day (a process id may be reused). Never those of this
  // process, never anything but such files, never outside the root.
  // Returns how many were removed.
  int RemoveStaleParts();

  // Test seam: runs after each act's check and before the act, with the
  // path checked, so a test can change the item in that window.
  void SetBetweenCheckAndActForTest(std::function<void(const std::string& path)> hook) {
    betweenCheckAndAct_ = std::move(hook);
  }

 private:
  void BetweenCheckAndAct(const std::string& path) {
    if (betweenCheckAndAct_) betweenCheckAndAct_(path);
  }

  std::string root_;
  std::function<void(const std::string&)> betweenCheckAndAct_;
};

}  // namespace foldersync
}  // namespace TavroQOVA
