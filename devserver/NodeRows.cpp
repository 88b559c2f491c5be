/*
 * Maps Node values to and from rows of the nodes and users tables, using prepared statements on
 * the caller's transaction. Read decodes a row of kSelect by column position, so kSelect's column
 * list and Read's indices must change together. Load and Child both append a WHERE clause to
 * kSelect and hand the first row to Read. Insert writes the same thirteen columns, storing an
 * empty parent as SQL NULL and tags as the newline-joined text that SplitTags takes apart.
 * EnsureUser and RootUser link a user name to its root collection through the users table, and
 * Fresh gives a new node its id, tag and times.
 */
#include "NodeRows.h"

#include "PathCodec.h"

namespace devserver {

namespace {

// Reverses JoinTags. Empty text gives no tags at all, not one empty tag. "a\nb" gives {"a","b"}.
// "a\n" gives {"a",""}, because start then equals the size and the loop runs once more with an
// empty piece.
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

}  // namespace

const char NodeRows::kSelect[] =
    "SELECT id, parent, name, kind, etag, created, modified, content, size, md5, mime, target, "
    "tags FROM nodes ";

void NodeRows::Read(const SyncStore::Statement& row, Node& node) {
  node.id = row.Text(0);
  node.parent = row.Text(1);
  node.name = row.Text(2);
  // The column holds the enum's integer value, the same integer Insert binds.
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

bool NodeRows::Load(SyncStore::Transaction& tx, const std::string& id, Node& node) {
  auto query = tx.Prepare((std::string(kSelect) + "WHERE id = ?1").c_str());
  query.Bind(1, id);
  // Only the first matching row is read. When nothing matches, `node` is left as the caller passed
  // it.
  if (!query.Step()) return false;
  Read(query, node);
  return true;
}

bool NodeRows::Child(SyncStore::Transaction& tx, const std::string& parent, const std::string& name,
                     Node& node) {
  auto query = tx.Prepare((std::string(kSelect) + "WHERE parent = ?1 AND name = ?2").c_str());
  query.Bind(1, parent).Bind(2, name);
  if (!query.Step()) return false;
  Read(query, node);
  return true;
}

void NodeRows::Insert(SyncStore::Transaction& tx, const Node& node) {
  auto insert = tx.Prepare(
      "INSERT INTO nodes(id, parent, name, kind, etag, created, modified, content, size, md5, "
      "mime, target, tags) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  insert.Bind(1, node.id);
  // An empty parent marks a user's root, and it is stored as NULL rather than as empty text.
  if (node.parent.empty())
    insert.BindNull(2);
  else
    insert.Bind(2, node.parent);
  insert.Bind(3, node.name).Bind(4, static_cast<std::int64_t>(node.kind)).Bind(5, node.etag);
  insert.Bind(6, node.created).Bind(7, node.modified).Bind(8, node.content).Bind(9, node.size);
  insert.Bind(10, node.md5).Bind(11, node.mime).Bind(12, node.target).Bind(13, JoinTags(node.tags));
  insert.Run();
}

void NodeRows::Touch(SyncStore::Transaction& tx, const std::string& id) {
  // A root's empty parent id can be passed here, so touching "nothing" is a no-op instead of an
  // update that matches no row.
  if (id.empty()) return;
  tx.Prepare("UPDATE nodes SET etag = ?2 WHERE id = ?1").Bind(1, id).Bind(2, NewTag()).Run();
}

void NodeRows::EnsureUser(SyncStore::Transaction& tx, const std::string& user) {
  {
    auto find = tx.Prepare("SELECT root FROM users WHERE name = ?1");
    find.Bind(1, user);
    if (find.Step()) return;
  }
  // The root has neither a parent nor a name; only the users row ties it to the user.
  const Node root = Fresh(std::string(), std::string(), NodeKind::kCollection);
  Insert(tx, root);
  tx.Prepare("INSERT INTO users(name, root) VALUES(?1, ?2)").Bind(1, user).Bind(2, root.id).Run();
}

std::string NodeRows::RootUser(SyncStore::Transaction& tx, const std::string& id) {
  std::string current = id;
  // The bound stops the upward walk after 100000 steps, so a parent chain that loops gives ""
  // instead of spinning forever.
  for (int guard = 0; guard < 100000; ++guard) {
    Node node;
    // A missing node anywhere on the way up, including `id` itself, means no user.
    if (!Load(tx, current, node)) return std::string();
    if (node.parent.empty()) {
      auto query = tx.Prepare("SELECT name FROM users WHERE root = ?1");
      query.Bind(1, node.id);
      // A parentless node with no users row belongs to no user.
      return query.Step() ? query.Text(0) : std::string();
    }
    current = node.parent;
  }
  return std::string();
}

std::string NodeRows::JoinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (const auto& tag : tags) {
    if (!out.empty()) out += '\n';
    out += tag;
  }
  return out;
}

Node NodeRows::Fresh(const std::string& parent, const std::string& name, NodeKind kind) {
  Node node;
  node.id = NewId();
  node.parent = parent;
  node.name = name;
  node.kind = kind;
  node.etag = NewTag();
  node.created = node.modified = Now();
  return node;
}

// A 16-byte random value gives a 32-character lower-case hex id. Tags take 8 bytes, so they are 16
// characters.
std::string NodeRows::NewId() { return PathCodec::RandomHex(16); }
std::string NodeRows::NewTag() { return PathCodec::RandomHex(8); }
std::string NodeRows::Now() { return PathCodec::FormatTime(PathCodec::NowSeconds()); }

}  // namespace devserver
