// The sync service's discovery and resource endpoints, driven in-process.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "SyncServiceHarness.h"

namespace {

using sync_test::ContentMd5;
using sync_test::Harness;
using sync_test::Reply;

// Accept type that asks for one item's own representation (self link, entityTag, modified) rather
// than a collection listing; tests that need a single item's ETag or times send it.
const char kResource[] = "application/vnd.corvalo.resource+json";

// Drops the first and last character when the tag has at least two characters and starts with a
// double quote, so "\"abc\"" becomes "abc"; any other tag comes back unchanged. This lets a quoted
// ETag header be compared with the unquoted entityTag in a JSON body.
std::string Unquote(std::string tag) {
  if (tag.size() >= 2 && tag.front() == '"') tag = tag.substr(1, tag.size() - 2);
  return tag;
}

TEST(SyncDiscovery, NamesEveryLinkAndLimitClientsRead) {
  Harness server;
  const Reply reply = server.Send("GET", "/api/v1/", {{"Accept", "application/hal+json"}});
  ASSERT_EQ(200, reply.status);
  const auto doc = reply.Json();
  ASSERT_TRUE(doc.IsObject());
  // rfind with start position 0 only matches at the very start, so each check is true only when
  // the href begins with the server's API prefix.
  for (const char* name :
       {"self", "notifications", "journal", "batchDelete", "batchArchive", "resources#root"}) {
    ASSERT_TRUE(doc["_links"].HasMember(name)) << name;
    EXPECT_EQ(0u, std::string(doc["_links"][name]["href"].GetString())
                      .rfind("https://127.0.0.1:8443/api/", 0))
        << name;
  }
  // The engine takes the part of the root link from its last "/" as the
  // server root, so the link must end in "/".
  EXPECT_STREQ("https://127.0.0.1:8443/api/v1/resources/",
               doc["_links"]["resources#root"]["href"].GetString());
  EXPECT_TRUE(doc["version"]["componentName"].IsString());
  EXPECT_TRUE(doc["version"]["qualifier"].IsString());
  EXPECT_EQ(0, doc["version"]["major"].GetInt());
  // Only three deletions fit in one batch; SyncBatch sends four items to go one over this limit.
  EXPECT_EQ(3, doc["config"]["batchDelete"]["maxBatchDelete"].GetInt());
  // 5368709120 is 5 × 1024³ bytes. The value does not fit in 32 bits, so it is read with
  // GetUint64.
  EXPECT_EQ(5368709120ULL, doc["config"]["resources"]["maxUploadSize"].GetUint64());
  // 10485760 is 10 × 1048576 bytes.
  EXPECT_EQ(10485760, doc["config"]["resources"]["multipartUploadThreshold"].GetInt());
}

// With fault injection off, the development control endpoints answer 404 as though they did not
// exist.
TEST(SyncDiscovery, RequiresASignedInUserAndHidesControlResourcesWithoutFaultInjection) {
  Harness server(30, /*faultInjection=*/false);
  // An empty user argument sends the request without a signed-in user, and the server answers 401.
  EXPECT_EQ(401, server.Send("GET", "/api/v1/", {}, "", "").status);
  EXPECT_EQ(404, server.DevChange(R"({"user":"alice","op":"mkdir","path":"A"})").status);
  EXPECT_EQ(404, server.Send("POST", "/_dev/share", {}, "{}", "").status);
}

TEST(SyncCollections, CreateListAndDescribe) {
  Harness server;
  Reply made = server.Mkdir("Root");
  ASSERT_EQ(201, made.status) << made.body;
  // Creating a collection that already exists is refused with 405, not 409, which the next line
  // uses for a missing parent.
  EXPECT_EQ(405, server.Mkdir("Root").status) << "an existing collection";
  EXPECT_EQ(409, server.Mkdir("Missing/Child").status) << "a missing parent";
  // The %20 is decoded on the server: the listing further down reports the name as "Sub Folder".
  ASSERT_EQ(201, server.Mkdir("Root/Sub%20Folder").status);
  ASSERT_EQ(201, server.Put("Root/a.txt", "alpha").status);
  ASSERT_EQ(201, server.Put("Root/b.txt", "beta").status);
  EXPECT_EQ(409, server.Mkdir("Root/a.txt/x").status) << "an asset is no parent";

  const Reply listing =
      server.Send("GET", "/api/v1/resources/Root", {{"Accept", "application/hal+json"}});
  ASSERT_EQ(200, listing.status);
  EXPECT_FALSE(listing.Header("ETag").empty());
  const auto doc = listing.Json();
  // Files and sub-collections come back in separate arrays, so the sub-collection created above
  // does not count toward the two assets.
  ASSERT_EQ(2u, doc["assets"].Size());
  EXPECT_STREQ("a.txt", doc["assets"][0]["name"].GetString());
  EXPECT_TRUE(doc["assets"][0]["id"].IsString());
  ASSERT_EQ(1u, doc["sub_collections"].Size());
  EXPECT_STREQ("Sub Folder", doc["sub_collections"][0]["name"].GetString());

  const Reply folder =
      server.Send("GET", "/api/v1/resources/Root/Sub%20Folder", {{"Accept", kResource}});
  ASSERT_EQ(200, folder.status);
  const auto rep = folder.Json();
  // A collection's self link ends in "/" and keeps its percent-encoding. The asset's self link
  // checked further down has no trailing slash.
  EXPECT_STREQ("https://127.0.0.1:8443/api/v1/resources/Root/Sub%20Folder/",
               rep["_links"]["self"]["href"].GetString());
  EXPECT_TRUE(rep["entityTag"].IsString());
  // Times are what the client's parser takes: "YYYY-MM-DDTHH:MM:SSZ".
  const std::string modified = rep["modified"].GetString();
  // The time "YYYY-MM-DDTHH:MM:SSZ" is 20 characters long. The date takes indices 0–9, so the 'T'
  // sits at index 10 and the 'Z' at index 19.
  ASSERT_EQ(20u, modified.size());
  EXPECT_EQ('T', modified[10]);
  EXPECT_EQ('Z', modified[19]);

  const Reply asset = server.Send("GET", "/api/v1/resources/Root/a.txt", {{"Accept", kResource}});
  ASSERT_EQ(200, asset.status);
  EXPECT_STREQ("https://127.0.0.1:8443/api/v1/resources/Root/a.txt",
               asset.Json()["_links"]["self"]["href"].GetString());

  // HEAD on a collection works like GET without a body. A path that does not exist gives 404.
  EXPECT_EQ(200, server.Send("HEAD", "/api/v1/resources/Root", {{"Accept", "*/*"}}).status);
  EXPECT_EQ(404, server.Send("HEAD", "/api/v1/resources/Nothing", {{"Accept", "*/*"}}).status);
}

// Adding a file to a folder must change the folder listing's ETag, so a client's cached listing
// goes stale.
TEST(SyncCollections, ListingEntityTagChangesWithTheContents) {
  Harness server;
  ASSERT_EQ(201, server.Mkdir("Root").status);
  const std::string before =
      server.Send("GET", "/api/v1/resources/Root", {{"Accept", "application/hal+json"}})
          .Header("ETag");
  ASSERT_EQ(201, server.Put("Root/new.txt", "x").status);
  const std::string after =
      server.Send("GET", "/api/v1/resources/Root", {{"Accept", "application/hal+json"}})
          .Header("ETag");
  EXPECT_NE(before, after);
}

TEST(SyncUploads, PreconditionsDigestAndTimes) {
  Harness server;
  ASSERT_EQ(201, server.Mkdir("Root").status);
  const std::string content = "hello, world\n";
  // syncCreated and syncUpdated set the stored times. The second one has its colons
  // percent-encoded (%3A) to show that query values are decoded. If-None-Match "*" asks the server
  // to create the file only if it does not already exist.
  Reply created = server.Put(
      "Root/f.txt?syncCreated=2026-01-02T03:04:05Z&syncUpdated=2026-01-02T03%3A05%3A06Z", content,
      {{"If-None-Match", "\"*\""},
       {"Content-MD5", ContentMd5(content)},
       {"Content-Type", "text/plain"}});
  ASSERT_EQ(201, created.status) << created.body;
  const std::string tag = created.Header("ETag");
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(ContentMd5(content), created.Header("Content-MD5"));
  const auto rep = created.Json();
  EXPECT_STREQ("2026-01-02T03:04:05Z", rep["created"].GetString());
  EXPECT_STREQ("2026-01-02T03:05:06Z", rep["modified"].GetString())
      << "percent-encoded times are decoded";
  // The header carries the tag in quotes, while the body's entityTag is the bare value.
  EXPECT_EQ(Unquote(tag), rep["entityTag"].GetString());

  // Every case below must be refused, whatever the reason, and must leave the stored content as it
  // was, which the GET after the loop checks.
  struct Case {
    const char* what;
    devserver::HeaderList headers;
    std::string body;
    int status;
  } cases[] = {
      {"a second creation", {{"If-None-Match", "\"*\""}}, "again", 412},
      {"a stale entity tag", {{"If-Match", "\"not-the-tag\""}}, "again", 412},
      {"a digest of other bytes",
       {{"If-Match", tag}, {"Content-MD5", ContentMd5("other")}},
       "again",
       400},
      {"a digest that is not Base64", {{"If-Match", tag}, {"Content-MD5", "%%%%"}}, "again", 400},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.status, server.Put("Root/f.txt", c.body, c.headers).status) << c.what;
  EXPECT_EQ(
      content,
      server.Send("GET", "/api/v1/resources/Root/f.txt", {{"Accept", "application/octet-stream"}})
          .Content())
      << "a refused upload leaves the content alone";
  // If-Match on a file that does not exist fails the precondition (412) rather than creating the
  // file.
  EXPECT_EQ(412, server.Put("Root/absent.txt", "x", {{"If-Match", "\"abc\""}}).status);
  // A missing parent folder gives 409, the same as for Mkdir.
  EXPECT_EQ(409, server.Put("Nowhere/f.txt", "x").status);
  // A sync time that cannot be parsed is rejected with 400 before anything is stored.
  EXPECT_EQ(400, server.Put("Root/g.txt?syncUpdated=yesterday", "x").status);

  // Replacing with the current tag (unquoted or quoted) works and changes the tag.
  Reply replaced =
      server.Put("Root/f.txt", "v2", {{"If-Match", tag}, {"Content-MD5", ContentMd5("v2")}});
  // Replacing an existing file answers 200, not the 201 of a creation.
  ASSERT_EQ(200, replaced.status);
  EXPECT_NE(tag, replaced.Header("ETag"));
  EXPECT_EQ("v2",
            server.Send("GET", "/api/v1/resources/Root/f.txt", {{"Accept", "*/*"}}).Content());
}

TEST(SyncUploads, EmptyFileAndUploadLimit) {
  Harness server;
  // The option is changed before Restart so that the restarted server runs with the 4-byte limit.
  server.Options().maxUploadSize = 4;
  server.Restart();
  ASSERT_EQ(201, server.Mkdir("Root").status);
  // An empty body sent with a non-collection Content-Type stores a zero-length file instead of
  // being treated as a folder creation.
  EXPECT_EQ(201,
            server.Put("Root/empty", "", {{"Content-Type", "application/octet-stream"}}).status)
      << "an empty body that is no collection request is an empty file";
  EXPECT_EQ(201, server.Put("Root/four", "1234").status);
  // The limit is inclusive: 4 bytes equals maxUploadSize and is accepted, while 5 bytes is one
  // over and gets 413.
  EXPECT_EQ(413, server.Put("Root/five", "12345").status);
}

TEST(SyncDownloads, RangesAndIfRange) {
  Harness server;
  ASSERT_EQ(201, server.Mkdir("Root").status);
  const std::string content = "0123456789";
  const std::string tag = server.Put("Root/d.bin", content).Header("ETag");
  const Reply full =
      server.Send("GET", "/api/v1/resources/Root/d.bin", {{"Accept", "application/octet-stream"}});
  ASSERT_EQ(200, full.status);
  EXPECT_EQ(content, full.Content());
  EXPECT_EQ(tag, full.Header("ETag"));
  EXPECT_FALSE(full.Header("Content-Type").empty());

  struct Case {
    std::string range, ifRange;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {"bytes=2-4", "", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", "", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", "", 206, "789", "bytes 7-9/10"},
      {"bytes=5-100", "", 206, "56789", "bytes 5-9/10"},
      {"bytes=10-", "", 416, "", "bytes */10"},
      {"bytes=2-4", tag, 206, "234", "bytes 2-4/10"},
      {"bytes=2-4", "\"old-tag\"", 200, content, ""},
      {"bytes=1-2,4-5", "", 200, content, ""},
  };
  for (const auto& c : cases) {
    devserver::HeaderList headers{{"Accept", "*/*"}, {"Range", c.range}};
    if (!c.ifRange.empty()) headers.emplace_back("If-Range", c.ifRange);
    const Reply reply = server.Send("GET", "/api/v1/resources/Root/d.bin", headers);
    EXPECT_EQ(c.status, reply.status) << c.range << " " << c.ifRange;
    // A 416 answer's body is not checked; only its status and Content-Range are.
    if (c.status != 416) {
      EXPECT_EQ(c.body, reply.Content()) << c.range;
    }
    EXPECT_EQ(c.contentRange, reply.Header("Content-Range")) << c.range;
  }
}

TEST(SyncDelete, IfMatchAndRecursion) {
  Harness server;
  ASSERT_EQ(201, server.Mkdir("Root").status);
  ASSERT_EQ(201, server.Mkdir("Root/Dir").status);
  const std::string fileTag = server.Put("Root/Dir/f", "x").Header("ETag");
  EXPECT_EQ(
      412,
      server.Send("DELETE", "/api/v1/resources/Root/Dir/f", {{"If-Match", "\"stale\""}}).status);
  // An empty quoted tag matches no file, so it is treated like a stale tag and fails with 412.
  EXPECT_EQ(412,
            server.Send("DELETE", "/api/v1/resources/Root/Dir/f", {{"If-Match", "\"\""}}).status);
  EXPECT_EQ(200,
            server.Send("DELETE", "/api/v1/resources/Root/Dir/f", {{"If-Match", fileTag}}).status);
  EXPECT_EQ(404, server.Send("GET", "/api/v1/resources/Root/Dir/f", {{"Accept", "*/*"}}).status);

  ASSERT_EQ(201, server.Put("Root/Dir/g", "x").status);
  const std::string dirTag =
      server.Send("GET", "/api/v1/resources/Root/Dir", {{"Accept", kResource}}).Header("ETag");
  // Deleting a collection with its current tag also removes everything under it, as the 404 for g
  // shows.
  EXPECT_EQ(200, server
                     .Send("DELETE", "/api/v1/resources/Root/Dir",
                           {{"If-Match", dirTag}, {"Content-Type", "application/json"}})
                     .status);
  EXPECT_EQ(404, server.Send("GET", "/api/v1/resources/Root/Dir/g", {{"Accept", "*/*"}}).status);
  // The user's root collection cannot be deleted, even though it has a path.
  EXPECT_EQ(405, server.Send("DELETE", "/api/v1/resources/").status) << "the user's root stays";
  // No content file outlives its asset.
  std::size_t files = 0;
  // This counts the plain files left in the content store's folder. Both f and g were deleted, so
  // none may remain.
  for (const auto& entry : std::filesystem::directory_iterator(server.DataDir() + "/content"))
    if (entry.is_regular_file()) ++files;
  EXPECT_EQ(0u, files);
}

TEST(SyncMove, MovesAndRenamesWithPerItemStatus) {
  Harness server;
  ASSERT_EQ(201, server.Mkdir("Root").status);
  ASSERT_EQ(201, server.Mkdir("Root/A").status);
  ASSERT_EQ(201, server.Mkdir("Root/B").status);
  ASSERT_EQ(201, server.Put("Root/A/f.txt", "f").status);
  ASSERT_EQ(201, server.Put("Root/A/g.txt", "g").status);
  ASSERT_EQ(201, server.Put("Root/B/taken", "t").status);

  // The resource list is posted to the destination folder. sourcePathHref is a path from the
  // user's root, and destinationNameHref is a percent-encoded new name, decoded before it is
  // stored.
  auto move = [&](const std::string& folder, const std::string& items) {
    return server.Send("POST", "/api/v1/resources/" + folder,
                       {{"Content-type", "application/json"}},
                       R"({"action":"move","resources":[)" + items + "]}");
  };
  EXPECT_EQ(
      200,
      move("Root/B", R"({"sourcePathHref":"/Root/A/f.txt","destinationNameHref":"new%20name.txt"})")
          .status);
  EXPECT_EQ(
      "f",
      server.Send("GET", "/api/v1/resources/Root/B/new%20name.txt", {{"Accept", "*/*"}}).Content());
  EXPECT_EQ(404, server.Send("GET", "/api/v1/resources/Root/A/f.txt", {{"Accept", "*/*"}}).status);

  struct Case {
    const char* what;
    std::string folder, item;
    int status;
  } cases[] = {
      {"missing source", "Root/B", R"({"sourcePathHref":"/Root/A/none","destinationNameHref":"x"})",
       404},
      {"name taken", "Root/B",
       R"({"sourcePathHref":"/Root/A/g.txt","destinationNameHref":"taken"})", 409},
      {"name with a slash", "Root/B",
       R"({"sourcePathHref":"/Root/A/g.txt","destinationNameHref":"a%2Fb"})", 400},
      {"into itself", "Root/A", R"({"sourcePathHref":"/Root","destinationNameHref":"R"})", 409},
      {"missing destination", "Root/None",
       R"({"sourcePathHref":"/Root/A/g.txt","destinationNameHref":"x"})", 404},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, move(c.folder, c.item).status) << c.what;

  const Reply mixed =
      move("Root/B", R"({"sourcePathHref":"/Root/A/g.txt","destinationNameHref":"g2"},)"
                     R"({"sourcePathHref":"/Root/A/none","destinationNameHref":"n"})");
  // When the items in one request end differently, the request answers 207, and doc["status"]
  // holds each item's result in the order the items were sent.
  ASSERT_EQ(207, mixed.status);
  const auto doc = mixed.Json();
  EXPECT_EQ(200, doc["status"][0]["status"].GetInt());
  EXPECT_EQ(404, doc["status"][1]["status"].GetInt());
  // Any action other than "move" is rejected with 400, as is a body that is not JSON.
  EXPECT_EQ(
      400,
      server.Send("POST", "/api/v1/resources/Root/B", {}, R"({"action":"copy","resources":[]})")
          .status);
  EXPECT_EQ(400, server.Send("POST", "/api/v1/resources/Root/B", {}, "not json").status);
}

TEST(SyncBatch, DeleteAndArchiveReportPerItemStatus) {
  Harness server;  // maxBatchDelete is 3
  ASSERT_EQ(201, server.Mkdir("Root").status);
  const std::string tagA = Unquote(server.Put("Root/a", "a").Header("ETag"));
  ASSERT_EQ(201, server.Put("Root/b", "b").status);
  ASSERT_EQ(201, server.Put("Root/c", "c").status);

  // An empty entityTag is accepted, and the delete of b goes ahead; only a is given a real tag to
  // match. The request answers 200 only because every item succeeds.
  Reply all = server.Send("POST", "/api/v1/batch/delete", {{"Content-type", "application/json"}},
                          R"({"resources":[{"pathHref":"Root/a","entityTag":")" + tagA +
                              R"("},{"pathHref":"Root/b","entityTag":""}]})");
  EXPECT_EQ(200, all.status) << all.body;
  EXPECT_EQ(404, server.Send("GET", "/api/v1/resources/Root/a", {{"Accept", "*/*"}}).status);

  // The items fail with a stale tag (412), a missing path (404) and an undecodable escape "%zz"
  // (400). Each entry reports the href exactly as it was sent.
  Reply some = server.Send(
      "POST", "/api/v1/batch/delete", {},
      R"({"resources":[{"pathHref":"Root/c","entityTag":"stale"},{"pathHref":"Root/gone","entityTag":""},{"pathHref":"Root/%zz","entityTag":""}]})");
  ASSERT_EQ(207, some.status);
  const auto doc = some.Json();
  ASSERT_EQ(3u, doc["status"].Size());
  EXPECT_STREQ("Root/c", doc["status"][0]["href"].GetString()) << "the href as sent";
  EXPECT_EQ(412, doc["status"][0]["status"].GetInt());
  EXPECT_EQ(404, doc["status"][1]["status"].GetInt());
  EXPECT_EQ(400, doc["status"][2]["status"].GetInt());

  const std::string four =
      R"({"resources":[{"pathHref":"a"},{"pathHref":"b"},{"pathHref":"c"},{"pathHref":"d"}]})";
  // With four items against a maxBatchDelete of 3, the whole request is refused with 400 rather
  // than answered item by item.
  EXPECT_EQ(400, server.Send("POST", "/api/v1/batch/delete", {}, four).status)
      << "over maxBatchDelete";
  // Archive takes the same four items, which are not in the tree, and reports per-item results
  // with 207.
  EXPECT_EQ(207, server.Send("POST", "/api/v1/batch/archive", {}, four).status)
      << "archives are not bound by it";
  // A resources value that is not an array gives 400.
  EXPECT_EQ(400,
            server.Send("POST", "/api/v1/batch/delete", {}, R"({"resources":"Root/c"})").status);

  Reply archived =
      server.Send("POST", "/api/v1/batch/archive", {}, R"({"resources":[{"pathHref":"Root/c"}]})");
  EXPECT_EQ(200, archived.status);
  // An archived item disappears from the tree just as a deleted one does.
  EXPECT_EQ(404, server.Send("GET", "/api/v1/resources/Root/c", {{"Accept", "*/*"}}).status);
}

