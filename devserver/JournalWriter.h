#pragma once
// Journal writes of the resource tree: who sees an item (its owner and the
// users into whose trees a collection above it is mounted, with the path each
// sees) and the entries a change appends to each of their journals. Every
// function runs inside the caller's transaction.
//
// Thread safety: none of its own; the transaction holds the store's mutex.

#include <cstdint>
#include <map>
#include <string>

#include "Node.h"
#include "SyncStore.h"

namespace devserver {

// Highest journal sequence an operation wrote, per user (to wake long polls).
using Wakes = std::map<std::string, std::int64_t>;

class JournalWriter {
 public:
  using Visibility = std::map<std::string, std::string>;  // user -> path

  static Visibility VisibleAt(SyncStore::Transaction& tx, const std::string& id, int depth = 0);
  // Appends one entry to the user's journal; returns its sequence number.
  static std::int64_t AppendEntry(SyncStore::Transaction& tx, const std::string& user,
                                  const std::string& path, const std::string& dest,
                                  const std::string& json);
  // One `modification` entry per user who sees the node.
  static void Journal(SyncStore::Transaction& tx, const char* modification, const Node& node,
                      const Visibility& paths, const std::string& requestId, Wakes& wakes);
  // "moved" where a user sees it before and after, "deleted" or "created"
  // where only one of them.
  static void JournalMove(SyncStore::Transaction& tx, const Node& node, const Visibility& before,
                          const Visibility& after, const std::string& requestId, Wakes& wakes);
};

}  // namespace devserver
