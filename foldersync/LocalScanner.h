#pragma once
// Reads the local side of a folder pair into a SyncTree.
//
// Thread safety: a scan touches only its arguments and the file system; it
// may run on any thread.

#include <functional>
#include <string>
#include <vector>

#include "foldersync/SyncTree.h"

namespace TavroQOVA {
namespace foldersync {

struct SkippedItem {
  std::string path;    // relative, as in the trees
  std::string reason;  // e.g. "name not usable remotely", "symbolic link"
};

struct ScanOptions {
  // True for a relative path that must not sync (the exclusion list, the
  // engine's own part files); such items are left out of the tree silently.
  std::function<bool(const std::string& path)> excluded;
};

// Walks `root` (no symbolic link followed, nothing outside `root` read).
// Regular files and folders go into `tree`; other kinds and names that
// cannot sync are left out and listed in `skipped`. A file whose size,
// modification time and inode equal the base entry's keeps the base's MD5;
// any other file is hashed. False with `error` set when `root` itself
// cannot be read.
bool ScanLocal(const std::string& root, const SyncTree& base, const ScanOptions& options,
               SyncTree& tree, std::vector<SkippedItem>& skipped, std::string& error);

}  // namespace foldersync
}  // namespace TavroQOVA
