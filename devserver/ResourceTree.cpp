#include "ResourceTree.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "ContentStore.h"
#include "PathCodec.h"

namespace devserver {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

const char kNodeColumns[] =
    "SELECT id, parent, name, kind, etag, created, modified, content, size, md5, mime, target, tags FROM nodes ";

std::string JoinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (const auto& tag : tags) {
    if (!out.empty()) out += '\n';
    out += tag;
  }
  return out;
}

std::vector<std::string> SplitTags(const std::string& text) {
  std::vector<std::string> tags;
  std::size_t start = 0;
  while (!text.empty() && start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    tags.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return tags;
}

void ReadNode(const SyncStore::Statement& row, Node& node) {
  node.id = row.Text(0);
  node.parent = row.Text(1);
  node.name = row.Text(2);
  node.kind = static_cast<NodeKind>(row.Int(3));
  node.etag = row.Text(4);
  node.created = row.Text(5);
  node.modified = row.Text(6);
  node.content = row.Text(7);
  node.size = row.Int(8);
  node.md5 = row.Text(9);
  node.mime = row.Text(10);
  node.target = row.Text(11);
  node.tags = SplitTags(row.Text(12));
}

std::string NewId() { return PathCodec::RandomHex(16); }
std::string NewTag() { return PathCodec::RandomHex(8); }
std::string Now() { return PathCodec::FormatTime(PathCodec::NowSeconds()); }

// A node not stored yet: a fresh id and tag, created and modified now.
Node FreshNode(const std::string& parent, const std::string& name, NodeKind kind) {
  Node node;
  node.id = NewId();
  node.parent = parent;
  node.name = name;
  node.kind = kind;
  node.etag = NewTag();
  node.created = node.modified = Now();
  return node;
}

std::string JoinPath(const std::string& base, const std::string& name) {
  return base.empty() ? name : base + "/" + name;
}

void WriteLinks(Writer& w, const std::string& path, const std::string& dest) {
  w.Key("links");
  w.StartObject();
  w.Key("source");
  w.StartObject();
  w.Key("href");
  w.String(PathCodec::EncodePath(path).c_str());
  w.EndObject();
  if (!dest.empty()) {
    w.Key("destination");
    w.StartObject();
    w.Key("href");
    w.String(PathCodec::EncodePath(dest).c_str());
    w.EndObject();
  }
  w.EndObject();
}

void WriteTagValues(Writer& w, const std::vector<std::string>& tags) {
  w.Key("values");
  w.StartArray();
  for (const auto& tag : tags) w.String(tag.c_str(), static_cast<rapidjson::SizeType>(tag.size()));
  w.EndArray();
}

bool Contains(const std::vector<std::string>& tags, const std::string& tag) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

std::string ErrorEntryJson(const std::string& path, const std::string& entityId, const std::string& cause,
                           const std::string& message, const std::string& requestId) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  if (!requestId.empty()) {
    w.Key("requestId");
    w.String(requestId.c_str());
  }
  w.Key("created");
  w.String(Now().c_str());
  w.Key("modification");
  w.String("rejected");
  w.Key("error");
  w.StartObject();
  if (!path.empty()) WriteLinks(w, path, "");
  if (!entityId.empty()) {
    w.Key("entityId");
    w.String(entityId.c_str());
  }
  w.Key("cause");
  w.String(cause.c_str(), static_cast<rapidjson::SizeType>(cause.size()));
  w.Key("message");
  w.String(message.c_str(), static_cast<rapidjson::SizeType>(message.size()));
  w.EndObject();
  w.EndObject();
  return buffer.GetString();
}

const char* StatusCause(int status) {
  switch (status) {
    case 400: return "invalid_path";
    case 403: return "forbidden";
    case 404: return "not_found";
    case 409: return "conflict";
    case 412: return "precondition_failed";
    default: return "failed";
  }
}

}  // namespace