TEST(SyncPaths, HostilePathsAreRefusedAndNothingLeavesTheDataFolder) {
  Harness server;
  ASSERT_EQ(201, server.Mkdir("Root").status);
  // Each path is one of: a dot segment, a dot segment written in percent-escapes of either letter
  // case, an empty segment, an encoded NUL, a truncated or invalid escape, or an escape that
  // decodes to a slash or backslash.
  const char* hostile[] = {
      "Root/..",
      "Root/../../etc",
      "Root/%2E%2E/x",
      "Root/.",
      "Root//x",
      "Root/a%00b",
      "Root/%zz",
      "Root/%4",
      "Root/a%2Fb",
      "Root/a%5Cb",
      "..",
      "%2e%2E",
      "Root/%2Fetc%2Fpasswd",
  };
  // Each bad path is sent with each of the four methods, and every combination must be refused
  // with 400.
  for (const char* path : hostile)
    for (const char* method : {"GET", "PUT", "DELETE", "POST"})
      EXPECT_EQ(
          400,
          server.Send(method, std::string("/api/v1/resources/") + path, {{"Accept", "*/*"}}, "x")
              .status)
          << method << " " << path;
  // Odd but valid names are looked up as names, never as file-system paths.
  for (const char* name : {"...", "a%20b", "%7E%25", "..%20"})
    EXPECT_EQ(201, server.Put(std::string("Root/") + name, "x").status) << name;
  // After all of the above, the data folder may hold only the content store and files whose names
  // start with "sync.db". Anything else would mean a request wrote outside them.
  std::set<std::string> top;
  for (const auto& entry : std::filesystem::directory_iterator(server.DataDir()))
    top.insert(entry.path().filename());
  for (const auto& name : top)
    EXPECT_TRUE(name == "content" || name.rfind("sync.db", 0) == 0) << name;
}

// Each user's tree is separate. bob cannot see alice's file (404), and he can still create his own
// "Root" (201, not 405).
TEST(SyncUsers, TreesArePerUser) {
  Harness server;
  ASSERT_EQ(201, server.Mkdir("Root", "alice").status);
  ASSERT_EQ(201, server.Put("Root/secret", "s", {}, "alice").status);
  EXPECT_EQ(
      404,
      server.Send("GET", "/api/v1/resources/Root/secret", {{"Accept", "*/*"}}, "", "bob").status);
  EXPECT_EQ(201, server.Mkdir("Root", "bob").status);
}

}  // namespace
