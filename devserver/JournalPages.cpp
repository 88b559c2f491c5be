/*
 * Answers the journal resource. Read parses the raw query and routes to one of three readers: a
 * delta of entries after a sequence number, a new full listing, or one stored page of a listing.
 * All three return the same JSON page shape, built by PageJson, whose self, next and nextJournal
 * links tell the client how to continue. StartListing walks the tree once and stores it as
 * numbered rows of the listings table under a random id. It also caches the quota use in
 * listingUsed_, and ListingPage serves those rows and drops the cache entry at the last page.
 * Delta and StartListing record in users.last_read how far the user has read, which Positions
 * reports back.
 */
#include "JournalPages.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <cstdlib>

#include "JournalEntries.h"
#include "PathCodec.h"
#include "ResourceTree.h"
#include "SyncStore.h"

namespace devserver {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Listings older than one day are deleted whenever a new listing starts.
constexpr std::int64_t kListingLifetimeSeconds = 24 * 3600;

// Accepts only 1 to 18 decimal digits, with no sign or spaces, so strtoll can never overflow a
// 64-bit value; "007" gives 7, "" and "-1" are rejected.
bool ParseSequence(const std::string& text, std::int64_t& value) {
  if (text.empty() || text.size() > 18) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  value = std::strtoll(text.c_str(), nullptr, 10);
  return true;
}

// True when the path is the filter itself or lies inside it: filter "a/b" matches "a/b" and
// "a/b/c" but not "a/bc"; an empty filter matches every path.
bool Below(const std::string& path, const std::string& filter) {
  return filter.empty() || path == filter ||
         (path.size() > filter.size() && path.compare(0, filter.size(), filter) == 0 &&
          path[filter.size()] == '/');
}

// Appended to every continuation link so later pages keep the same filter; an empty filter adds
// nothing.
std::string FilterQuery(const std::string& filter) {
  return filter.empty() ? std::string() : "&pathFilter=" + PathCodec::EncodePath(filter) + "/";
}

struct PageLinks {
  std::string next;         // another page of this read follows
  std::string nextJournal;  // where the next read starts
};

void WriteLink(Writer& w, const char* name, const std::string& href) {
  w.Key(name);
  w.StartObject();
  w.Key("href");
  w.String(href.c_str(), static_cast<rapidjson::SizeType>(href.size()));
  w.EndObject();
}

// `entries` is the text of a JSON array. The small head is written by the
// JSON writer; the entries, often hundreds of KiB, are appended once.
std::string PageJson(bool fullListing, std::int64_t usedBytes, const std::string& selfUrl,
                     const PageLinks& links, const std::string& entries) {
  // Quota total is a fixed 10.0 and used is bytes in GiB, e.g. 536870912 bytes gives 0.5.
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  w.Key("fullListing");
  w.Bool(fullListing);
  w.Key("userJournal");
  w.Bool(true);
  w.Key("quota");
  w.StartObject();
  w.Key("total");
  w.Double(10.0);
  w.Key("used");
  w.Double(static_cast<double>(usedBytes) / 1073741824.0);
  w.EndObject();
  w.Key("_links");
  w.StartObject();
  WriteLink(w, "self", selfUrl);
  if (!links.next.empty()) WriteLink(w, "next", links.next);
  if (!links.nextJournal.empty()) WriteLink(w, "nextJournal", links.nextJournal);
  w.EndObject();
  // The outer object is never ended through the writer, so the buffer holds an open object; the
  // entries array and the closing brace are spliced on by hand to make it whole.
  static const char kEntries[] = ",\"entries\":";
  std::string page;
  page.reserve(buffer.GetSize() + sizeof kEntries + entries.size() + 1);
  page.append(buffer.GetString(), buffer.GetSize()).append(kEntries).append(entries) += '}';
  return page;
}

}  // namespace

// A page size of zero or less becomes 1, so every page holds at least one entry and the paging
// loops always advance.
JournalPages::JournalPages(SyncStore& store, ResourceTree& tree, int pageSize)
    : store_(store), tree_(tree), pageSize_(pageSize > 0 ? pageSize : 1) {}

JournalAnswer JournalPages::Read(const std::string& user, const std::string& query,
                                 const std::string& baseUrl, const std::string& selfUrl) {
  std::string rawFilter, value;
  std::vector<std::string> filter;
  // An absent pathFilter leaves the filter empty (every path); a present but undecodable one is a
  // 400.
  if (PathCodec::RawQueryValue(query, "pathFilter", rawFilter) &&
      !PathCodec::DecodePath(rawFilter, filter))
    return {400, "{\"message\":\"invalid pathFilter\"}"};
  const std::string filterPath = PathCodec::Join(filter);
  // listing wins over since, and since over forcelisting; a listing read also needs a valid page
  // number.
  if (PathCodec::QueryValue(query, "listing", value)) {
    std::string pageText;
    std::int64_t page = 0;
    if (!PathCodec::QueryValue(query, "page", pageText) || !ParseSequence(pageText, page))
      return {400, "{\"message\":\"invalid page\"}"};
    return ListingPage(user, value, page, filterPath, baseUrl, selfUrl);
  }
  if (PathCodec::QueryValue(query, "since", value)) {
    std::int64_t since = 0;
    if (!ParseSequence(value, since)) return {400, "{\"message\":\"invalid position\"}"};
    return Delta(user, since, filterPath, baseUrl, selfUrl);
  }
  // Only forcelisting=1 starts a listing; any other value falls through to a delta from position
  // 0.
  if (PathCodec::QueryValue(query, "forcelisting", value) && value == "1")
    return StartListing(user, filterPath, baseUrl, selfUrl);
  // Without a position the journal reads from its start.
  return Delta(user, 0, filterPath, baseUrl, selfUrl);
}