std::string JournalEntryJson(const char* modification, const Node& node, const std::string& path,
                             const std::string& dest, const std::string& requestId, const std::string& when) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  const std::string mod = modification ? modification : "";
  w.StartObject();
  if (!requestId.empty()) {
    w.Key("requestId");
    w.String(requestId.c_str(), static_cast<rapidjson::SizeType>(requestId.size()));
  }
  if (!when.empty()) {
    w.Key("created");
    w.String(when.c_str());
  }
  if (!mod.empty()) {
    w.Key("modification");
    w.String(mod.c_str());
  }
  w.Key("resource");
  w.StartObject();
  w.Key("id");
  w.String(node.PublicId().c_str());
  w.Key("created");
  w.String(node.created.c_str());
  if (mod == "updated_tags") {
    // A tag-only entry: the item is named by the tags' own link.
    w.Key("tags");
    w.StartObject();
    WriteTagValues(w, node.tags);
    WriteLinks(w, path, "");
    w.EndObject();
  } else {
    if (node.kind == NodeKind::kAsset) {
      w.Key("asset");
      w.StartObject();
      w.Key("content");
      w.StartObject();
      w.Key("md5");
      w.String(node.md5.c_str());
      w.Key("size");
      w.Int64(node.size);
    } else {
      w.Key(node.kind == NodeKind::kMount ? "mount" : "collection");
      w.StartObject();
    }
    WriteLinks(w, path, dest);
    w.Key("etag");
    w.String(node.etag.c_str());
    w.Key("modified");
    w.String(node.modified.c_str());
    if (node.kind == NodeKind::kAsset) {
      w.EndObject();  // content
      if (!node.mime.empty()) {
        w.Key("mimeType");
        w.String(node.mime.c_str());
      }
    }
    w.EndObject();
    if (!node.tags.empty()) {
      w.Key("tags");
      w.StartObject();
      WriteTagValues(w, node.tags);
      w.EndObject();
    }
  }
  w.EndObject();
  w.EndObject();
  return buffer.GetString();
}

ResourceTree::ResourceTree(SyncStore& store, const ContentStore& content) : store_(store), content_(content) {}

void ResourceTree::EnsureUser(SyncStore::Transaction& tx, const std::string& user) {
  {
    auto find = tx.Prepare("SELECT root FROM users WHERE name = ?1");
    find.Bind(1, user);
    if (find.Step()) return;
  }
  const Node root = FreshNode(std::string(), std::string(), NodeKind::kCollection);
  Insert(tx, root);
  tx.Prepare("INSERT INTO users(name, root) VALUES(?1, ?2)").Bind(1, user).Bind(2, root.id).Run();
}

bool ResourceTree::Load(SyncStore::Transaction& tx, const std::string& id, Node& node) {
  auto query = tx.Prepare((std::string(kNodeColumns) + "WHERE id = ?1").c_str());
  query.Bind(1, id);
  if (!query.Step()) return false;
  ReadNode(query, node);
  return true;
}

bool ResourceTree::Child(SyncStore::Transaction& tx, const std::string& parent, const std::string& name, Node& node) {
  auto query = tx.Prepare((std::string(kNodeColumns) + "WHERE parent = ?1 AND name = ?2").c_str());
  query.Bind(1, parent).Bind(2, name);
  if (!query.Step()) return false;
  ReadNode(query, node);
  return true;
}

