#pragma once
// The SQL side of the resource tree: nodes and users as rows of the
// SyncStore. Every function runs inside the caller's transaction.
//
// Thread safety: none of its own; the transaction holds the store's mutex.

#include <string>
#include <vector>

#include "Node.h"
#include "SyncStore.h"

namespace devserver {

class NodeRows {
 public:
  // "SELECT <every node column> FROM nodes ", for a WHERE clause to follow;
  // Read takes a row of it.
  static const char kSelect[];
  static void Read(const SyncStore::Statement& row, Node& node);

  static bool Load(SyncStore::Transaction& tx, const std::string& id, Node& node);
  static bool Child(SyncStore::Transaction& tx, const std::string& parent, const std::string& name,
                    Node& node);
  static void Insert(SyncStore::Transaction& tx, const Node& node);
  static void Touch(SyncStore::Transaction& tx, const std::string& id);  // new entity tag
  // Creates the user with an empty root collection unless it exists.
  static void EnsureUser(SyncStore::Transaction& tx, const std::string& user);
  // The user whose tree holds node `id`; "" when none does.
  static std::string RootUser(SyncStore::Transaction& tx, const std::string& id);

  // The tags column: tags joined by newlines.
  static std::string JoinTags(const std::vector<std::string>& tags);

  // A node not stored yet: a fresh id and tag, created and modified now.
  static Node Fresh(const std::string& parent, const std::string& name, NodeKind kind);
  static std::string NewId();
  static std::string NewTag();
  static std::string Now();  // the service's time text
};

}  // namespace devserver
