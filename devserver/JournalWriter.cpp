/*
 * Works out which users see a node and at what path, and appends journal entries for them inside
 * the caller's transaction. VisibleAt climbs parent links to a root to find the owner's path. For
 * every node on that chain, it then looks up mounts targeting it and recurses from each mount node
 * to find the path in the mounting user's tree. Journal and JournalMove turn such user-to-path
 * maps into one entry per user through AppendEntry. AppendEntry takes the user's next_seq and
 * advances it, and each user's sequence is recorded in Wakes.
 */
#include "JournalWriter.h"

#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "JournalEntries.h"
#include "NodeRows.h"

namespace devserver {

JournalWriter::Visibility JournalWriter::VisibleAt(SyncStore::Transaction& tx,
                                                   const std::string& id, int depth) {
  Visibility visible;
  // Recursion through mounts stops past depth 4; deeper levels contribute no users.
  if (depth > 4) return visible;
  std::vector<std::string> chain;  // the node, then its ancestors below the root
  std::vector<std::string> names;  // names[i] is the name of chain[i]
  std::string current = id;
  // The climb is bounded at 100000 steps; if it runs out, no owner path is recorded, though mounts
  // on the chain are still scanned.
  for (int guard = 0; guard < 100000; ++guard) {
    Node node;
    // A node row that cannot be loaded ends the search with nobody seeing the node.
    if (!NodeRows::Load(tx, current, node)) return visible;
    if (node.parent.empty()) {
      auto query = tx.Prepare("SELECT name FROM users WHERE root = ?1");
      query.Bind(1, node.id);
      if (query.Step()) {
        std::string path;
        // names run from the node upward, so they are joined in reverse to build the path from the
        // root.
        for (auto it = names.rbegin(); it != names.rend(); ++it) path = JoinPath(path, *it);
        visible[query.Text(0)] = path;
      }
      break;
    }
    chain.push_back(node.id);
    names.push_back(node.name);
    current = node.parent;
  }
  // Example: node c in b in a gives chain c,b,a and names c,b,a; a mount of b at node m, seen by
  // user u as "x/m", gives u the path "x/m" joined with names[0], "x/m/c".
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
      // The first path found for a user wins, so the owner's own path beats any mount, and a user
      // with several mounts gets one path; a mount node its user cannot see adds nothing.
      if (found == base.end() || visible.count(mount.second)) continue;
      std::string path = found->second;
      for (std::size_t i = level; i-- > 0;) path = JoinPath(path, names[i]);
      visible[mount.second] = path;
    }
  }
  return visible;
}

std::int64_t JournalWriter::AppendEntry(SyncStore::Transaction& tx, const std::string& user,
                                        const std::string& path, const std::string& dest,
                                        const std::string& json) {
  // Throws if the users row is still missing after EnsureUser.
  NodeRows::EnsureUser(tx, user);
  std::int64_t seq = 0;
  {
    auto query = tx.Prepare("SELECT next_seq FROM users WHERE name = ?1");
    query.Bind(1, user);
    if (!query.Step()) throw std::runtime_error("no such user");
    seq = query.Int(0);
  }
  tx.Prepare("INSERT INTO journal(user, seq, path, dest, entry) VALUES(?1, ?2, ?3, ?4, ?5)")
      .Bind(1, user)
      .Bind(2, seq)
      .Bind(3, path)
      .Bind(4, dest)
      .Bind(5, json)
      .Run();
  // Read-then-increment within one transaction, so each user's sequence numbers stay distinct and
  // rising.
  tx.Prepare("UPDATE users SET next_seq = ?2 WHERE name = ?1").Bind(1, user).Bind(2, seq + 1).Run();
  return seq;
}

void JournalWriter::Journal(SyncStore::Transaction& tx, const char* modification, const Node& node,
                            const Visibility& paths, const std::string& requestId, Wakes& wakes) {
  // Every entry of one change shares a single timestamp.
  const std::string when = NodeRows::Now();
  for (const auto& entry : paths)
    wakes[entry.first] =
        AppendEntry(tx, entry.first, entry.second, "",
                    JournalEntryJson(modification, node, entry.second, "", requestId, when));
}

void JournalWriter::JournalMove(SyncStore::Transaction& tx, const Node& node,
                                const Visibility& before, const Visibility& after,
                                const std::string& requestId, Wakes& wakes) {
  const std::string when = NodeRows::Now();
  std::set<std::string> users;
  for (const auto& entry : before) users.insert(entry.first);
  for (const auto& entry : after) users.insert(entry.first);
  for (const auto& user : users) {
    auto b = before.find(user);
    auto a = after.find(user);
    if (b != before.end() && a != after.end()) {
      // A move that leaves a user's path unchanged, e.g. a rename outside that user's view, writes
      // no entry for them.
      if (b->second == a->second) continue;
      wakes[user] =
          AppendEntry(tx, user, b->second, a->second,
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

}  // namespace devserver