void ResourceTree::Insert(SyncStore::Transaction& tx, const Node& node) {
  auto insert = tx.Prepare(
      "INSERT INTO nodes(id, parent, name, kind, etag, created, modified, content, size, md5, mime, target, tags) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  insert.Bind(1, node.id);
  if (node.parent.empty())
    insert.BindNull(2);
  else
    insert.Bind(2, node.parent);
  insert.Bind(3, node.name).Bind(4, static_cast<std::int64_t>(node.kind)).Bind(5, node.etag);
  insert.Bind(6, node.created).Bind(7, node.modified).Bind(8, node.content).Bind(9, node.size);
  insert.Bind(10, node.md5).Bind(11, node.mime).Bind(12, node.target).Bind(13, JoinTags(node.tags));
  insert.Run();
}

void ResourceTree::Touch(SyncStore::Transaction& tx, const std::string& id) {
  if (id.empty()) return;
  tx.Prepare("UPDATE nodes SET etag = ?2 WHERE id = ?1").Bind(1, id).Bind(2, NewTag()).Run();
}

std::string ResourceTree::RootUser(SyncStore::Transaction& tx, const std::string& id) {
  std::string current = id;
  for (int guard = 0; guard < 100000; ++guard) {
    Node node;
    if (!Load(tx, current, node)) return std::string();
    if (node.parent.empty()) {
      auto query = tx.Prepare("SELECT name FROM users WHERE root = ?1");
      query.Bind(1, node.id);
      return query.Step() ? query.Text(0) : std::string();
    }
    current = node.parent;
  }
  return std::string();
}

ResourceTree::Resolved ResourceTree::Resolve(SyncStore::Transaction& tx, const std::string& user,
                                             const std::vector<std::string>& path) {
  Resolved result;
  EnsureUser(tx, user);
  std::string rootId;
  {
    auto query = tx.Prepare("SELECT root FROM users WHERE name = ?1");
    query.Bind(1, user);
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
    if (mounted && Load(tx, path[0], current)) {
      index = 1;
      result.mountTop = path.size() == 1;
    }
  }
  if (index == 0 && !Load(tx, rootId, current)) return result;
  for (; index < path.size(); ++index) {
    Node effective = current;
    if (current.kind == NodeKind::kMount && !Load(tx, current.target, effective)) return result;
    if (effective.kind != NodeKind::kCollection) return result;
    if (index + 1 == path.size()) {
      result.parentFound = true;
      result.parent = effective;
    }
    Node child;
    if (!Child(tx, effective.id, path[index], child)) return result;
    current = child;
  }
  result.node = current;
  result.effective = current;
  if (current.kind == NodeKind::kMount && !Load(tx, current.target, result.effective)) return result;
  result.found = true;
  return result;
}

ResourceTree::Visibility ResourceTree::VisibleAt(SyncStore::Transaction& tx, const std::string& id, int depth) {
  Visibility visible;
  if (depth > 4) return visible;
  std::vector<std::string> chain;  // the node, then its ancestors below the root
  std::vector<std::string> names;  // names[i] is the name of chain[i]
  std::string current = id;
  for (int guard = 0; guard < 100000; ++guard) {
    Node node;
    if (!Load(tx, current, node)) return visible;
    if (node.parent.empty()) {
      auto query = tx.Prepare("SELECT name FROM users WHERE root = ?1");
      query.Bind(1, node.id);
      if (query.Step()) {
        std::string path;
        for (auto it = names.rbegin(); it != names.rend(); ++it) path = JoinPath(path, *it);
        visible[query.Text(0)] = path;
      }
      break;
    }
    chain.push_back(node.id);
    names.push_back(node.name);
    current = node.parent;
  }
  for (std::size_t level = 0; level < chain.size(); ++level) {
    std::vector<std::pair<std::string, std::string>> mounts;  // mount node, user
    {
      auto query = tx.Prepare("SELECT node, user FROM mounts WHERE target = ?1");
      query.Bind(1, chain[level]);
      while (query.Step()) mounts.emplace_back(query.Text(0), query.Text(1));
    }
    for (const auto& mount : mounts) {
      const Visibility base = VisibleAt(tx, mount.first, depth + 1);
      auto found = base.find(mount.second);
      if (found == base.end() || visible.count(mount.second)) continue;
      std::string path = found->second;
      for (std::size_t i = level; i-- > 0;) path = JoinPath(path, names[i]);
      visible[mount.second] = path;
    }
  }
  return visible;
}

std::int64_t ResourceTree::AppendEntry(SyncStore::Transaction& tx, const std::string& user, const std::string& path,
                                       const std::string& dest, const std::string& json) {
  EnsureUser(tx, user);
  std::int64_t seq = 0;
  {
    auto query = tx.Prepare("SELECT next_seq FROM users WHERE name = ?1");
    query.Bind(1, user);
    if (!query.Step()) throw std::runtime_error("no such user");
    seq = query.Int(0);
  }
  tx.Prepare("INSERT INTO journal(user, seq, path, dest, entry) VALUES(?1, ?2, ?3, ?4, ?5)")
      .Bind(1, user).Bind(2, seq).Bind(3, path).Bind(4, dest).Bind(5, json).Run();
  tx.Prepare("UPDATE users SET next_seq = ?2 WHERE name = ?1").Bind(1, user).Bind(2, seq + 1).Run();
  return seq;
}

void ResourceTree::Journal(SyncStore::Transaction& tx, const char* modification, const Node& node,
                           const Visibility& paths, const std::string& requestId, Wakes& wakes) {
  const std::string when = Now();
  for (const auto& entry : paths)
    wakes[entry.first] = AppendEntry(tx, entry.first, entry.second, "",
                                     JournalEntryJson(modification, node, entry.second, "", requestId, when));
}

void ResourceTree::JournalMove(SyncStore::Transaction& tx, const Node& node, const Visibility& before,
                               const Visibility& after, const std::string& requestId, Wakes& wakes) {
  const std::string when = Now();
  std::set<std::string> users;
  for (const auto& entry : before) users.insert(entry.first);
  for (const auto& entry : after) users.insert(entry.first);
  for (const auto& user : users) {
    auto b = before.find(user);
    auto a = after.find(user);
    if (b != before.end() && a != after.end()) {
      if (b->second == a->second) continue;
      wakes[user] = AppendEntry(tx, user, b->second, a->second,
                                JournalEntryJson("moved", node, b->second, a->second, requestId, when));
    } else if (b != before.end()) {
      wakes[user] = AppendEntry(tx, user, b->second, "",
                                JournalEntryJson("deleted", node, b->second, "", requestId, when));
    } else {
      wakes[user] = AppendEntry(tx, user, a->second, "",
                                JournalEntryJson("created", node, a->second, "", requestId, when));
    }
  }
}

int ResourceTree::CheckConditions(const Node* existing, const Preconditions& conditions) {
  if (conditions.hasIfMatch) {
    if (!existing) return 412;
    if (!Contains(conditions.ifMatch, "*") && !Contains(conditions.ifMatch, existing->etag)) return 412;
  }
  if (conditions.hasIfNoneMatch && existing) {
    if (Contains(conditions.ifNoneMatch, "*") || Contains(conditions.ifNoneMatch, existing->etag)) return 412;
  }
  return 0;
}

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
    auto query = tx.Prepare((std::string(kNodeColumns) + "WHERE parent = ?1 ORDER BY name").c_str());
    query.Bind(1, resolved.effective.id);
    while (query.Step()) {
      Node child;
      ReadNode(query, child);
      children.push_back(child);
    }
  }
  tx.Commit();
  return result;
}

