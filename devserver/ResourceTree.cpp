/*
 * Keeps each user's tree of nodes in the SyncStore and applies reads and changes to it. Every
 * public operation opens a Transaction and resolves path components with Resolve, which steps
 * through mounts into their targets. It then rewrites node rows, touches the affected parents and
 * records journal entries through JournalWriter, gathering in a Wakes map the last journal
 * sequence written for each user. Content ids that a change frees are removed from the
 * ContentStore only after the commit. The one piece of in-memory state is usage_, a per-user cache
 * of summed sizes that UsedBytes checks against the transaction's tree-write count.
 */
#include "ResourceTree.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <stdexcept>

#include "ContentStore.h"
#include "JournalEntries.h"
#include "NodeRows.h"
#include "PathCodec.h"

namespace devserver {

// Keeps references only, so the store and the content store must outlive the tree.
ResourceTree::ResourceTree(SyncStore& store, const ContentStore& content)
    : store_(store), content_(content) {}

void ResourceTree::EnsureUser(SyncStore::Transaction& tx, const std::string& user) {
  NodeRows::EnsureUser(tx, user);
}

// The walk starts at the user's root, or at a mounted collection when the first component is its
// id. Each step swaps a mount for its target and looks the next name up among the children. For
// path {"a","b"} with collection a and no b, the last step records a as parent, so found stays
// false and parentFound is true; creation relies on that case. An empty path resolves to the root
// with parentFound false.
ResourceTree::Resolved ResourceTree::Resolve(SyncStore::Transaction& tx, const std::string& user,
                                             const std::vector<std::string>& path) {
  Resolved result;
  EnsureUser(tx, user);
  std::string rootId;
  {
    auto query = tx.Prepare("SELECT root FROM users WHERE name = ?1");
    query.Bind(1, user);
    // No users row even after EnsureUser: nothing is found and the result keeps its defaults.
    if (!query.Step()) return result;
    rootId = query.Text(0);
  }
  Node current;
  std::size_t index = 0;
  if (!path.empty()) {
    // A path may start with the id of a collection mounted into this user's
    // tree: clients address the items inside a mount that way.
    bool mounted = false;
    {
      auto query = tx.Prepare("SELECT target FROM mounts WHERE user = ?1 AND target = ?2 LIMIT 1");
      query.Bind(1, user).Bind(2, path[0]);
      mounted = query.Step();
    }
    // If the mount exists but its target row cannot be loaded, index stays 0 and the first
    // component is looked up as an ordinary child of the root instead.
    if (mounted && NodeRows::Load(tx, path[0], current)) {
      index = 1;
      // True only when the path is just the mount id; Delete, MoveOne, Batch and Share refuse that
      // case.
      result.mountTop = path.size() == 1;
    }
  }
  if (index == 0 && !NodeRows::Load(tx, rootId, current)) return result;
  for (; index < path.size(); ++index) {
    Node effective = current;
    // A mount whose target row is gone makes every path through it not found.
    if (current.kind == NodeKind::kMount && !NodeRows::Load(tx, current.target, effective))
      return result;
    if (effective.kind != NodeKind::kCollection) return result;
    // Only the last component's parent is recorded, and it is the effective collection, so it is
    // the mount target when the path goes through a mount.
    if (index + 1 == path.size()) {
      result.parentFound = true;
      result.parent = effective;
    }
    Node child;
    if (!NodeRows::Child(tx, effective.id, path[index], child)) return result;
    current = child;
  }
  result.node = current;
  result.effective = current;
  // node keeps the mount itself while effective holds what it points at; a dangling mount at the
  // end also means not found.
  if (current.kind == NodeKind::kMount && !NodeRows::Load(tx, current.target, result.effective))
    return result;
  result.found = true;
  return result;
}

// Read-only; the transaction is committed before the result is built, and only the not-found case
// sets a status here.
TreeResult ResourceTree::Get(const std::string& user, const std::vector<std::string>& path) {
  SyncStore::Transaction tx(store_);
  TreeResult result;
  const Resolved resolved = Resolve(tx, user, path);
  tx.Commit();
  if (!resolved.found) {
    result.status = 404;
    return result;
  }
  result.node = resolved.node;
  result.effective = resolved.effective;
  return result;
}

// Children are appended to the caller's vector without clearing it, in name order. A path that
// ends on a non-collection returns its node with no children added.
TreeResult ResourceTree::List(const std::string& user, const std::vector<std::string>& path,
                              std::vector<Node>& children) {
  SyncStore::Transaction tx(store_);
  TreeResult result;
  const Resolved resolved = Resolve(tx, user, path);
  if (!resolved.found) {
    result.status = 404;
    return result;
  }
  result.node = resolved.node;
  result.effective = resolved.effective;
  if (resolved.effective.kind != NodeKind::kCollection) return result;
  {
    auto query =
        tx.Prepare((std::string(NodeRows::kSelect) + "WHERE parent = ?1 ORDER BY name").c_str());
    query.Bind(1, resolved.effective.id);
    while (query.Step()) {
      Node child;
      NodeRows::Read(query, child);
      children.push_back(child);
    }
  }
  tx.Commit();
  return result;
}

// Runs the same checks as Upload, in the same order, without writing. A true result from
// CheckPreconditions means they fail and gives 412. Upload repeats every check inside its own
// transaction.
TreeResult ResourceTree::CheckUpload(const std::string& user, const std::vector<std::string>& path,
                                     const Preconditions& conditions) {
  SyncStore::Transaction tx(store_);
  TreeResult result;
  const Resolved resolved = Resolve(tx, user, path);
  tx.Commit();
  if (path.empty()) {
    result.status = 405;
  } else if (resolved.found) {
    // An existing collection or mount at the path cannot be overwritten by an asset.
    if (resolved.node.kind != NodeKind::kAsset)
      result.status = 409;
    else if (CheckPreconditions(&resolved.node, conditions))
      result.status = 412;
  } else if (!resolved.parentFound) {
    result.status = 409;
    result.message = "the parent collection does not exist";
  } else if (CheckPreconditions(nullptr, conditions)) {
    result.status = 412;
  }
  return result;
}

// Creates the asset with 201 or replaces an existing asset's content with 200, all inside one
// transaction.
TreeResult ResourceTree::Upload(const std::string& user, const std::vector<std::string>& path,
                                const UploadSpec& spec, const std::string& requestId) {
  SyncStore::Transaction tx(store_);
  TreeResult result;
  if (path.empty()) {
    result.status = 405;
    return result;
  }
  const Resolved resolved = Resolve(tx, user, path);
  const std::string now = NodeRows::Now();
  std::string freed;
  if (!resolved.found) {
    if (!resolved.parentFound) {
      result.status = 409;
      result.message = "the parent collection does not exist";
      return result;
    }
    if (CheckPreconditions(nullptr, spec.conditions)) {
      result.status = 412;
      return result;
    }
    // The new node goes under resolved.parent, the effective collection, so an upload through a
    // mount lands in the shared collection.
    Node node = NodeRows::Fresh(resolved.parent.id, path.back(), NodeKind::kAsset);
    node.created = spec.created.empty() ? now : spec.created;
    node.modified = spec.modified.empty() ? now : spec.modified;
    node.content = spec.contentId;
    node.size = spec.size;
    node.md5 = spec.md5Hex;
    node.mime = spec.mime;
    NodeRows::Insert(tx, node);
    NodeRows::Touch(tx, node.parent);
    JournalWriter::Journal(tx, "created", node, JournalWriter::VisibleAt(tx, node.id), requestId,
                           result.wakes);
    result.status = 201;
    result.node = result.effective = node;
  } else {
    if (resolved.node.kind != NodeKind::kAsset) {
      result.status = 409;
      result.message = "a collection exists at this path";
      return result;
    }
    if (CheckPreconditions(&resolved.node, spec.conditions)) {
      result.status = 412;
      return result;
    }
    Node node = resolved.node;
    freed = node.content;
    node.content = spec.contentId;
    node.size = spec.size;
    node.md5 = spec.md5Hex;
    // On a replace, an empty mime or created in the spec keeps the stored value. The etag is
    // always renewed, so earlier preconditions on it stop matching.
    if (!spec.mime.empty()) node.mime = spec.mime;
    node.etag = NodeRows::NewTag();
    node.modified = spec.modified.empty() ? now : spec.modified;
    if (!spec.created.empty()) node.created = spec.created;
    tx.Prepare(
          "UPDATE nodes SET content = ?2, size = ?3, md5 = ?4, mime = ?5, etag = ?6, modified = "
          "?7, "
          "created = ?8 WHERE id = ?1")
        .Bind(1, node.id)
        .Bind(2, node.content)
        .Bind(3, node.size)
        .Bind(4, node.md5)
        .Bind(5, node.mime)
        .Bind(6, node.etag)
        .Bind(7, node.modified)
        .Bind(8, node.created)
        .Run();
    NodeRows::Touch(tx, node.parent);
    JournalWriter::Journal(tx, "updated", node, JournalWriter::VisibleAt(tx, node.id), requestId,
                           result.wakes);
    result.status = 200;
    result.node = result.effective = node;
  }
  tx.Commit();
  // Removal waits until after the commit. A create path reaches this line with freed empty.
  content_.Remove(freed);
  return result;
}

// With makeParents, every missing prefix is created in turn within one transaction, so later
// prefixes see the rows made for earlier ones. For {a,b,c} with only a present, b and then c are
// created, and result.node is c. Without it, only the full path is tried.
TreeResult ResourceTree::MakeCollection(const std::string& user,
                                        const std::vector<std::string>& path,
                                        const std::string& requestId, bool makeParents) {
  SyncStore::Transaction tx(store_);
  TreeResult result;
  if (path.empty()) {
    result.status = 405;
    return result;
  }
  for (std::size_t length = makeParents ? 1 : path.size(); length <= path.size(); ++length) {
    const std::vector<std::string> prefix(path.begin(),
                                          path.begin() + static_cast<std::ptrdiff_t>(length));
    const Resolved resolved = Resolve(tx, user, prefix);
    // An existing full path is 405. An existing prefix must resolve to a collection, directly or
    // through a mount, or the call fails with 409 and nothing is committed.
    if (resolved.found) {
      if (length == path.size()) {
        result.status = 405;
        result.message = "the resource exists";
        return result;
      }
      if (resolved.effective.kind != NodeKind::kCollection) {
        result.status = 409;
        return result;
      }
      continue;
    }
    if (!resolved.parentFound) {
      result.status = 409;
      result.message = "the parent collection does not exist";
      return result;
    }
    const Node node = NodeRows::Fresh(resolved.parent.id, prefix.back(), NodeKind::kCollection);
    NodeRows::Insert(tx, node);
    NodeRows::Touch(tx, node.parent);
    JournalWriter::Journal(tx, "created", node, JournalWriter::VisibleAt(tx, node.id), requestId,
                           result.wakes);
    result.node = result.effective = node;
  }
  tx.Commit();
  result.status = 201;
  return result;
}

// The root, which has no parent, answers 403. Otherwise the node and all its descendants by parent
// link are deleted. Descendants are not followed through mounts, so a mounted collection loses
// only the mount.
int ResourceTree::DeleteNode(SyncStore::Transaction& tx, const Node& node,
                             const std::string& requestId, Wakes& wakes,
                             std::vector<std::string>& freedContent) {
  if (node.parent.empty()) return 403;
  // Visibility is taken before any row goes, so the deletion entry reaches every user who could
  // see the node.
  const Visibility before = JournalWriter::VisibleAt(tx, node.id);
  std::vector<Node> subtree;
  {
    auto query = tx.Prepare(
        "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT n.id FROM nodes n JOIN sub ON "
        "n.parent = sub.id) "
        "SELECT id, kind, content, target FROM nodes WHERE id IN sub");
    query.Bind(1, node.id);
    while (query.Step()) {
      Node item;
      item.id = query.Text(0);
      item.kind = static_cast<NodeKind>(query.Int(1));
      item.content = query.Text(2);
      item.target = query.Text(3);
      subtree.push_back(item);
    }
  }
  // Mounts of collections that go away go away too, in the other users' trees.
  std::vector<std::string> orphanMounts;
  // Only collections in the subtree are checked for mounts pointing at them.
  for (const auto& item : subtree) {
    if (item.kind != NodeKind::kCollection) continue;
    auto query = tx.Prepare("SELECT node FROM mounts WHERE target = ?1");
    query.Bind(1, item.id);
    while (query.Step()) orphanMounts.push_back(query.Text(0));
  }
  for (const auto& mountId : orphanMounts) {
    Node mount;
    if (!NodeRows::Load(tx, mountId, mount)) continue;
    const Visibility seen = JournalWriter::VisibleAt(tx, mount.id);
    tx.Prepare("DELETE FROM mounts WHERE node = ?1").Bind(1, mount.id).Run();
    tx.Prepare("DELETE FROM nodes WHERE id = ?1").Bind(1, mount.id).Run();
    NodeRows::Touch(tx, mount.parent);
    // Each removed mount gets its own deleted entry in its owner's journal, using the visibility
    // taken before its rows were removed.
    JournalWriter::Journal(tx, "deleted", mount, seen, requestId, wakes);
  }
  for (const auto& item : subtree) {
    if (item.kind == NodeKind::kMount)
      tx.Prepare("DELETE FROM mounts WHERE node = ?1").Bind(1, item.id).Run();
    tx.Prepare("DELETE FROM nodes WHERE id = ?1").Bind(1, item.id).Run();
    // Content ids are only collected; the caller removes them after committing.
    if (item.kind == NodeKind::kAsset) freedContent.push_back(item.content);
  }
  NodeRows::Touch(tx, node.parent);
  // One deleted entry covers the whole subtree rather than one entry per descendant.
  JournalWriter::Journal(tx, "deleted", node, before, requestId, wakes);
  return 200;
}

TreeResult ResourceTree::Delete(const std::string& user, const std::vector<std::string>& path,
                                const Preconditions& conditions, const std::string& requestId) {
  SyncStore::Transaction tx(store_);
  TreeResult result;
  const Resolved resolved = Resolve(tx, user, path);
  if (!resolved.found) {
    result.status = 404;
    return result;
  }
  // The root and a mount addressed by its id are refused before preconditions are checked.
  if (path.empty() || resolved.mountTop) {
    result.status = 405;
    result.message = "this collection cannot be deleted";
    return result;
  }
  if (CheckPreconditions(&resolved.node, conditions)) {
    result.status = 412;
    return result;
  }
  std::vector<std::string> freed;
  result.status = DeleteNode(tx, resolved.node, requestId, result.wakes, freed);
  result.node = resolved.node;
  tx.Commit();
  for (const auto& id : freed) content_.Remove(id);
  return result;
}

// Returns a per-item status: 400 for an undecodable source or an invalid name, 404, and 403 for a
// mount top. An occupied destination name gives 200 when the occupant is the node itself, so
// repeating a move is harmless, and 409 otherwise.
int ResourceTree::MoveOne(SyncStore::Transaction& tx, const std::string& user,
                          const Node& destination, MoveItem& item, const std::string& requestId,
                          Wakes& wakes) {
  std::vector<std::string> source;
  std::string name;
  if (!PathCodec::DecodePath(item.sourcePathHref, source) || source.empty() ||
      !PathCodec::PercentDecode(item.destinationNameHref, name) || !PathCodec::ValidName(name))
    return 400;
  const Resolved resolved = Resolve(tx, user, source);
  if (!resolved.found) return 404;
  if (resolved.mountTop) return 403;
  const Node node = resolved.node;
  Node existing;
  if (NodeRows::Child(tx, destination.id, name, existing))
    return existing.id == node.id ? 200 : 409;
  // No collection may move below itself.
  for (std::string up = destination.id; !up.empty();) {
    if (up == node.id) return 409;
    Node ancestor;
    if (!NodeRows::Load(tx, up, ancestor)) break;
    up = ancestor.parent;
  }
  // A mount stays in its user's tree, so no path can lead through a mount
  // back into itself.
  if (NodeRows::RootUser(tx, node.id) != NodeRows::RootUser(tx, destination.id)) {
    auto query = tx.Prepare(
        "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT n.id FROM nodes n JOIN sub ON "
        "n.parent = sub.id) "
        "SELECT COUNT(*) FROM nodes WHERE id IN sub AND kind = 2");
    query.Bind(1, node.id);
    if (query.Step() && query.Int(0) > 0) return 409;
  }
  const Visibility before = JournalWriter::VisibleAt(tx, node.id);
  Node moved = node;
  moved.parent = destination.id;
  moved.name = name;
  moved.etag = NodeRows::NewTag();
  tx.Prepare("UPDATE nodes SET parent = ?2, name = ?3, etag = ?4 WHERE id = ?1")
      .Bind(1, moved.id)
      .Bind(2, moved.parent)
      .Bind(3, moved.name)
      .Bind(4, moved.etag)
      .Run();
  // Both the old and the new parent are touched; the journal entry gets visibility from before and
  // after the move.
  NodeRows::Touch(tx, node.parent);
  NodeRows::Touch(tx, destination.id);
  JournalWriter::JournalMove(tx, moved, before, JournalWriter::VisibleAt(tx, moved.id), requestId,
                             wakes);
  return 200;
}

// Destination failures return 404 or 409 before any item is tried. Otherwise 0 is returned with
// each item's status written back. A failed item does not undo earlier items, which are committed
// together.
int ResourceTree::Move(const std::string& user, const std::vector<std::string>& destination,
                       std::vector<MoveItem>& items, const std::string& requestId, Wakes& wakes) {
  SyncStore::Transaction tx(store_);
  const Resolved resolved = Resolve(tx, user, destination);
  if (!resolved.found) return 404;
  if (resolved.effective.kind != NodeKind::kCollection) return 409;
  for (auto& item : items) {
    Node target;
    // Re-read the destination: an earlier item may have changed its tag.
    if (!NodeRows::Load(tx, resolved.effective.id, target)) return 404;
    item.status = MoveOne(tx, user, target, item, requestId, wakes);
  }
  tx.Commit();
  return 0;
}

// Deletes every item in one transaction and commits whatever succeeded. Each item with a status of
// 300 or more also gets an error entry in the user's journal. wakes[user] ends up holding the
// sequence of the last such entry.
void ResourceTree::Batch(const std::string& user, std::vector<BatchItem>& items, bool archive,
                         const std::string& requestId, Wakes& wakes) {
  SyncStore::Transaction tx(store_);
  std::vector<std::string> freed;
  for (auto& item : items) {
    std::vector<std::string> path;
    std::string shown = item.pathHref;
    if (!PathCodec::DecodePath(item.pathHref, path) || path.empty()) {
      item.status = 400;
    } else {
      // shown becomes the normalised joined path. It stays the raw href when decoding fails.
      shown = PathCodec::Join(path);
      const Resolved resolved = Resolve(tx, user, path);
      if (!resolved.found) {
        item.status = 404;
      } else if (resolved.mountTop) {
        item.status = 403;
      } else {
        std::string tag = item.entityTag;
        // Surrounding quotes are stripped, so "\"abc\"" is compared as abc. An empty tag skips the
        // check.
        if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"')
          tag = tag.substr(1, tag.size() - 2);
        item.status = !tag.empty() && tag != resolved.node.etag
                          ? 412
                          : DeleteNode(tx, resolved.node, requestId, wakes, freed);
      }
    }
    if (item.status >= 300) {
      const std::string message = std::string(archive ? "archive" : "delete") +
                                  " failed with status " + std::to_string(item.status);
      const std::string entry =
          ErrorEntryJson(shown, "", StatusCause(item.status), message, requestId, NodeRows::Now());
      wakes[user] = JournalWriter::AppendEntry(tx, user, shown, "", entry);
    }
  }
  tx.Commit();
  for (const auto& id : freed) content_.Remove(id);
}

// An empty path answers 404, so the root cannot be tagged. Only tags and etag change, and the
// parent is not touched.
TreeResult ResourceTree::SetTags(const std::string& user, const std::vector<std::string>& path,
                                 const std::vector<std::string>& tags,
                                 const std::string& requestId) {
  SyncStore::Transaction tx(store_);
  TreeResult result;
  const Resolved resolved = Resolve(tx, user, path);
  if (!resolved.found || path.empty()) {
    result.status = 404;
    return result;
  }
  Node node = resolved.node;
  node.tags = tags;
  node.etag = NodeRows::NewTag();
  tx.Prepare("UPDATE nodes SET tags = ?2, etag = ?3 WHERE id = ?1")
      .Bind(1, node.id)
      .Bind(2, NodeRows::JoinTags(tags))
      .Bind(3, node.etag)
      .Run();
  JournalWriter::Journal(tx, "updated_tags", node, JournalWriter::VisibleAt(tx, node.id), requestId,
                         result.wakes);
  tx.Commit();
  result.node = result.effective = node;
  return result;
}

// Appends one error entry in its own transaction and returns the user's new sequence as the only
// wake.
Wakes ResourceTree::RecordError(const std::string& user, const std::string& path,
                                const std::string& cause, const std::string& message,
                                const std::string& requestId) {
  SyncStore::Transaction tx(store_);
  Wakes wakes;
  const std::string entry = ErrorEntryJson(path, "", cause, message, requestId, NodeRows::Now());
  wakes[user] = JournalWriter::AppendEntry(tx, user, path, "", entry);
  tx.Commit();
  return wakes;
}

// Uses three transactions in turn: check the owner's collection, make any missing parents in the
// user's tree, then place the mount. For at {x,y,z}, x and y are created if absent and the mount
// is named z inside y. Parents created in the second step stay committed even if the last step
// answers 409.
TreeResult ResourceTree::Share(const std::string& owner, const std::vector<std::string>& source,
                               const std::string& user, const std::vector<std::string>& at,
                               const std::string& requestId) {
  TreeResult result;
  if (owner == user || source.empty() || at.size() < 3) {
    result.status = 400;
    result.message = "share another user's collection at a path of at least three components";
    return result;
  }
  Node shared;
  {
    SyncStore::Transaction tx(store_);
    const Resolved resolved = Resolve(tx, owner, source);
    tx.Commit();
    if (!resolved.found || resolved.mountTop) {
      result.status = 404;
      return result;
    }
    if (resolved.node.kind != NodeKind::kCollection) {
      result.status = 409;
      result.message = "only a collection can be shared";
      return result;
    }
    shared = resolved.node;
  }
  const std::vector<std::string> parentPath(at.begin(), at.end() - 1);
  bool parentExists = false;
  {
    SyncStore::Transaction tx(store_);
    parentExists = Resolve(tx, user, parentPath).found;
    tx.Commit();
  }
  if (!parentExists) {
    TreeResult made = MakeCollection(user, parentPath, requestId, true);
    if (made.status != 201) return made;
    result.wakes = made.wakes;
  }
  SyncStore::Transaction tx(store_);
  const Resolved place = Resolve(tx, user, at);
  // State may have changed since the earlier transactions, so the place is checked again here.
  if (place.found || !place.parentFound) {
    result.status = 409;
    result.message = "something exists at the mount path";
    return result;
  }
  Node mount = NodeRows::Fresh(place.parent.id, at.back(), NodeKind::kMount);
  mount.target = shared.id;
  NodeRows::Insert(tx, mount);
  // This mounts row, keyed by user and target, is what Resolve consults when a path starts with a
  // collection id.
  tx.Prepare("INSERT INTO mounts(node, user, target) VALUES(?1, ?2, ?3)")
      .Bind(1, mount.id)
      .Bind(2, user)
      .Bind(3, shared.id)
      .Run();
  NodeRows::Touch(tx, mount.parent);
  JournalWriter::Journal(tx, "created", mount, JournalWriter::VisibleAt(tx, mount.id), requestId,
                         result.wakes);
  tx.Commit();
  result.status = 200;
  result.node = mount;
  result.effective = shared;
  return result;
}

// Bulk-creates count empty assets named prefix plus number in one collection. Journal rows are
// written directly rather than through JournalWriter::Journal. A count of zero or less creates
// nothing but still touches the collection and answers 201.
TreeResult ResourceTree::Seed(const std::string& user, const std::vector<std::string>& path,
                              const std::string& prefix, std::int64_t count,
                              const std::string& requestId) {
  SyncStore::Transaction tx(store_);
  TreeResult result;
  const Resolved resolved = Resolve(tx, user, path);
  if (!resolved.found || resolved.effective.kind != NodeKind::kCollection) {
    result.status = 409;
    result.message = "the collection does not exist";
    return result;
  }
  // Each pair gives a user and the path at which that user sees the collection; each created item
  // is journaled once per pair.
  const Visibility folder = JournalWriter::VisibleAt(tx, resolved.effective.id);
  const std::string when = NodeRows::Now();
  // Each user's next journal sequence, counted here and stored once at the end.
  std::map<std::string, std::int64_t> sequences;
  for (const auto& entry : folder) {
    EnsureUser(tx, entry.first);
    auto query = tx.Prepare("SELECT next_seq FROM users WHERE name = ?1");
    query.Bind(1, entry.first);
    if (!query.Step()) throw std::runtime_error("no such user");
    sequences[entry.first] = query.Int(0);
  }
  // One node reused: only its id, tag and name change per asset. The ids
  // are a random half and a counting half, so they go into the id index in
  // order rather than all over it; the tags are cut from one draw of random
  // bytes per block of assets.
  Node node = NodeRows::Fresh(resolved.effective.id, std::string(), NodeKind::kAsset);
  node.created = node.modified = when;
  node.md5 = "d41d8cd98f00b204e9800998ecf8427e";  // of no bytes
  node.mime = "application/octet-stream";
  const std::string idStem = PathCodec::RandomHex(8);
  constexpr std::size_t kTagHex = 16, kBlock = 4096;
  std::string random;
  for (std::int64_t number = 1; number <= count; ++number) {
    // Offset of this asset's tag in the current random block. Number 1 gives 0 and draws a new
    // block, number 2 gives 16, and number 4097 wraps to 0 and draws again.
    const std::size_t at = static_cast<std::size_t>((number - 1) % kBlock) * kTagHex;
    if (at == 0) random = PathCodec::RandomHex(kBlock * kTagHex / 2);
    char counter[17];
    // Sixteen zero-padded hex digits, so number 10 becomes 000000000000000a and the ids sort in
    // creation order.
    std::snprintf(counter, sizeof counter, "%016llx", static_cast<unsigned long long>(number));
    node.id = idStem + counter;
    node.etag.assign(random, at, kTagHex);
    node.name = prefix + std::to_string(number);
    try {
      NodeRows::Insert(tx, node);
    } catch (const std::runtime_error&) {  // the name is taken: roll everything back
      result.status = 409;
      result.message = "an item named " + node.name + " exists";
      return result;
    }
    for (const auto& entry : folder) {
      const std::string itemPath = JoinPath(entry.second, node.name);
      // Post-increment: each row takes the current sequence, and wakes ends with the last sequence
      // written for each user.
      const std::int64_t seq = sequences[entry.first]++;
      tx.Prepare("INSERT INTO journal(user, seq, path, dest, entry) VALUES(?1, ?2, ?3, ?4, ?5)")
          .Bind(1, entry.first)
          .Bind(2, seq)
          .Bind(3, itemPath)
          .Bind(4, std::string())
          .Bind(5, JournalEntryJson("created", node, itemPath, "", requestId, when))
          .Run();
      result.wakes[entry.first] = seq;
    }
  }
  // The counters are stored once per user after all rows are in. The early 409 return skips this
  // and the commit.
  for (const auto& entry : sequences)
    tx.Prepare("UPDATE users SET next_seq = ?2 WHERE name = ?1")
        .Bind(1, entry.first)
        .Bind(2, entry.second)
        .Run();
  NodeRows::Touch(tx, resolved.effective.id);
  tx.Commit();
  result.status = 201;
  result.node = resolved.node;
  result.effective = resolved.effective;
  return result;
}

// The set removes duplicate content ids across rows.
std::set<std::string> ResourceTree::ContentIds() {
  SyncStore::Transaction tx(store_);
  std::set<std::string> ids;
  {
    auto query = tx.Prepare("SELECT content FROM nodes WHERE kind = 1");
    while (query.Step()) ids.insert(query.Text(0));
  }
  tx.Commit();
  return ids;
}

// Walks the user's tree depth first with an explicit stack, calling visit for every node with its
// joined path. All children of a node are visited in name order before any of them is descended
// into. Each mount is descended once, while nested mounts inside it are visited but not followed.
void ResourceTree::VisitListing(
    SyncStore::Transaction& tx, const std::string& user,
    const std::function<void(const std::string& path, const Node& node)>& visit) {
  EnsureUser(tx, user);
  std::string rootId;
  {
    auto query = tx.Prepare("SELECT root FROM users WHERE name = ?1");
    query.Bind(1, user);
    if (!query.Step()) return;
    rootId = query.Text(0);
  }
  struct Pending {
    std::string id;
    std::string path;
    bool insideMount;
  };
  std::vector<Pending> stack{{rootId, "", false}};
  // One Node is reused for every row; visit must copy anything it keeps.
  Node child;
  while (!stack.empty()) {
    const Pending current = std::move(stack.back());
    stack.pop_back();
    std::vector<Pending> next;
    {
      auto query =
          tx.Prepare((std::string(NodeRows::kSelect) + "WHERE parent = ?1 ORDER BY name").c_str());
      query.Bind(1, current.id);
      while (query.Step()) {
        NodeRows::Read(query, child);
        std::string path = JoinPath(current.path, child.name);
        visit(path, child);
        if (child.kind == NodeKind::kCollection)
          next.push_back({child.id, std::move(path), current.insideMount});
        // Items of a mounted collection are listed below the mount; mounts
        // inside a mounted collection are not followed again.
        else if (child.kind == NodeKind::kMount && !current.insideMount)
          next.push_back({child.target, std::move(path), true});
      }
    }
    // Pushed in reverse so the first child by name is popped and expanded first.
    for (auto it = next.rbegin(); it != next.rend(); ++it) stack.push_back(std::move(*it));
  }
}

// Sums sizes over the user's tree by parent links only, so collections reached through mounts are
// not counted. The cached sum is reused while the transaction reports the same TreeWrites count.
std::int64_t ResourceTree::UsedBytes(SyncStore::Transaction& tx, const std::string& user) {
  auto cached = usage_.find(user);
  if (cached != usage_.end() && cached->second.treeWrites == tx.TreeWrites())
    return cached->second.bytes;
  auto query = tx.Prepare(
      "WITH RECURSIVE sub(id) AS (SELECT root FROM users WHERE name = ?1 "
      "UNION ALL SELECT n.id FROM nodes n JOIN sub ON n.parent = sub.id) "
      "SELECT COALESCE(SUM(size), 0) FROM nodes WHERE id IN sub AND kind = 1");
  query.Bind(1, user);
  const std::int64_t bytes = query.Step() ? query.Int(0) : 0;
  // Rather than evicting single entries, the whole cache is dropped once it holds 10000 users.
  if (usage_.size() >= 10000) usage_.clear();  // users come and go in long test runs
  usage_[user] = {tx.TreeWrites(), bytes};
  return bytes;
}

}  // namespace devserver