JournalAnswer JournalPages::Delta(const std::string& user, std::int64_t since,
                                  const std::string& filter, const std::string& baseUrl,
                                  const std::string& selfUrl) {
  // EnsureUser runs first so the users row exists; if it still is not found, latest and floor stay
  // 0.
  SyncStore::Transaction tx(store_);
  tree_.EnsureUser(tx, user);
  std::int64_t latest = 0, floor = 0;
  {
    auto query = tx.Prepare("SELECT next_seq - 1, floor_seq FROM users WHERE name = ?1");
    query.Bind(1, user);
    if (query.Step()) {
      latest = query.Int(0);
      floor = query.Int(1);
    }
  }
  const std::int64_t used = tree_.UsedBytes(tx, user);
  PageLinks links;
  // since equal to floor is still valid, since it asks for entries after the floor; only positions
  // below it or beyond the newest sequence are unknown.
  if (since < floor || since > latest) {
    // The position names entries this journal no longer has (a reset, or
    // another server's data): a page without links makes the client start
    // over with a full listing.
    tx.Commit();
    return {200, PageJson(false, used, selfUrl, links, "[]")};
  }
  std::string entries = "[";
  std::int64_t last = since;
  int count = 0;
  bool more = false;
  {
    // Asks for one row more than a page; that extra row only signals that more follows. Matching
    // dest as well as path makes a move into or out of the filter show up; ?4 is the filter plus
    // "/" for descendants, and an empty filter matches all through ?3 = ''.
    auto query = tx.Prepare(
        "SELECT seq, entry FROM journal WHERE user = ?1 AND seq > ?2 AND (?3 = '' OR path = ?3 OR "
        "substr(path, 1, length(?4)) = ?4 OR dest = ?3 OR substr(dest, 1, length(?4)) = ?4) "
        "ORDER BY seq LIMIT ?5");
    query.Bind(1, user).Bind(2, since).Bind(3, filter).Bind(4, filter + "/");
    query.Bind(5, static_cast<std::int64_t>(pageSize_) + 1);
    while (query.Step()) {
      if (count == pageSize_) {
        more = true;
        break;
      }
      if (count++) entries += ',';
      last = query.Int(0);
      entries += query.Text(1);
    }
  }
  entries += ']';
  const std::string journal = baseUrl + "/api/v1/journal?since=";
  // Example with page size 2 and entries 5, 6, 7 after since=4: 5 and 6 are returned, next is
  // since=6 and last_read becomes 6. Without more, last_read becomes latest even if the filter
  // skipped entries.
  const std::int64_t readUpTo = more ? last : latest;
  if (more)
    links.next = journal + std::to_string(last) + FilterQuery(filter);
  else
    links.nextJournal = journal + std::to_string(latest) + FilterQuery(filter);
  tx.Prepare("UPDATE users SET last_read = ?2 WHERE name = ?1")
      .Bind(1, user)
      .Bind(2, readUpTo)
      .Run();
  tx.Commit();
  return {200, PageJson(false, used, selfUrl, links, entries)};
}

