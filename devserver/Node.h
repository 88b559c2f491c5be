#pragma once
// An item of a user's tree as the resource tree stores it, and how tree paths
// are joined. Plain values; no lock.

#include <cstdint>
#include <string>
#include <vector>

namespace devserver {

enum class NodeKind { kCollection = 0, kAsset = 1, kMount = 2 };

struct Node {
  std::string id;
  std::string parent;  // empty for a user's root
  std::string name;
  NodeKind kind = NodeKind::kCollection;
  std::string etag, created, modified;
  std::string content;  // content id of an asset
  std::int64_t size = 0;
  std::string md5;  // lower-case hex
  std::string mime;
  std::string target;  // a mount's collection
  std::vector<std::string> tags;
  // The id clients see: a mount shows the id of the collection it mounts.
  const std::string& PublicId() const { return kind == NodeKind::kMount ? target : id; }
};

// "base/name", or "name" at the top of a tree.
inline std::string JoinPath(const std::string& base, const std::string& name) {
  return base.empty() ? name : base + "/" + name;
}

}  // namespace devserver
