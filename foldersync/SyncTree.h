#pragma once
// The three trees a reconciliation compares: the local folder as scanned, the
// remote folder as listed, and the last synced state (the merge base that
// tells which side changed since the last pass).
//
// Thread safety: plain values with no lock.

#include <cstdint>
#include <map>
#include <string>

namespace TavroQOVA {
namespace foldersync {

enum class EntryKind : std::uint8_t { File, Folder };

// One item. Each side fills what it knows; the merge base holds both sides'
// facts, because it is what both sides agreed on when the item was last
// synced.
struct SyncEntry {
  EntryKind kind = EntryKind::File;
  std::int64_t size = 0;  // bytes, files only
  // Local facts: modification time in nanoseconds since 1970 and the inode,
  // which tell a local edit (size or time changed) and a local move (the
  // same inode under another path). Unset (0) on the remote side.
  std::int64_t mtimeNs = 0;
  std::uint64_t inode = 0;
  // The content's MD5 as 32 lower-case hex digits; empty when unknown (a
  // folder, or a remote file the service reported no digest for).
  std::string md5;
  // Remote facts: the service's item id (stable across moves and renames,
  // which tells a remote move) and the entity tag of the version (changes
  // with every write). Empty on the local side.
  std::string remoteId;
  std::string etag;
};

// Paths are relative to the pair's root: UTF-8, components joined by '/',
// no leading or trailing '/', never "" (the root itself is not an entry).
// In byte order a folder comes before everything below it, and everything
// below folder F is one contiguous range: from lower_bound(F + "/") while
// the key starts with F + "/" (but not directly after F: "a!b" sorts
// between "a" and "a/b").
using SyncTree = std::map<std::string, SyncEntry>;

// True when `path` is `folder` or lies below it.
inline bool IsSameOrBelow(const std::string& path, const std::string& folder) {
  return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace foldersync
}  // namespace TavroQOVA