TreeResult ResourceTree::CheckUpload(const std::string& user, const std::vector<std::string>& path,
                                     const Preconditions& conditions) {
  SyncStore::Transaction tx(store_);
  TreeResult result;
  const Resolved resolved = Resolve(tx, user, path);
  tx.Commit();
  if (path.empty()) {
    result.status = 405;
  } else if (resolved.found) {
    if (resolved.node.kind != NodeKind::kAsset) result.status = 409;
    else if (CheckConditions(&resolved.node, conditions)) result.status = 412;
  } else if (!resolved.parentFound) {
    result.status = 409;
    result.message = "the parent collection does not exist";
  } else if (CheckConditions(nullptr, conditions)) {
    result.status = 412;
  }
  return result;
}

TreeResult ResourceTree::Upload(const std::string& user, const std::vector<std::string>& path,
                                const UploadSpec& spec, const std::string& requestId) {
  SyncStore::Transaction tx(store_);
  TreeResult result;
  if (path.empty()) {
    result.status = 405;
    return result;
  }
  const Resolved resolved = Resolve(tx, user, path);
  const std::string now = Now();
  std::string freed;
  if (!resolved.found) {
    if (!resolved.parentFound) {
      result.status = 409;
      result.message = "the parent collection does not exist";
      return result;
    }
    if (CheckConditions(nullptr, spec.conditions)) {
      result.status = 412;
      return result;
    }
    Node node = FreshNode(resolved.parent.id, path.back(), NodeKind::kAsset);
    node.created = spec.created.empty() ? now : spec.created;
    node.modified = spec.modified.empty() ? now : spec.modified;
    node.content = spec.contentId;
    node.size = spec.size;
    node.md5 = spec.md5Hex;
    node.mime = spec.mime;
    Insert(tx, node);
    Touch(tx, node.parent);
    Journal(tx, "created", node, VisibleAt(tx, node.id), requestId, result.wakes);
    result.status = 201;
    result.node = result.effective = node;
  } else {
    if (resolved.node.kind != NodeKind::kAsset) {
      result.status = 409;
      result.message = "a collection exists at this path";
      return result;
    }
    if (CheckConditions(&resolved.node, spec.conditions)) {
      result.status = 412;
      return result;
    }
    Node node = resolved.node;
    freed = node.content;
    node.content = spec.contentId;
    node.size = spec.size;
    node.md5 = spec.md5Hex;
    if (!spec.mime.empty()) node.mime = spec.mime;
    node.etag = NewTag();
    node.modified = spec.modified.empty() ? now : spec.modified;
    if (!spec.created.empty()) node.created = spec.created;
    tx.Prepare("UPDATE nodes SET content = ?2, size = ?3, md5 = ?4, mime = ?5, etag = ?6, modified = ?7, "
               "created = ?8 WHERE id = ?1")
        .Bind(1, node.id).Bind(2, node.content).Bind(3, node.size).Bind(4, node.md5).Bind(5, node.mime)
        .Bind(6, node.etag).Bind(7, node.modified).Bind(8, node.created).Run();
    Touch(tx, node.parent);
    Journal(tx, "updated", node, VisibleAt(tx, node.id), requestId, result.wakes);
    result.status = 200;
    result.node = result.effective = node;
  }
  tx.Commit();
  content_.Remove(freed);
  return result;
}

