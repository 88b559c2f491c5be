#pragma once
// Reading the journals: delta pages after a position, full listings cut into
// stored pages, the reset test hook, and the per-user bookkeeping long polls
// need (newest sequence, how far the user last read).
//
// Positions are URLs "<base>/api/v1/journal?since=N"; N is a journal sequence
// number, so positions survive restarts. A full listing is stored as pages
// in the SyncStore and read through "...journal?listing=ID&page=K".
// Thread safety: every call is one SyncStore transaction.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace devserver {

class ResourceTree;
class SyncStore;

struct JournalAnswer {
  int status = 200;
  std::string body;
};

class JournalPages {
 public:
  JournalPages(SyncStore& store, ResourceTree& tree, int pageSize);

  // The journal resource with its raw query: since=N, forcelisting=1 or
  // listing=ID&page=K, each with an optional pathFilter.
  JournalAnswer Read(const std::string& user, const std::string& query, const std::string& baseUrl,
                     const std::string& selfUrl);
  // Drops every entry of the user's journal; sequence numbers keep counting,
  // and positions from before the reset lead to a new full listing.
  void Reset(const std::string& user);
  // The newest sequence number of the user's journal (0 when empty) and the
  // sequence the user last read up to (-1 when never).
  void Positions(const std::string& user, std::int64_t& latest, std::int64_t& lastRead);

 private:
  JournalAnswer Delta(const std::string& user, std::int64_t since, const std::string& filter,
                      const std::string& baseUrl, const std::string& selfUrl);
  JournalAnswer StartListing(const std::string& user, const std::string& filter,
                             const std::string& baseUrl, const std::string& selfUrl);
  JournalAnswer ListingPage(const std::string& user, const std::string& id, std::int64_t page,
                            const std::string& filter, const std::string& baseUrl,
                            const std::string& selfUrl);

  SyncStore& store_;
  ResourceTree& tree_;
  int pageSize_;
  // The quota use of each running listing, taken when it started: summing a
  // large tree for every page would cost more than the page. A listing not
  // found here (after a restart) sums the tree again.
  std::mutex usedMutex_;  // guards listingUsed_
  std::map<std::string, std::int64_t> listingUsed_;
};

}  // namespace devserver
