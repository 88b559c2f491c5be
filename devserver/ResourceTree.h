#pragma once
// Every user's tree of collections, assets and mounts, kept in the SyncStore,
// and the journal entries each change appends to the journal of every user
// who can see the changed item (its owner, and users into whose trees the
// item's collection is mounted).
//
// Thread safety: each public operation runs in one SyncStore::Transaction
// (the store's mutex), so operations are atomic and serialised. The helpers
// taking a Transaction& run inside the caller's transaction.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "JournalWriter.h"
#include "Node.h"
#include "Preconditions.h"
#include "SyncStore.h"

namespace devserver {

class ContentStore;

struct TreeResult {
  int status = 200;
  std::string message;
  Node node;       // the node addressed
  Node effective;  // for a mount its collection, otherwise the node itself
  Wakes wakes;
};

struct UploadSpec {
  Preconditions conditions;
  std::string contentId;  // content already in the ContentStore
  std::int64_t size = 0;
  std::string md5Hex;
  std::string mime;
  std::string created;  // normalised times, or empty for "now"
  std::string modified;
};

struct BatchItem {
  std::string pathHref;   // as the client sent it
  std::string entityTag;  // empty: no check
  int status = 0;
};

struct MoveItem {
  std::string sourcePathHref;
  std::string destinationNameHref;
  int status = 0;
};

class ResourceTree {
 public:
  ResourceTree(SyncStore& store, const ContentStore& content);

  TreeResult Get(const std::string& user, const std::vector<std::string>& path);
  TreeResult List(const std::string& user, const std::vector<std::string>& path,
                  std::vector<Node>& children);
  // Preconditions of an upload to `path`, without changing anything.
  TreeResult CheckUpload(const std::string& user, const std::vector<std::string>& path,
                         const Preconditions& conditions);
  // Installs spec.contentId as the asset's content (201 new, 200 replaced).
  // On failure the content stays the caller's to remove.
  TreeResult Upload(const std::string& user, const std::vector<std::string>& path,
                    const UploadSpec& spec, const std::string& requestId);
  // 201; 405 when something exists there; 409 when the parent is missing
  // (or with makeParents, creates the missing parents too).
  TreeResult MakeCollection(const std::string& user, const std::vector<std::string>& path,
                            const std::string& requestId, bool makeParents = false);
  TreeResult Delete(const std::string& user, const std::vector<std::string>& path,
                    const Preconditions& conditions, const std::string& requestId);
  // Moves each item into the collection `destination`; per-item status in
  // items[i].status. Returns 0, or the status of a destination that fails.
  int Move(const std::string& user, const std::vector<std::string>& destination,
           std::vector<MoveItem>& items, const std::string& requestId, Wakes& wakes);
  // Deletes each item (archive: the same, see SyncService.h); per-item status.
  void Batch(const std::string& user, std::vector<BatchItem>& items, bool archive,
             const std::string& requestId, Wakes& wakes);
  TreeResult SetTags(const std::string& user, const std::vector<std::string>& path,
                     const std::vector<std::string>& tags, const std::string& requestId);
  // Appends an error entry about `path` to the user's journal.
  Wakes RecordError(const std::string& user, const std::string& path, const std::string& cause,
                    const std::string& message, const std::string& requestId);
  // Mounts owner's collection `source` at `at` in user's tree (parents made).
  TreeResult Share(const std::string& owner, const std::vector<std::string>& source,
                   const std::string& user, const std::vector<std::string>& at,
                   const std::string& requestId);

  // Adds `count` empty assets, with no content file, to the existing
  // collection `path`, named "<prefix><n>" for n = 1, 2, ..., each with its
  // "created" journal entry, in one transaction: a quick way to build large
  // trees for load tests. 409 when `path` is no collection or a name is taken
  // (nothing is added then).
  TreeResult Seed(const std::string& user, const std::vector<std::string>& path,
                  const std::string& prefix, std::int64_t count, const std::string& requestId);

  // Content ids that assets refer to (to clear out content a crash left).
  std::set<std::string> ContentIds();

  // Inside a caller's transaction:
  void EnsureUser(SyncStore::Transaction& tx, const std::string& user);
  // Calls `visit` with each item of the user's tree and its path, a
  // folder's items (by name) before the items below them, depth first. Only
  // the folders still to visit are held, so a folder of a million items
  // costs no more memory than a small one.
  void VisitListing(SyncStore::Transaction& tx, const std::string& user,
                    const std::function<void(const std::string& path, const Node& node)>& visit);
  std::int64_t UsedBytes(SyncStore::Transaction& tx, const std::string& user);

 private:
  struct Resolved {
    bool found = false;
    bool parentFound = false;  // the parent collection exists (for creation)
    bool mountTop = false;     // the path is just a mounted collection's id
    Node parent;               // effective parent collection when parentFound
    Node node;
    Node effective;
  };
  using Visibility = JournalWriter::Visibility;

  Resolved Resolve(SyncStore::Transaction& tx, const std::string& user,
                   const std::vector<std::string>& path);
  int DeleteNode(SyncStore::Transaction& tx, const Node& node, const std::string& requestId,
                 Wakes& wakes, std::vector<std::string>& freedContent);
  int MoveOne(SyncStore::Transaction& tx, const std::string& user, const Node& destination,
              MoveItem& item, const std::string& requestId, Wakes& wakes);

  SyncStore& store_;
  const ContentStore& content_;
  // Each user's quota use with the store's TreeWrites() it was summed at:
  // journal pages report it, and summing a large tree for every page would
  // cost more than the page. Guarded by the store's mutex (callers hold a
  // Transaction).
  struct Usage {
    std::uint64_t treeWrites = 0;
    std::int64_t bytes = 0;
  };
  std::map<std::string, Usage> usage_;
};

}  // namespace devserver
