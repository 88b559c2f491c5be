// The sync service's journal: full listings, delta pages, entry kinds, path
// filters, mounts, resets and restarts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "SyncServiceHarness.h"

namespace {

using sync_test::Harness;
using sync_test::Reply;

// One parsed journal page; next and nextJournal stay empty when the reply lacks that link, which
// is how callers tell a middle page, the last page and a reply with neither apart.
struct Page {
  int status = 0;
  rapidjson::Document doc;
  std::string next, nextJournal;
};

// Sends a GET as the given user and parses the body; if it is not a JSON object with "_links",
// both links stay empty and only status is meaningful.
Page Read(Harness& server, const std::string& url, const std::string& user = "alice") {
  Page page;
  const Reply reply = server.Send("GET", url, {{"Accept", "application/hal+json"}}, "", user);
  page.status = reply.status;
  page.doc.Parse(reply.body.c_str());
  if (page.doc.IsObject() && page.doc.HasMember("_links")) {
    const auto& links = page.doc["_links"];
    if (links.HasMember("next")) page.next = links["next"]["href"].GetString();
    if (links.HasMember("nextJournal")) page.nextJournal = links["nextJournal"]["href"].GetString();
  }
  return page;
}

// Reads from `position` (or a full listing when empty) to the end, as the
// client does: following "next" and returning the "nextJournal" position.
std::vector<std::string> ReadAll(Harness& server, std::string position, std::string& nextPosition,
                                 std::vector<std::string>* modifications = nullptr,
                                 int* pages = nullptr) {
  // Each entry adds one path, even an empty one, so the result's length equals the entry count
  // over all pages.
  std::vector<std::string> paths;
  // An empty position starts a full listing; otherwise position is a complete journal URL, such as
  // a nextJournal href.
  std::string url = position.empty() ? "/api/v1/journal?forcelisting=1" : position;
  // At most 100 pages are followed before the journal is reported as endless.
  for (int guard = 0; guard < 100; ++guard) {
    Page page = Read(server, url);
    EXPECT_EQ(200, page.status);
    if (pages) ++*pages;
    for (const auto& entry : page.doc["entries"].GetArray()) {
      // Rejected entries carry an "error" object instead of "resource"; both are searched the same
      // way below.
      const auto& resource = entry.HasMember("error") ? entry["error"] : entry["resource"];
      std::string href;
      // Later checks override earlier ones: a collection or mount source, then an asset's content
      // source, then a direct "links" as error entries have; tags are used only when nothing else
      // named the item. For a move this records the source path, not the destination.
      for (const char* kind : {"collection", "mount"})
        if (resource.HasMember(kind)) href = resource[kind]["links"]["source"]["href"].GetString();
      if (resource.HasMember("asset"))
        href = resource["asset"]["content"]["links"]["source"]["href"].GetString();
      if (resource.HasMember("links")) href = resource["links"]["source"]["href"].GetString();
      if (href.empty() && resource.HasMember("tags"))
        href = resource["tags"]["links"]["source"]["href"].GetString();
      paths.push_back(href);
      // modifications stays index-aligned with paths, holding an empty string for entries without
      // a modification.
      if (modifications)
        modifications->push_back(entry.HasMember("modification") ? entry["modification"].GetString()
                                                                 : "");
    }
    // The page without "next" is the last one, and its nextJournal is the position for the next
    // delta read.
    if (page.next.empty()) {
      nextPosition = page.nextJournal;
      return paths;
    }
    url = page.next;
  }
  ADD_FAILURE() << "the journal never ended";
  return paths;
}

TEST(SyncJournal, FullListingPagesEndWithThePositionOfItsStart) {
  // With two items per page, the four items below need two pages, so the first page has a next
  // link but no nextJournal.
  Harness server(30, true, /*pageSize=*/2);
  ASSERT_EQ(201, server.Mkdir("Root").status);
  ASSERT_EQ(201, server.Mkdir("Root/Sub").status);
  ASSERT_EQ(201, server.Put("Root/a", "a").status);
  ASSERT_EQ(201, server.Put("Root/Sub/b%20c", "bc").status);

  // The self link echoes the request with its percent-encoded clientcontext unchanged, at the
  // server's fixed base address.
  Page first = Read(server, "/api/v1/journal?forcelisting=1&clientcontext=device%2F1");
  ASSERT_EQ(200, first.status);
  EXPECT_TRUE(first.doc["fullListing"].GetBool());
  EXPECT_TRUE(first.doc["userJournal"].GetBool());
  EXPECT_TRUE(first.doc["quota"]["total"].IsNumber());
  EXPECT_GT(first.doc["quota"]["used"].GetDouble(), 0.0);
  EXPECT_STREQ("https://127.0.0.1:8443/api/v1/journal?forcelisting=1&clientcontext=device%2F1",
               first.doc["_links"]["self"]["href"].GetString());
  EXPECT_FALSE(first.next.empty());
  EXPECT_TRUE(first.nextJournal.empty());

  // A change after the listing started is not in it, but is after its position.
  ASSERT_EQ(201, server.Put("Root/late", "l").status);
  // Every entry here is a collection or an asset, so each path is read from one of the two.
  std::vector<std::string> paths;
  std::string position;
  for (const auto& entry : first.doc["entries"].GetArray())
    paths.push_back(
        entry["resource"].HasMember("asset")
            ? entry["resource"]["asset"]["content"]["links"]["source"]["href"].GetString()
            : entry["resource"]["collection"]["links"]["source"]["href"].GetString());
  // The listing keeps the tree it started from: Root/late, written after the first page, is absent
  // from the later pages.
  Page page = Read(server, first.next);
  while (true) {
    EXPECT_TRUE(page.doc["fullListing"].GetBool());
    for (const auto& entry : page.doc["entries"].GetArray())
      paths.push_back(
          entry["resource"].HasMember("asset")
              ? entry["resource"]["asset"]["content"]["links"]["source"]["href"].GetString()
              : entry["resource"]["collection"]["links"]["source"]["href"].GetString());
    if (page.next.empty()) break;
    page = Read(server, page.next);
  }
  // Root's items by name come first, "Sub" before "a" because 'S' sorts before 'a', and then
  // Root/Sub's content, depth first.
  EXPECT_EQ((std::vector<std::string>{"Root", "Root/Sub", "Root/a", "Root/Sub/b%20c"}), paths);
  ASSERT_FALSE(page.nextJournal.empty());
  std::string after;
  // The last page's position lies at the listing's start, so the change made mid-listing is the
  // one entry after it.
  EXPECT_EQ(std::vector<std::string>{"Root/late"}, ReadAll(server, page.nextJournal, after));
}

// Listing pages are filled as the tree is walked: every item exactly once,
// in walk order, whether the items fill the last page exactly or not, and an
// account with nothing in it still gets one (empty) page.
TEST(SyncJournal, FullListingPagesHoldEveryItemOnce) {
  // Seeded assets: none (an empty account), or 1 and 2 beside three other
  // items, which leave the last page half full and exactly full.
  for (const int seeded : {-1, 1, 2}) {
    SCOPED_TRACE("seeded " + std::to_string(seeded));
    // A fresh server for each case keeps the three accounts independent.
    Harness server(30, true, /*pageSize=*/2);
    std::vector<std::string> expected;
    if (seeded > 0) {
      ASSERT_EQ(201, server.Mkdir("Root").status);
      ASSERT_EQ(201, server.Mkdir("Root/Sub").status);
      ASSERT_EQ(201, server.Put("Root/Sub/z", "zz").status);
      ASSERT_EQ(200, server
                         .Send("POST", "/_dev/seed", {},
                               R"({"user":"alice","path":"Root/Bulk","count":)" +
                                   std::to_string(seeded) + "}",
                               "")
                         .status);
      // A folder's items by name, then what lies below them, depth first.
      expected = {"Root", "Root/Bulk", "Root/Sub"};
      // For seeded 2 the expected walk is Root, Root/Bulk, Root/Sub, item-1, item-2, Root/Sub/z.
      for (int i = 1; i <= seeded; ++i) expected.push_back("Root/Bulk/item-" + std::to_string(i));
      expected.push_back("Root/Sub/z");
    }
    std::string position;
    int pages = 0;
    const std::vector<std::string> listed = ReadAll(server, "", position, nullptr, &pages);
    EXPECT_EQ(expected, listed);
    // Two items per page, rounded up: 5 items for seeded 1 give (5+1)/2 = 3 pages with the last
    // half full, 6 items for seeded 2 give 3 full pages, and the empty account still gets 1 page.
    EXPECT_EQ(expected.empty() ? 1 : (static_cast<int>(expected.size()) + 1) / 2, pages);
    // Even the listing of an empty account ends with a since-based position.
    EXPECT_NE(std::string::npos, position.find("since=")) << position;
  }
}

// The quota use on journal pages follows every change of the tree, also when
// nothing but the sizes changed between two reads.
TEST(SyncJournal, QuotaUseFollowsChanges) {
  Harness server;
  ASSERT_EQ(201, server.Mkdir("Root").status);
  // Each call reads a delta page from since=0 only for its quota block; the factor scales the
  // reported use so it equals the stored byte count, e.g. 5.0 after the 5-byte "12345".
  auto used = [&] {
    const Page page = Read(server, "/api/v1/journal?since=0");
    return page.doc["quota"]["used"].GetDouble() * 1073741824.0;
  };
  EXPECT_DOUBLE_EQ(0.0, used());
  ASSERT_EQ(201, server.Put("Root/a", "12345").status);
  EXPECT_DOUBLE_EQ(5.0, used());
  // A second read without any change must report the same use.
  EXPECT_DOUBLE_EQ(5.0, used());
  // Overwriting answers 200 and replaces the size, so the use is 7, not 5 + 7.
  ASSERT_EQ(200, server.Put("Root/a", "1234567").status);
  EXPECT_DOUBLE_EQ(7.0, used());
  ASSERT_EQ(201, server.Put("Root/b", "123").status);
  EXPECT_DOUBLE_EQ(10.0, used());
  // Deleting Root/a leaves only Root/b's 3 bytes.
  ASSERT_EQ(200, server.Send("DELETE", "/api/v1/resources/Root/a").status);
  EXPECT_DOUBLE_EQ(3.0, used());
}

TEST(SyncJournal, DeltaPagesFollowNextUntilNextJournal) {
  Harness server(30, true, /*pageSize=*/2);
  std::string position;
  // The full listing of the empty account supplies the starting position for the delta read.
  ReadAll(server, "", position);
  ASSERT_FALSE(position.empty());
  ASSERT_EQ(201, server.Mkdir("Root").status);
  for (const char* name : {"1", "2", "3", "4"})
    ASSERT_EQ(201, server.Put(std::string("Root/") + name, name).status);
  std::vector<std::string> mods;
  int pages = 0;
  std::string next;
  const auto paths = ReadAll(server, position, next, &mods, &pages);
  EXPECT_EQ((std::vector<std::string>{"Root", "Root/1", "Root/2", "Root/3", "Root/4"}), paths);
  // Five entries at two per page take three pages.
  EXPECT_EQ(3, pages);
  EXPECT_EQ(std::vector<std::string>(5, "created"), mods);
  // Reading on from the new position finds nothing new but keeps the position.
  std::string again;
  // A read that is already caught up returns no entries and hands back the same position, so a
  // client can read from it again.
  EXPECT_TRUE(ReadAll(server, next, again).empty());
  EXPECT_EQ(next, again);
  EXPECT_EQ(400, Read(server, "/api/v1/journal?since=abc").status);
  // "%zz" is not a valid percent escape, so the path filter is refused.
  EXPECT_EQ(400, Read(server, "/api/v1/journal?since=1&pathFilter=%zz").status);
}

TEST(SyncJournal, EntryKindsCarryWhatClientsRead) {
  Harness server;
  std::string position;
  ReadAll(server, "", position);
  ASSERT_EQ(201, server.Mkdir("Root").status);
  ASSERT_EQ(201, server.Mkdir("Root/A").status);
  // The request id given at creation is echoed in that creation's journal entry.
  ASSERT_EQ(201, server.Put("Root/A/f", "hello", {{"X-Request-Id", "req-1"}}).status);
  // If-Match "*" allows overwriting the existing asset, which the journal records as "updated".
  ASSERT_EQ(200, server.Put("Root/A/f", "hello again", {{"If-Match", "*"}}).status);
  // The move takes destinationNameHref "g" within Root, so the asset ends at Root/g, as the moved
  // entry below shows.
  ASSERT_EQ(
      200,
      server
          .Send(
              "POST", "/api/v1/resources/Root", {},
              R"({"action":"move","resources":[{"sourcePathHref":"/Root/A/f","destinationNameHref":"g"}]})")
          .status);
  // The tags and the rejection are added through the dev change path, as another device's changes.
  ASSERT_EQ(200,
            server.DevChange(R"({"user":"alice","op":"tag","path":"Root/g","tags":["red","blue"]})")
                .status);
  ASSERT_EQ(
      200,
      server
          .DevChange(
              R"({"user":"alice","op":"error","path":"Root/x","cause":"quota","message":"full"})")
          .status);
  ASSERT_EQ(200, server.Send("DELETE", "/api/v1/resources/Root/A").status);

  // The delta is read as a single page here, so all eight entries are expected on it.
  const Reply reply = server.Send("GET", position, {{"Accept", "application/hal+json"}});
  ASSERT_EQ(200, reply.status);
  const auto doc = reply.Json();
  const auto& e = doc["entries"];
  // Two folders, a creation, an update, a move, tags, a rejection and a deletion: 8 entries in the
  // order they happened.
  ASSERT_EQ(8u, e.Size()) << reply.body;
  std::vector<std::string> mods;
  for (const auto& entry : e.GetArray()) mods.push_back(entry["modification"].GetString());
  EXPECT_EQ((std::vector<std::string>{"created", "created", "created", "updated", "moved",
                                      "updated_tags", "rejected", "deleted"}),
            mods);

  // Index 2 is Root/A/f's creation; its content keeps the first size, 5 bytes of "hello", while
  // index 3 shows 11 for "hello again".
  const auto& created = e[2];
  EXPECT_STREQ("req-1", created["requestId"].GetString());
  EXPECT_TRUE(created["created"].IsString());
  const auto& content = created["resource"]["asset"]["content"];
  EXPECT_STREQ("5d41402abc4b2a76b9719d911017c592", content["md5"].GetString());
  EXPECT_EQ(5, content["size"].GetInt());
  EXPECT_STREQ("Root/A/f", content["links"]["source"]["href"].GetString());
  EXPECT_TRUE(content["etag"].IsString());
  EXPECT_TRUE(content["modified"].IsString());
  EXPECT_EQ(11, e[3]["resource"]["asset"]["content"]["size"].GetInt());

  // A move entry names both ends: source is the old path, destination the new one.
  const auto& moved = e[4]["resource"]["asset"]["content"]["links"];
  EXPECT_STREQ("Root/A/f", moved["source"]["href"].GetString());
  EXPECT_STREQ("Root/g", moved["destination"]["href"].GetString());

  // Tag-only: no collection, mount or asset; the tags name the item.
  const auto& tagged = e[5]["resource"];
  EXPECT_FALSE(tagged.HasMember("asset"));
  EXPECT_STREQ("Root/g", tagged["tags"]["links"]["source"]["href"].GetString());
  ASSERT_EQ(2u, tagged["tags"]["values"].Size());
  EXPECT_STREQ("red", tagged["tags"]["values"][0].GetString());

  const auto& error = e[6]["error"];
  EXPECT_STREQ("quota", error["cause"].GetString());
  EXPECT_STREQ("full", error["message"].GetString());
  EXPECT_STREQ("Root/x", error["links"]["source"]["href"].GetString());
  // A rejection carries only "error", with no "resource" beside it.
  EXPECT_FALSE(e[6].HasMember("resource"));

  // The deletion of a collection is one entry for the collection.
  EXPECT_STREQ("Root/A", e[7]["resource"]["collection"]["links"]["source"]["href"].GetString());
}

TEST(SyncJournal, PathFilterKeepsEntriesAtAndBelowTheFolder) {
  Harness server;
  std::string position;
  ReadAll(server, "", position);
  ASSERT_EQ(201, server.Mkdir("Root").status);
  ASSERT_EQ(201, server.Mkdir("Root/In").status);
  ASSERT_EQ(201, server.Mkdir("Root/Inside").status);
  ASSERT_EQ(201, server.Put("Root/In/a", "a").status);
  ASSERT_EQ(201, server.Put("Root/Inside/b", "b").status);
  ASSERT_EQ(
      200,
      server
          .Send(
              "POST", "/api/v1/resources/Root", {},
              R"({"action":"move","resources":[{"sourcePathHref":"/Root/In/a","destinationNameHref":"out"}]})")
          .status);
  // As the client appends it: encoded, with a closing "/".
  std::string next;
  // position is already a URL with a query, so the filter is appended with "&"; the trailing "/"
  // keeps Root/Inside out although it starts with "Root/In".
  const auto paths = ReadAll(server, position + "&pathFilter=Root/In/", next);
  // Root/In/a appears twice: once for its creation and once for its move out, which ReadAll
  // records by its source path.
  EXPECT_EQ((std::vector<std::string>{"Root/In", "Root/In/a", "Root/In/a"}), paths);
  // The filter is carried into the next position, so later reads from it stay filtered.
  EXPECT_NE(std::string::npos, next.find("pathFilter=Root/In/")) << next;
}

TEST(SyncJournal, ResetAndForeignPositionsLeadToAFullListing) {
  Harness server;
  ASSERT_EQ(201, server.Mkdir("Root").status);
  std::string position;
  ReadAll(server, "", position);
  ASSERT_EQ(201, server.Put("Root/a", "a").status);
  // Deleting the journal's test resource resets the journal, after which earlier positions no
  // longer lead anywhere.
  ASSERT_EQ(200, server.Send("DELETE", "/api/v1/journal/test", {{"Accept", "text/plain"}}).status);
  // A position from before the reset and one the journal never reached both get an empty page with
  // neither next nor nextJournal, which sends the client back to a full listing.
  for (const std::string& url : {position, std::string("/api/v1/journal?since=999999")}) {
    Page page = Read(server, url);
    ASSERT_EQ(200, page.status);
    EXPECT_EQ(0u, page.doc["entries"].Size());
    EXPECT_TRUE(page.next.empty() && page.nextJournal.empty()) << url;
  }
  std::string fresh;
  // The fresh listing shows the current tree, including Root/a written before the reset.
  EXPECT_EQ((std::vector<std::string>{"Root", "Root/a"}), ReadAll(server, "", fresh));
  ASSERT_EQ(201, server.Put("Root/b", "b").status);
  std::string next;
  // Positions from the new listing work as before the reset.
  EXPECT_EQ(std::vector<std::string>{"Root/b"}, ReadAll(server, fresh, next));
}

TEST(SyncJournal, RestartKeepsTreeJournalAndPositions) {
  Harness server;
  ASSERT_EQ(201, server.Mkdir("Root").status);
  ASSERT_EQ(201, server.Put("Root/kept", "kept content").status);
  std::string position;
  ReadAll(server, "", position);
  ASSERT_EQ(201, server.Put("Root/after", "x").status);

  // Content a crash left between storing and committing is cleared out.
  const std::string stray = server.DataDir() + "/content/0123456789abcdef";
  std::ofstream(stray) << "orphan";
  server.Restart();
  EXPECT_FALSE(std::filesystem::exists(stray));
  EXPECT_EQ("kept content",
            server.Send("GET", "/api/v1/resources/Root/kept", {{"Accept", "*/*"}}).Content());
  std::string next;
  // The position taken before the restart still leads to exactly the change made after it.
  EXPECT_EQ(std::vector<std::string>{"Root/after"}, ReadAll(server, position, next));
  ASSERT_EQ(201, server.Put("Root/third", "x").status);
  std::string last;
  // Only the new change follows next, so numbering carried on after the restart instead of reusing
  // earlier positions.
  EXPECT_EQ(std::vector<std::string>{"Root/third"}, ReadAll(server, next, last))
      << "sequence numbers go on";
}

TEST(SyncMounts, SharedCollectionAppearsAsAMountAndIsReachableByItsId) {
  Harness server;
  ASSERT_EQ(201, server.Mkdir("Root", "alice").status);
  ASSERT_EQ(201, server.Mkdir("Projects", "bob").status);
  ASSERT_EQ(201, server.Mkdir("Projects/Team", "bob").status);
  ASSERT_EQ(201, server.Put("Projects/Team/plan.txt", "plan", {}, "bob").status);
  std::string position;
  ReadAll(server, "", position);

  // Root/Team has only two components, so the share is refused.
  EXPECT_EQ(
      400,
      server
          .Send("POST", "/_dev/share", {},
                R"({"owner":"bob","path":"Projects/Team","user":"alice","at":"Root/Team"})", "")
          .status)
      << "a mount lies at least three components deep";
  const Reply shared = server.Send(
      "POST", "/_dev/share", {},
      R"({"owner":"bob","path":"Projects/Team","user":"alice","at":"Root/Shared/Team"})", "");
  ASSERT_EQ(200, shared.status) << shared.body;
  // The id from the share answer is the name under which the mount's content is addressed.
  const std::string id = shared.Json()["id"].GetString();

  const Reply delta = server.Send("GET", position, {{"Accept", "application/hal+json"}});
  const auto doc = delta.Json();
  const auto& entries = doc["entries"];
  // Root/Shared did not exist, so placing the mount creates it, and that creation is journaled
  // first.
  ASSERT_EQ(2u, entries.Size()) << delta.body;  // Root/Shared, then the mount
  const auto& mount = entries[1]["resource"];
  EXPECT_STREQ("created", entries[1]["modification"].GetString());
  EXPECT_EQ(id, mount["id"].GetString());
  EXPECT_STREQ("Root/Shared/Team", mount["mount"]["links"]["source"]["href"].GetString());

  // The client rewrites paths inside the mount to "<id>/...".
  EXPECT_EQ(
      "plan",
      server.Send("GET", "/api/v1/resources/" + id + "/plan.txt", {{"Accept", "*/*"}}).Content());
  EXPECT_EQ(
      200,
      server.Send("GET", "/api/v1/resources/Root/Shared/Team", {{"Accept", "application/hal+json"}})
          .status);
  // carol has no share, so the id path is not found for her.
  EXPECT_EQ(
      404,
      server.Send("GET", "/api/v1/resources/" + id + "/plan.txt", {{"Accept", "*/*"}}, "", "carol")
          .status);

  // A change by alice inside the mount reaches both journals with each one's path.
  std::string bobPosition;
  {
    // Bob reads his own full listing to its end, so his position lies before the change below.
    Page p = Read(server, "/api/v1/journal?forcelisting=1", "bob");
    while (!p.next.empty()) p = Read(server, p.next, "bob");
    bobPosition = p.nextJournal;
  }
  std::string alicePosition;
  // Alice's position moves past the mount entries, so the next delta holds only the new file.
  ReadAll(server, position, alicePosition);
  // Written by alice through the id path.
  ASSERT_EQ(201, server.Put(id + "/notes.txt", "n").status);
  std::string next;
  // Alice sees the file under her mount path, and bob, below, under the shared folder's own path.
  EXPECT_EQ(std::vector<std::string>{"Root/Shared/Team/notes.txt"},
            ReadAll(server, alicePosition, next));
  const Reply bobDelta =
      server.Send("GET", bobPosition, {{"Accept", "application/hal+json"}}, "", "bob");
  // Bob's delta is read as one page, and only its first entry is checked.
  EXPECT_STREQ(
      "Projects/Team/notes.txt",
      bobDelta.Json()["entries"][0]["resource"]["asset"]["content"]["links"]["source"]["href"]
          .GetString());

  // Alice's full listing shows the mount and what it holds.
  std::string ignored;
  const auto listing = ReadAll(server, "", ignored);
  // Inside the mount, items come by name: notes.txt before plan.txt.
  EXPECT_EQ((std::vector<std::string>{"Root", "Root/Shared", "Root/Shared/Team",
                                      "Root/Shared/Team/notes.txt", "Root/Shared/Team/plan.txt"}),
            listing);

  // Deleting the mount removes it from alice's tree only.
  ASSERT_EQ(200, server.Send("DELETE", "/api/v1/resources/Root/Shared/Team").status);
  // Bob's file survives the deletion of alice's mount.
  EXPECT_EQ(
      200,
      server.Send("GET", "/api/v1/resources/Projects/Team/plan.txt", {{"Accept", "*/*"}}, "", "bob")
          .status);
  // After the deletion the id no longer resolves for alice.
  EXPECT_EQ(
      404, server.Send("GET", "/api/v1/resources/" + id + "/plan.txt", {{"Accept", "*/*"}}).status);
}

TEST(SyncJournal, ConcurrentChangesEachGetOneEntry) {
  // Seven entries per page spread the 60 changes below over several pages.
  Harness server(30, true, /*pageSize=*/7);
  ASSERT_EQ(201, server.Mkdir("Root").status);
  std::string position;
  ReadAll(server, "", position);
  std::vector<std::thread> threads;
  // Four threads of 15 uploads each, named by thread and index so each path is unique, all
  // expected to answer 201.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&server, t] {
      for (int i = 0; i < 15; ++i)
        EXPECT_EQ(201,
                  server.Put("Root/t" + std::to_string(t) + "-" + std::to_string(i), "x").status);
    });
  for (auto& thread : threads) thread.join();
  std::string next;
  const auto paths = ReadAll(server, position, next);
  // 60 entries and 60 distinct paths mean no change was lost or journaled twice.
  EXPECT_EQ(60u, paths.size());
  EXPECT_EQ(60u, std::set<std::string>(paths.begin(), paths.end()).size());
}

