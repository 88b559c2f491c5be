#pragma once
// Reads the local side of a folder pair into a SyncTree.
//
// Thread safety: a scan touches only its arguments and the file system; it
// may run on any thread.

#include <cstdint>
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
  // A file modified less than this long before it was hashed is hashed
  // again once that much time has passed: a write in the same tick of the
  // file system's clock would leave its size and time unchanged. Covers
  // the usual Linux file systems (a clock tick of at most 10 ms).
  std::int64_t settleNs = 20000000;
  // A file the base has no entry for at its path, and whose digest the base
  // does not tell by its inode either, is hashed only when this says so
  // (null: always). The engine asks for a digest where the other side holds
  // an item at the same path and the two contents are compared; a file that
  // is only uploaded gets its digest from the upload, which reads it anyway.
  std::function<bool(const std::string& path)> needsDigest;
  // Test seam: called after a file was hashed, before it is checked for
  // changes made meanwhile.
  std::function<void(const std::string& path)> afterHash;
};

// The reason given for an item that changed while it was read. Its entry
// in the tree is the base's (or none when the base has none), so nothing
// is decided on it; the engine should scan again shortly.
extern const char kChangingReason[];

// Walks `root` (no symbolic link followed, nothing outside `root` read).
// Regular files and folders go into `tree` (folders with their inode only);
// other kinds and names that cannot sync are left out and listed in
// `skipped`; part files are left out silently. A file whose size,
// modification time and inode equal those of the base entry at its path, or
// of the base entry with its inode (a moved file), keeps that entry's MD5;
// any other file is hashed, unless `needsDigest` declines it. An item that
// cannot be observed reliably (it changed while it was hashed, a folder that
// cannot be listed, another file system mounted inside) is listed in
// `skipped` and keeps the base's view of it and everything below it in
// `tree`, so its absence never reads as a deletion. False with `error` set
// when `root` itself cannot be read.
bool ScanLocal(const std::string& root, const SyncTree& base, const ScanOptions& options,
               SyncTree& tree, std::vector<SkippedItem>& skipped, std::string& error);

}  // namespace foldersync
}  // namespace TavroQOVA