TreeResult ResourceTree::MakeCollection(const std::string& user, const std::vector<std::string>& path,
                                        const std::string& requestId, bool makeParents) {
  SyncStore::Transaction tx(store_);
  TreeResult result;
  if (path.empty()) {
    result.status = 405;
    return result;
  }
  for (std::size_t length = makeParents ? 1 : path.size(); length <= path.size(); ++length) {
    const std::vector<std::string> prefix(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(length));
    const Resolved resolved = Resolve(tx, user, prefix);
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
    const Node node = FreshNode(resolved.parent.id, prefix.back(), NodeKind::kCollection);
    Insert(tx, node);
    Touch(tx, node.parent);
    Journal(tx, "created", node, VisibleAt(tx, node.id), requestId, result.wakes);
    result.node = result.effective = node;
  }
  tx.Commit();
  result.status = 201;
  return result;
}

int ResourceTree::DeleteNode(SyncStore::Transaction& tx, const Node& node, const std::string& requestId,
                             Wakes& wakes, std::vector<std::string>& freedContent) {
  if (node.parent.empty()) return 403;
  const Visibility before = VisibleAt(tx, node.id);
  std::vector<Node> subtree;
  {
    auto query = tx.Prepare(
        "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT n.id FROM nodes n JOIN sub ON n.parent = sub.id) "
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
  for (const auto& item : subtree) {
    if (item.kind != NodeKind::kCollection) continue;
    auto query = tx.Prepare("SELECT node FROM mounts WHERE target = ?1");
    query.Bind(1, item.id);
    while (query.Step()) orphanMounts.push_back(query.Text(0));
  }
  for (const auto& mountId : orphanMounts) {
    Node mount;
    if (!Load(tx, mountId, mount)) continue;
    const Visibility seen = VisibleAt(tx, mount.id);
    tx.Prepare("DELETE FROM mounts WHERE node = ?1").Bind(1, mount.id).Run();
    tx.Prepare("DELETE FROM nodes WHERE id = ?1").Bind(1, mount.id).Run();
    Touch(tx, mount.parent);
    Journal(tx, "deleted", mount, seen, requestId, wakes);
  }
  for (const auto& item : subtree) {
    if (item.kind == NodeKind::kMount) tx.Prepare("DELETE FROM mounts WHERE node = ?1").Bind(1, item.id).Run();
    tx.Prepare("DELETE FROM nodes WHERE id = ?1").Bind(1, item.id).Run();
    if (item.kind == NodeKind::kAsset) freedContent.push_back(item.content);
  }
  Touch(tx, node.parent);
  Journal(tx, "deleted", node, before, requestId, wakes);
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
  if (path.empty() || resolved.mountTop) {
    result.status = 405;
    result.message = "this collection cannot be deleted";
    return result;
  }
  if (CheckConditions(&resolved.node, conditions)) {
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

int ResourceTree::MoveOne(SyncStore::Transaction& tx, const std::string& user, const Node& destination,
                          MoveItem& item, const std::string& requestId, Wakes& wakes) {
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
  if (Child(tx, destination.id, name, existing)) return existing.id == node.id ? 200 : 409;
  // No collection may move below itself.
  for (std::string up = destination.id; !up.empty();) {
    if (up == node.id) return 409;
    Node ancestor;
    if (!Load(tx, up, ancestor)) break;
    up = ancestor.parent;
  }
  // A mount stays in its user's tree, so no path can lead through a mount
  // back into itself.
  if (RootUser(tx, node.id) != RootUser(tx, destination.id)) {
    auto query = tx.Prepare(
        "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT n.id FROM nodes n JOIN sub ON n.parent = sub.id) "
        "SELECT COUNT(*) FROM nodes WHERE id IN sub AND kind = 2");
    query.Bind(1, node.id);
    if (query.Step() && query.Int(0) > 0) return 409;
  }
  const Visibility before = VisibleAt(tx, node.id);
  Node moved = node;
  moved.parent = destination.id;
  moved.name = name;
  moved.etag = NewTag();
  tx.Prepare("UPDATE nodes SET parent = ?2, name = ?3, etag = ?4 WHERE id = ?1")
      .Bind(1, moved.id).Bind(2, moved.parent).Bind(3, moved.name).Bind(4, moved.etag).Run();
  Touch(tx, node.parent);
  Touch(tx, destination.id);
  JournalMove(tx, moved, before, VisibleAt(tx, moved.id), requestId, wakes);
  return 200;
}

int ResourceTree::Move(const std::string& user, const std::vector<std::string>& destination,
                       std::vector<MoveItem>& items, const std::string& requestId, Wakes& wakes) {
  SyncStore::Transaction tx(store_);
  const Resolved resolved = Resolve(tx, user, destination);
  if (!resolved.found) return 404;
  if (resolved.effective.kind != NodeKind::kCollection) return 409;
  for (auto& item : items) {
    Node target;
    // Re-read the destination: an earlier item may have changed its tag.
    if (!Load(tx, resolved.effective.id, target)) return 404;
    item.status = MoveOne(tx, user, target, item, requestId, wakes);
  }
  tx.Commit();
  return 0;
}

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
      shown = PathCodec::Join(path);
      const Resolved resolved = Resolve(tx, user, path);
      if (!resolved.found) {
        item.status = 404;
      } else if (resolved.mountTop) {
        item.status = 403;
      } else {
        std::string tag = item.entityTag;
        if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
        item.status = !tag.empty() && tag != resolved.node.etag
                          ? 412
                          : DeleteNode(tx, resolved.node, requestId, wakes, freed);
      }
    }
    if (item.status >= 300) {
      const std::string message = std::string(archive ? "archive" : "delete") + " failed with status " +
                                  std::to_string(item.status);
      wakes[user] = AppendEntry(tx, user, shown, "",
                                ErrorEntryJson(shown, "", StatusCause(item.status), message, requestId));
    }
  }
  tx.Commit();
  for (const auto& id : freed) content_.Remove(id);
}

TreeResult ResourceTree::SetTags(const std::string& user, const std::vector<std::string>& path,
                                 const std::vector<std::string>& tags, const std::string& requestId) {
  SyncStore::Transaction tx(store_);
  TreeResult result;
  const Resolved resolved = Resolve(tx, user, path);
  if (!resolved.found || path.empty()) {
    result.status = 404;
    return result;
  }
  Node node = resolved.node;
  node.tags = tags;
  node.etag = NewTag();
  tx.Prepare("UPDATE nodes SET tags = ?2, etag = ?3 WHERE id = ?1")
      .Bind(1, node.id).Bind(2, JoinTags(tags)).Bind(3, node.etag).Run();
  Journal(tx, "updated_tags", node, VisibleAt(tx, node.id), requestId, result.wakes);
  tx.Commit();
  result.node = result.effective = node;
  return result;
}

Wakes ResourceTree::RecordError(const std::string& user, const std::string& path, const std::string& cause,
                                const std::string& message, const std::string& requestId) {
  SyncStore::Transaction tx(store_);
  Wakes wakes;
  wakes[user] = AppendEntry(tx, user, path, "", ErrorEntryJson(path, "", cause, message, requestId));
  tx.Commit();
  return wakes;
}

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
  if (place.found || !place.parentFound) {
    result.status = 409;
    result.message = "something exists at the mount path";
    return result;
  }
  Node mount = FreshNode(place.parent.id, at.back(), NodeKind::kMount);
  mount.target = shared.id;
  Insert(tx, mount);
  tx.Prepare("INSERT INTO mounts(node, user, target) VALUES(?1, ?2, ?3)")
      .Bind(1, mount.id).Bind(2, user).Bind(3, shared.id).Run();
  Touch(tx, mount.parent);
  Journal(tx, "created", mount, VisibleAt(tx, mount.id), requestId, result.wakes);
  tx.Commit();
  result.status = 200;
  result.node = mount;
  result.effective = shared;
  return result;
}