JournalAnswer JournalPages::StartListing(const std::string& user, const std::string& filter,
                                         const std::string& baseUrl, const std::string& selfUrl) {
  // The id is drawn before the transaction opens.
  const std::string id = PathCodec::RandomHex(12);
  {
    SyncStore::Transaction tx(store_);
    const std::int64_t now = PathCodec::NowSeconds();
    tx.Prepare("DELETE FROM listings WHERE made < ?1").Bind(1, now - kListingLifetimeSeconds).Run();
    std::int64_t latest = 0;
    {
      // The walk and this sequence share one transaction, so the last page's nextJournal continues
      // with exactly the changes made after the listing's snapshot.
      auto query = tx.Prepare("SELECT next_seq - 1 FROM users WHERE name = ?1");
      query.Bind(1, user);
      if (query.Step()) latest = query.Int(0);
    }
    // Pages are stored as the walk fills them, so a listing of a million
    // items never holds more than one page; their count is known at the end.
    std::int64_t pages = 0;
    std::string page = "[";
    int inPage = 0;
    // Closes the current page and stores it under the next page number, from 0. pages is written
    // as 0 here and set to the real count further down, in the same transaction.
    auto store = [&] {
      page += ']';
      tx.Prepare(
            "INSERT INTO listings(id, page, user, made, pages, seq, body) VALUES(?1, ?2, ?3, ?4, "
            "0, ?5, ?6)")
          .Bind(1, id)
          .Bind(2, pages++)
          .Bind(3, user)
          .Bind(4, now)
          .Bind(5, latest)
          .Bind(6, page)
          .Run();
      page = "[";
      inPage = 0;
    };
    tree_.VisitListing(tx, user, [&](const std::string& path, const Node& node) {
      if (!Below(path, filter)) return;
      if (inPage) page += ',';
      // Listing items carry an empty modification, dest, request id and time.
      page += JournalEntryJson("", node, path, "", "", "");
      if (++inPage == pageSize_) store();
    });
    // Flushes a partly filled last page; pages == 0 makes an empty listing still store one "[]"
    // page so page 0 exists. With page size 2 and 4 items, pages are stored at items 2 and 4, and
    // no empty third page follows.
    if (inPage || pages == 0) store();
    tx.Prepare("UPDATE listings SET pages = ?2 WHERE id = ?1").Bind(1, id).Bind(2, pages).Run();
    tx.Prepare("UPDATE users SET last_read = ?2 WHERE name = ?1")
        .Bind(1, user)
        .Bind(2, latest)
        .Run();
    const std::int64_t used = tree_.UsedBytes(tx, user);
    tx.Commit();
    std::lock_guard<std::mutex> lock(usedMutex_);
    // Past 1000 cached listings the whole cache is dropped; those listings fall back to summing
    // the tree in ListingPage.
    if (listingUsed_.size() >= 1000) listingUsed_.clear();  // listings abandoned before their end
    listingUsed_[id] = used;
  }  // the transaction holds the store until it goes
  // The first page is read in a new transaction, after this one has committed.
  return ListingPage(user, id, 0, filter, baseUrl, selfUrl);
}

JournalAnswer JournalPages::ListingPage(const std::string& user, const std::string& id,
                                        std::int64_t page, const std::string& filter,
                                        const std::string& baseUrl, const std::string& selfUrl) {
  SyncStore::Transaction tx(store_);
  std::string body;
  std::int64_t pages = 0, seq = 0;
  {
    // Matching on user means a listing id serves only its owner; an unknown, expired or
    // out-of-range page gives 404.
    auto query = tx.Prepare(
        "SELECT body, pages, seq FROM listings WHERE id = ?1 AND page = ?2 AND user = ?3");
    query.Bind(1, id).Bind(2, page).Bind(3, user);
    if (!query.Step()) return {404, "{\"message\":\"no such listing page\"}"};
    body = query.Text(0);
    pages = query.Int(1);
    seq = query.Int(2);
  }
  std::int64_t used = -1;
  {
    std::lock_guard<std::mutex> lock(usedMutex_);
    auto found = listingUsed_.find(id);
    if (found != listingUsed_.end()) {
      used = found->second;
      // The cached use is dropped once the last page is served; a later reread of that page sums
      // the tree again.
      if (page + 1 >= pages) listingUsed_.erase(found);
    }
  }
  if (used < 0) used = tree_.UsedBytes(tx, user);
  tx.Commit();
  PageLinks links;
  // The last page hands over to the journal at the sequence the listing was taken at.
  if (page + 1 < pages)
    links.next = baseUrl + "/api/v1/journal?listing=" + id + "&page=" + std::to_string(page + 1) +
                 FilterQuery(filter);
  else
    links.nextJournal =
        baseUrl + "/api/v1/journal?since=" + std::to_string(seq) + FilterQuery(filter);
  return {200, PageJson(true, used, selfUrl, links, body)};
}

// Setting floor_seq to the newest sequence makes Delta answer any older position with a linkless
// page; a position exactly at that sequence stays valid. next_seq is untouched, so numbering
// continues.
void JournalPages::Reset(const std::string& user) {
  SyncStore::Transaction tx(store_);
  tree_.EnsureUser(tx, user);
  tx.Prepare("DELETE FROM journal WHERE user = ?1").Bind(1, user).Run();
  tx.Prepare("UPDATE users SET floor_seq = next_seq - 1 WHERE name = ?1").Bind(1, user).Run();
  tx.Commit();
}

// With no users row, latest stays 0 and lastRead -1.
void JournalPages::Positions(const std::string& user, std::int64_t& latest,
                             std::int64_t& lastRead) {
  SyncStore::Transaction tx(store_);
  tree_.EnsureUser(tx, user);
  latest = 0;
  lastRead = -1;
  {
    auto query = tx.Prepare("SELECT next_seq - 1, last_read FROM users WHERE name = ?1");
    query.Bind(1, user);
    if (query.Step()) {
      latest = query.Int(0);
      lastRead = query.Int(1);
    }
  }
  tx.Commit();
}

}  // namespace devserver