TEST(SyncDevChange, ChangesAsAnotherDevice) {
  Harness server;
  // Cases run in order against one account, so later cases depend on earlier ones: the second
  // create of Root/A/f gets 412, updating the missing Root/A/none gets 412, deleting Root/A/B/g a
  // second time gets 404, and an unknown op, a ".." path, a missing user or a non-object body get
  // 400.
  struct Case {
    std::string json;
    int status;
  } cases[] = {
      {R"({"user":"alice","op":"mkdir","path":"Root/A/B"})", 200},
      {R"({"user":"alice","op":"create","path":"Root/A/f","content":"x"})", 200},
      {R"({"user":"alice","op":"create","path":"Root/A/f","content":"x"})", 412},
      {R"({"user":"alice","op":"update","path":"Root/A/f","content":"yy"})", 200},
      {R"({"user":"alice","op":"update","path":"Root/A/none","content":"yy"})", 412},
      {R"({"user":"alice","op":"move","path":"Root/A/f","to":"Root/A/B/g"})", 200},
      {R"({"user":"alice","op":"delete","path":"Root/A/B/g"})", 200},
      {R"({"user":"alice","op":"delete","path":"Root/A/B/g"})", 404},
      {R"({"user":"alice","op":"explode","path":"Root"})", 400},
      {R"({"user":"alice","op":"mkdir","path":"Root/../x"})", 400},
      {R"({"op":"mkdir","path":"Root"})", 400},
      {R"(["not an object"])", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, server.DevChange(c.json).status) << c.json;
  // Root/A/B, made by the first case, is untouched by the move and deletions of f.
  EXPECT_EQ(200,
            server.Send("GET", "/api/v1/resources/Root/A/B", {{"Accept", "application/hal+json"}})
                .status);
}

TEST(SyncDevSeed, AddsManyAssetsAtOnceOrNone) {
  // Four entries per page, so the seven entries below span two pages.
  Harness server(30, true, /*pageSize=*/4);
  std::string start;
  ReadAll(server, "", start);
  auto seed = [&](const std::string& json) {
    return server.Send("POST", "/_dev/seed", {}, json, "").status;
  };
  // Seeding also creates the missing Root and Root/Bulk, which are journaled before the items.
  ASSERT_EQ(200, seed(R"({"user":"alice","path":"Root/Bulk","count":5})"));
  std::string next;
  std::vector<std::string> modifications;
  EXPECT_EQ((std::vector<std::string>{"Root", "Root/Bulk", "Root/Bulk/item-1", "Root/Bulk/item-2",
                                      "Root/Bulk/item-3", "Root/Bulk/item-4", "Root/Bulk/item-5"}),
            ReadAll(server, start, next, &modifications));
  EXPECT_EQ(std::vector<std::string>(7, "created"), modifications);
  EXPECT_EQ(200, server.Send("GET", "/api/v1/resources/Root/Bulk/item-5").status);

  // A taken name rolls the whole seed back; bad requests change nothing.
  EXPECT_EQ(409, seed(R"({"user":"alice","path":"Root/Bulk","count":6})"));
  EXPECT_EQ(400, seed(R"({"user":"alice","path":"Root/Bulk","count":0})"));
  EXPECT_EQ(400, seed(R"({"user":"alice","path":"Root/Bulk","count":2,"prefix":"../x"})"));
  EXPECT_EQ(404, server.Send("GET", "/api/v1/resources/Root/Bulk/item-6").status);
  std::string after;
  // Neither the failed nor the refused seeds added journal entries.
  EXPECT_TRUE(ReadAll(server, next, after).empty());
  // A new prefix avoids the taken names; the full listing then holds 7 + 2 = 9 items.
  ASSERT_EQ(200, seed(R"({"user":"alice","path":"Root/Bulk","count":2,"prefix":"more-"})"));
  EXPECT_EQ(9u, ReadAll(server, "", after).size());
}

}  // namespace