TreeResult ResourceTree::Seed(const std::string& user, const std::vector<std::string>& path,
                              const std::string& prefix, const std::vector<std::string>& contentIds,
                              const std::string& requestId) {
  SyncStore::Transaction tx(store_);
  TreeResult result;
  const Resolved resolved = Resolve(tx, user, path);
  if (!resolved.found || resolved.effective.kind != NodeKind::kCollection) {
    result.status = 409;
    result.message = "the collection does not exist";
    return result;
  }
  const Visibility folder = VisibleAt(tx, resolved.effective.id);
  const std::string when = Now();
  // Each user's next journal sequence, counted here and stored once at the end.
  std::map<std::string, std::int64_t> sequences;
  for (const auto& entry : folder) {
    EnsureUser(tx, entry.first);
    auto query = tx.Prepare("SELECT next_seq FROM users WHERE name = ?1");
    query.Bind(1, entry.first);
    if (!query.Step()) throw std::runtime_error("no such user");
    sequences[entry.first] = query.Int(0);
  }
  std::size_t number = 0;
  for (const std::string& contentId : contentIds) {
    Node node = FreshNode(resolved.effective.id, prefix + std::to_string(++number), NodeKind::kAsset);
    node.content = contentId;
    node.md5 = "d41d8cd98f00b204e9800998ecf8427e";  // of no bytes
    node.mime = "application/octet-stream";
    try {
      Insert(tx, node);
    } catch (const std::runtime_error&) {  // the name is taken: roll everything back
      result.status = 409;
      result.message = "an item named " + node.name + " exists";
      return result;
    }
    for (const auto& entry : folder) {
      const std::string itemPath = JoinPath(entry.second, node.name);
      const std::int64_t seq = sequences[entry.first]++;
      tx.Prepare("INSERT INTO journal(user, seq, path, dest, entry) VALUES(?1, ?2, ?3, ?4, ?5)")
          .Bind(1, entry.first).Bind(2, seq).Bind(3, itemPath).Bind(4, std::string())
          .Bind(5, JournalEntryJson("created", node, itemPath, "", requestId, when)).Run();
      result.wakes[entry.first] = seq;
    }
  }
  for (const auto& entry : sequences)
    tx.Prepare("UPDATE users SET next_seq = ?2 WHERE name = ?1").Bind(1, entry.first).Bind(2, entry.second).Run();
  Touch(tx, resolved.effective.id);
  tx.Commit();
  result.status = 201;
  result.node = resolved.node;
  result.effective = resolved.effective;
  return result;
}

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

