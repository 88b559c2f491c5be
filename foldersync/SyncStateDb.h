#pragma once
// The last synced state of a folder pair (the merge base) in a SQLite
// database in the library's state folder, never inside the synced folder.
// WAL journal; every applied step is one transaction, so a process killed at
// any moment leaves the state of the last step that completed.
//
// Thread safety: one object per pair, used by the engine's control thread
// only; no lock inside.

#include <memory>
#include <string>
#include <vector>

#include "foldersync/SyncTree.h"

namespace TavroQOVA {
namespace foldersync {

// One change of the base, as one applied step produces it.
struct BaseChange {
  enum class Kind {
    Put,          // base[path] = entry
    Erase,        // forget path and everything below it
    MoveSubtree,  // path and everything below it now live under destPath
  };
  Kind kind = Kind::Put;
  std::string path;
  std::string destPath;
  SyncEntry entry;
};

class SyncStateDb {
 public:
  // Opens or creates the database at `file`. Null with `error` set when it
  // cannot be opened or its schema is of a newer version.
  static std::unique_ptr<SyncStateDb> Open(const std::string& file, std::string& error);
  virtual ~SyncStateDb() = default;

  // The whole base tree.
  virtual bool Load(SyncTree& base, std::string& error) = 0;
  // Applies `changes` in one transaction: all of them or none.
  virtual bool Apply(const std::vector<BaseChange>& changes, std::string& error) = 0;
  // Small named values of the pair (the remote folder's id, the journal
  // position, the schema's own version); "" when unset.
  virtual std::string GetValue(const std::string& key) = 0;
  virtual bool SetValue(const std::string& key, const std::string& value, std::string& error) = 0;
};

}  // namespace foldersync
}  // namespace TavroQOVA