std::vector<ListingEntry> ResourceTree::ListingEntries(SyncStore::Transaction& tx, const std::string& user) {
  EnsureUser(tx, user);
  std::vector<ListingEntry> entries;
  std::string rootId;
  {
    auto query = tx.Prepare("SELECT root FROM users WHERE name = ?1");
    query.Bind(1, user);
    if (!query.Step()) return entries;
    rootId = query.Text(0);
  }
  struct Pending {
    std::string id;
    std::string path;
    bool insideMount;
  };
  std::vector<Pending> stack{{rootId, "", false}};
  while (!stack.empty()) {
    const Pending current = stack.back();
    stack.pop_back();
    std::vector<Node> children;
    {
      auto query = tx.Prepare((std::string(kNodeColumns) + "WHERE parent = ?1 ORDER BY name").c_str());
      query.Bind(1, current.id);
      while (query.Step()) {
        Node child;
        ReadNode(query, child);
        children.push_back(child);
      }
    }
    std::vector<Pending> next;
    for (const auto& child : children) {
      const std::string path = JoinPath(current.path, child.name);
      entries.push_back({path, JournalEntryJson("", child, path, "", "", "")});
      if (child.kind == NodeKind::kCollection) next.push_back({child.id, path, current.insideMount});
      // Items of a mounted collection are listed below the mount; mounts
      // inside a mounted collection are not followed again.
      if (child.kind == NodeKind::kMount && !current.insideMount) next.push_back({child.target, path, true});
    }
    for (auto it = next.rbegin(); it != next.rend(); ++it) stack.push_back(*it);
  }
  return entries;
}

std::int64_t ResourceTree::UsedBytes(SyncStore::Transaction& tx, const std::string& user) {
  auto query = tx.Prepare(
      "WITH RECURSIVE sub(id) AS (SELECT root FROM users WHERE name = ?1 "
      "UNION ALL SELECT n.id FROM nodes n JOIN sub ON n.parent = sub.id) "
      "SELECT COALESCE(SUM(size), 0) FROM nodes WHERE id IN sub AND kind = 1");
  query.Bind(1, user);
  return query.Step() ? query.Int(0) : 0;
}

}  // namespace devserver
