// Discovery, resource and collection operations, uploads and downloads, and
// batches, against a scripted service: the requests sent and how answers are
// read.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <string>

#include "ScriptedServiceClient.h"
#include "TestSupport.h"
#include "mondrix/Unicode.h"
#include "qova/QOVASCSSConfig.h"
#include "support/QOVASharedUtils.h"

namespace {

using namespace qovatest;
using mondrix::utility::UTF16toUTF8String;
using TavroQOVA::QOVAAuthHandle;
using TavroQOVA::QOVABatchJob;
using TavroQOVA::QOVABatchObj;
using TavroQOVA::QOVAError;
using TavroQOVA::QOVAFileObj;
using TavroQOVA::QOVAFileObjList;
using TavroQOVA::QOVAFilePath;
using TavroQOVA::QOVASCSSConfig;
using TavroQOVA::QOVASyncServerInf;

using ServiceOperationsTest = ScriptedClientTest;

// ---- discovery -------------------------------------------------------------

TEST_F(ServiceOperationsTest, DiscoveryIsCachedPerToken) {
  peer.Discovery(
      DiscoveryDocument(R"({"resources":{"maxUploadSize":"1000","multipartUploadThreshold":7},)"
                        R"("batchDelete":{"maxBatchDelete":40}})"));
  QOVASyncServerInf::LinkMap links;
  QOVASCSSConfig config;
  ASSERT_EQ(client.GetSyncInfs(handle, links, config).GetQOVAError(), TavroQOVA::QOVA_OK);
  EXPECT_EQ(links.at("notifications"), "https://svc.example/api/v1/notifications");
  EXPECT_EQ(links.count("curies"), 0u);  // not an object: skipped
  EXPECT_EQ(config.componentName, "sync");
  EXPECT_EQ(config.minor, 3);
  EXPECT_EQ(config.maxUploadSize, 1000u);
  EXPECT_EQ(config.multipartUploadThreshold, 7);
  const SentRequest sent = peer.Requests().at(0);
  EXPECT_EQ(sent.Headers.get("Accept", "", false), "application/hal+json");
  EXPECT_EQ(sent.Headers.get("X-User-Token", "", false), "Bearer " + auth->Token());

  // Same token: from the cache, also for another client.
  ServicePeer otherPeer;
  ScriptedClient other(otherPeer, auth);
  long limit = 0;
  ASSERT_EQ(other.GetBatchDeleteSizeLimit(handle, limit).GetQOVAError(), TavroQOVA::QOVA_OK);
  EXPECT_EQ(limit, 40);
  EXPECT_TRUE(otherPeer.Requests().empty());

  // A new token refreshes.
  auth->Token(auth->Token() + "-renewed");
  std::string url;
  EXPECT_EQ(client.GetSyncResourceURL(handle, "journal", url).GetQOVAError(), TavroQOVA::QOVA_OK);
  EXPECT_EQ(url, "https://svc.example/api/v1/journal");
  EXPECT_EQ(peer.DiscoveryCount(), 2u);
  url = "unchanged";
  EXPECT_EQ(client.GetSyncResourceURL(handle, "nosuchlink", url).GetQOVAError(),
            TavroQOVA::QOVA_ERR_NOT_SUPPORTED);
  EXPECT_EQ(url, "unchanged");
}

TEST_F(ServiceOperationsTest, DiscoveryFailuresLeaveNothingCached) {
  const struct {
    const char* name;
    std::string document;
    TavroQOVA::QOVAErrorType expected;
  } cases[] = {
      {"major version 1", DiscoveryDocument("{}", 1), TavroQOVA::QOVA_ERR_API_VERSION},
      {"no version", R"({"_links":{"journal":{"href":"j"}},"config":{}})",
       TavroQOVA::QOVA_ERR_PARSE},
      {"href not a string",
       R"({"_links":{"journal":{"href":1}},"version":{"componentName":"c","qualifier":"q"},"config":{}})",
       TavroQOVA::QOVA_ERR_PARSE},
  };
  for (const auto& c : cases) {
    auth->Token(std::string("token-") + c.name);
    peer.Discovery(c.document);
    peer.Clear();
    std::string url;
    EXPECT_EQ(client.GetSyncResourceURL(handle, "journal", url).GetQOVAError(), c.expected)
        << c.name;
    EXPECT_EQ(client.GetSyncResourceURL(handle, "journal", url).GetQOVAError(), c.expected)
        << c.name;
    // Each call asked again: a failure is never answered from the cache.
    EXPECT_EQ(peer.DiscoveryCount(), 2u) << c.name;
    EXPECT_TRUE(url.empty()) << c.name;
  }
  // Defaults apply when the document names no limits.
  auth->Token("token-defaults");
  peer.Discovery(DiscoveryDocument());
  QOVASCSSConfig config;
  config.maxUploadSize = 1;
  ASSERT_EQ(client.GetSCSSSConfig(handle, config).GetQOVAError(), TavroQOVA::QOVA_OK);
  EXPECT_EQ(config.maxUploadSize, 5368709120u);
  EXPECT_EQ(config.maxBatchDelete, 25);
}

TEST(DiscoveryCacheTest, UsersRefreshingAtOnceAlwaysGetConsistentAnswers) {
  // Two users alternate tokens on several threads, so refreshes of one
  // user's cache entry overlap the other's reads and refreshes.
  ServicePeer peer;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&peer, &wrong, t] {
      auto auth = boost::make_shared<TestAuth>();
      ScriptedClient client(peer, auth);
      QOVAAuthHandle handle;
      for (int i = 0; i < 50; ++i) {
        auth->Token(i % 2 ? "token-cache-a" : "token-cache-b");
        QOVASyncServerInf::LinkMap links;
        QOVASCSSConfig config;
        if (client.GetSyncInfs(handle, links, config).GetQOVAError() != TavroQOVA::QOVA_OK ||
            links.size() != 6 || config.componentName != "sync")
          ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- resources -------------------------------------------------------------

TEST_F(ServiceOperationsTest, ResourceRequestsCarryTheirHeadersAndEncodedPaths) {
  // The folder "/Root/a b" loses its leading slash and its space becomes %20, giving
  // resources/Root/a%20b/f.txt, and the bare etag "abc" is sent in If-Match wrapped in quotes.
  EXPECT_EQ(
      client.RemoveAsset(handle, "/Root/a b", "f.txt", "abc", nullptr, nullptr).GetQOVAError(),
      TavroQOVA::QOVA_OK);
  // An etag that already carries quotes, "\"q\"", is sent as it is and not quoted a second time.
  EXPECT_EQ(client.RemoveAsset(handle, "Root", "g", "\"q\"", nullptr, nullptr).GetQOVAError(),
            TavroQOVA::QOVA_OK);
  // An empty etag still produces an If-Match header, holding the quoted empty string, and this
  // delete also carries a JSON Content-Type.
  client.RemoveCollection(handle, "Root/old", "", nullptr, nullptr);
  // Joining "Root" with "/new" drops the second leading slash, so the URL ends in Root/new and not
  // Root//new.
  client.MakeCollection(handle, "Root", "/new", nullptr, nullptr);
  // The '#' is percent-encoded as %23, so the URL does not cut the name off at it.
  client.AssetExists(handle, "Root", "x#y");
  // The results of the last three calls are ignored; only the five requests the peer recorded are
  // checked, in the order they were sent.
  const auto calls = peer.Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].Method, "DELETE");
  EXPECT_EQ(calls[0].Url, "https://svc.example/api/v1/resources/Root/a%20b/f.txt");
  EXPECT_EQ(calls[0].Headers.get("If-Match", "", false), "\"abc\"");
  EXPECT_EQ(calls[1].Headers.get("If-Match", "", false), "\"q\"");
  EXPECT_EQ(calls[2].Headers.get("If-Match", "", false), "\"\"");
  EXPECT_EQ(calls[2].Headers.get("Content-Type", "", false), "application/json");
  EXPECT_EQ(calls[3].Method, "PUT");
  EXPECT_EQ(calls[3].Url, "https://svc.example/api/v1/resources/Root/new");
  EXPECT_EQ(calls[3].Headers.get("Content-Type", "", false),
            "application/vnd.corvalo.resource+json");
  EXPECT_EQ(calls[4].Method, "HEAD");
  EXPECT_EQ(calls[4].Url, "https://svc.example/api/v1/resources/Root/x%23y");
  EXPECT_EQ(calls[4].Headers.get("Accept", "", false), "*/*");
}

// Error kinds come from the answer's status: 412 maps to QOVA_ERR_PRECONDITION and 404 maps to
// QOVA_ERR_NOT_FOUND, even when the body is empty.
TEST_F(ServiceOperationsTest, FailuresAreClassifiedFromTheAnswer) {
  peer.OnRequest([](const SentRequest&) { return Answer(412, ""); });
  EXPECT_EQ(client.RemoveAsset(handle, "R", "f", "stale", nullptr, nullptr).GetQOVAError(),
            TavroQOVA::QOVA_ERR_PRECONDITION);
  peer.OnRequest([](const SentRequest&) { return Answer(404, ""); });
  EXPECT_EQ(client.AssetExists(handle, "R", "f").GetQOVAError(), TavroQOVA::QOVA_ERR_NOT_FOUND);
}

TEST_F(ServiceOperationsTest, ListingsAppendAssetsThenCollectionsRecursively) {
  // The top folder R answers with two assets, the non-object "junk" and one sub-collection. Every
  // other URL, such as the recursive request for R/sub, answers with the single asset c.
  peer.OnRequest([](const SentRequest& r) {
    Properties etag;
    if (r.Url == "https://svc.example/api/v1/resources/R") {
      // The header is spelled "etag" here and "ETag" below, and both are read into the listing's
      // etag.
      etag.set("etag", "\"top\"");
      return Answer(
          200,
          R"({"assets":[{"id":"1","name":"a","size":3,"md5":"900150983cd24fb0d6963f7d28e17f72",)"
          R"("entityTag":"t1","modified":"2026-12-14T10:00:00Z"},"junk",{"id":"2","name":"b","size":"x"}],)"
          R"("sub_collections":[{"id":"3","name":"sub"}]})",
          etag);
    }
    etag.set("ETag", "\"inner\"");
    return Answer(200, R"({"assets":[{"id":"4","name":"c"}]})", etag);
  });
  QOVAFileObjList flat;
  std::string etag;
  // The last argument false means only R is fetched. The result holds a, b and sub, and "junk"
  // adds no record.
  ASSERT_EQ(client.ListCollection(handle, "R", flat, etag, false).GetQOVAError(),
            TavroQOVA::QOVA_OK);
  EXPECT_EQ(etag, "\"top\"");
  ASSERT_EQ(flat.size(), 3u);
  // What the listing tells of each asset is kept; a malformed size is not.
  EXPECT_EQ(flat[0].Size, 3);
  // MD5Present is set to 1 because the listing named an md5 for this asset.
  EXPECT_EQ(flat[0].MD5Present, 1);
  EXPECT_EQ(flat[0].MD5, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(flat[0].ETag, "t1");
  EXPECT_EQ(flat[0].Modified, "2026-12-14T10:00:00Z");
  // Asset b gives its size as the string "x", so it stays in the listing with Size 0.
  EXPECT_EQ(flat[1].Size, 0);
  EXPECT_EQ(UTF16toUTF8String(flat[1].Name), "b");
  // Collections are appended after all assets, and ParentPath is set to the folder that was
  // listed.
  EXPECT_EQ(flat[2].Type, QOVAFileObj::FILEOBJ_COLLECTION);
  EXPECT_EQ(UTF16toUTF8String(flat[2].ParentPath), "R");
  EXPECT_EQ(peer.Calls().at(0).Headers.get("Accept", "", false), "application/hal+json");

  QOVAFileObjList deep;
  // The recursive listing also fetches R/sub, so it returns a, b, sub and then c, with sub's
  // contents after its own record.
  ASSERT_EQ(client.ListCollection(handle, "R", deep, etag, true).GetQOVAError(),
            TavroQOVA::QOVA_OK);
  ASSERT_EQ(deep.size(), 4u);
  EXPECT_EQ(UTF16toUTF8String(deep[2].Name), "sub");
  // The sub-collection's record takes the ETag header of its own listing answer. The asset found
  // inside it gets ParentPath R/sub.
  EXPECT_EQ(deep[2].ETag, "\"inner\"");
  EXPECT_EQ(UTF16toUTF8String(deep[3].Name), "c");
  EXPECT_EQ(UTF16toUTF8String(deep[3].ParentPath), "R/sub");

  // An element without a name makes the listing unreadable; earlier records stay.
  peer.OnRequest([](const SentRequest&) {
    return Answer(200, R"({"assets":[{"id":"1","name":"a"},{"id":"2"}]})");
  });
  QOVAFileObjList broken;
  // The second element has no name, so a parse error is returned after the first record was
  // already appended; broken keeps that one record.
  EXPECT_EQ(client.ListCollection(handle, "R", broken, etag, false).GetQOVAError(),
            TavroQOVA::QOVA_ERR_PARSE);
  EXPECT_EQ(broken.size(), 1u);
}

TEST_F(ServiceOperationsTest, AssetInfoReadsTheRepresentation) {
  // The folder answer carries a self link whose href ends in a slash, and its record comes back as
  // a collection. The file answer has no _links object at all.
  peer.OnRequest([](const SentRequest& r) {
    if (r.Url.find("folder") != std::string::npos)
      return Answer(
          200, R"({"entityTag":"e1","modified":"2026-12-13T10:15:30Z",)"
               R"("_links":{"self":{"href":"https://svc.example/api/v1/resources/R/folder/"}}})");
    return Answer(200, R"({"entityTag":"e2","modified":"2026-12-13T10:15:30Z"})");
  });
  QOVAFileObj info;
  ASSERT_EQ(client.AssetInfo(handle, "R", "folder", info).GetQOVAError(), TavroQOVA::QOVA_OK);
  EXPECT_EQ(info.Type, QOVAFileObj::FILEOBJ_COLLECTION);
  EXPECT_EQ(UTF16toUTF8String(info.Name), "folder");
  EXPECT_EQ(UTF16toUTF8String(info.ParentPath), "R");
  EXPECT_EQ(info.ETag, "e1");
  // The modified string is converted into a nonzero ModifiedTime.
  EXPECT_NE(info.ModifiedTime, 0);
  EXPECT_EQ(peer.Calls().at(0).Headers.get("Accept", "", false),
            "application/vnd.corvalo.resource+json");

  QOVAFileObj noLinks;
  // A representation without _links is reported as a parse error.
  EXPECT_EQ(client.AssetInfo(handle, "R", "file", noLinks).GetQOVAError(),
            TavroQOVA::QOVA_ERR_PARSE);
  EXPECT_EQ(noLinks.ETag, "e2");  // what was read before the failure stays
}

TEST_F(ServiceOperationsTest, MovesPostTheMoveBodyToTheDestinationFolder) {
  // The POST goes to the destination folder R/dst. The source becomes R/src/a%20b, and the new
  // name "c/d" has its slash encoded as %2F so that it stays one name.
  ASSERT_EQ(
      client.MoveAsset(handle, "R/src", "a b", "R/dst", "c/d", nullptr, nullptr).GetQOVAError(),
      TavroQOVA::QOVA_OK);
  // The rename is posted to R, the parent of R/old. Only the last part "new" of "/any/new" is used
  // as the destination name.
  ASSERT_EQ(client.RenameCollection(handle, "R/old", "/any/new", nullptr, nullptr).GetQOVAError(),
            TavroQOVA::QOVA_OK);
  // Moving R/x to R/y/z posts to the new parent, R/y.
  ASSERT_EQ(client.MoveCollection(handle, "R/x", "R/y/z", nullptr, nullptr).GetQOVAError(),
            TavroQOVA::QOVA_OK);
  // This call and the next are rejected with QOVA_ERR_INVALID_PARAM, and neither sends anything,
  // since only three calls are recorded.
  EXPECT_EQ(client.RenameCollection(handle, "R/old", "x", nullptr, nullptr).GetQOVAError(),
            TavroQOVA::QOVA_ERR_INVALID_PARAM);
  EXPECT_EQ(client.MoveCollection(handle, "R", "R/y", nullptr, nullptr).GetQOVAError(),
            TavroQOVA::QOVA_ERR_INVALID_PARAM);
  const auto calls = peer.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Method, "POST");
  EXPECT_EQ(calls[0].Url, "https://svc.example/api/v1/resources/R/dst");
  EXPECT_EQ(
      calls[0].Body,
      R"({"action":"move","resources":[{"destinationNameHref":"c%2Fd","sourcePathHref":"R/src/a%20b"}]})");
  EXPECT_EQ(calls[0].Headers.get("Content-type", "", false), "application/json");
  EXPECT_EQ(calls[1].Url, "https://svc.example/api/v1/resources/R");
  EXPECT_EQ(
      calls[1].Body,
      R"({"action":"move","resources":[{"destinationNameHref":"new","sourcePathHref":"R/old"}]})");
  EXPECT_EQ(calls[2].Url, "https://svc.example/api/v1/resources/R/y");
}

// ---- transfers -------------------------------------------------------------

class TransferTest : public ServiceOperationsTest {
 protected:
  // Each test gets its own temporary folder for the files it writes.
  qova_test::TempFolder folder{"qova_transfer"};
  // Writes size bytes of 'x' and returns the path. The stream is a temporary, so it is flushed and
  // closed before the path is returned.
  std::string MakeFile(const std::string& name, size_t size) {
    const std::string path = (folder.Path() / name).string();
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path;
  }
};

TEST_F(TransferTest, UploadSendsPreconditionDigestAndTimes) {
  const std::string path = MakeFile("a.txt", 3);
  peer.OnRequest([](const SentRequest&) { return Answer(201, "{}"); });
  // An empty etag makes this a create-only upload. Both times go in the query string with ':'
  // encoded as %3A.
  const QOVAError result =
      client.UploadAsset(handle, QOVAFilePath(path), "R", "a.txt", "", "2026-01-02T03:04:05Z",
                         "2026-01-02T03:04:06Z", nullptr, nullptr);
  ASSERT_EQ(result.GetQOVAError(), TavroQOVA::QOVA_OK);
  // MD5("xxx") in Base64, also handed back to the caller.
  EXPECT_EQ(result.Header().get("Content-MD5", "", false), "9WGq9u8L8U1CCLtGpMyzrQ==");
  const SentRequest sent = peer.Calls().at(0);
  EXPECT_EQ(sent.Method, "UPLOAD");
  EXPECT_EQ(sent.LocalPath, path);
  EXPECT_EQ(sent.Url,
            "https://svc.example/api/v1/resources/R/a.txt?syncCreated=2026-01-02T03%3A04%3A05Z"
            "&syncUpdated=2026-01-02T03%3A04%3A06Z");
  // "If-None-Match: *" is sent and If-Match is left out, so the upload must not replace an
  // existing asset.
  EXPECT_EQ(sent.Headers.get("If-None-Match", "", false), "\"*\"");
  EXPECT_FALSE(sent.Headers.has("If-Match", true));
  EXPECT_EQ(sent.Headers.get("Content-MD5", "", false), "9WGq9u8L8U1CCLtGpMyzrQ==");
  EXPECT_EQ(sent.Headers.get("Content-Type", "", false), "text/plain");
  EXPECT_EQ(sent.Timeout, 60u);

  // The etag "v1" turns the upload into a conditional replace: If-Match "\"v1\"" is sent instead
  // of If-None-Match. The empty creation time leaves out syncCreated, so only syncUpdated=t
  // remains.
  client.UploadAsset(handle, QOVAFilePath(path), "R", "a.txt", "v1", "", "t", nullptr, nullptr);
  const SentRequest replace = peer.Calls().at(1);
  EXPECT_EQ(replace.Headers.get("If-Match", "", false), "\"v1\"");
  EXPECT_FALSE(replace.Headers.has("If-None-Match", true));
  EXPECT_EQ(replace.Url, "https://svc.example/api/v1/resources/R/a.txt?syncUpdated=t");
}

// A file of more than one digest block is hashed while it is sent: the digest
// goes with the commit instead of every request, and still reaches the caller.
TEST_F(TransferTest, LargeUploadSendsItsDigestWithTheCommit) {
  const std::string path = MakeFile("large.bin", 1048576 + 1);
  std::string expected;
  // The expected digest is computed on its own by the shared utility, so that it can be compared
  // with the digest the upload commits and returns.
  ASSERT_TRUE(TavroQOVA::QOVASharedUtils::GetMD5DigestForFile(TavroQOVA::QOVAFilePath(path),
                                                              expected, true, 4096));
  peer.OnRequest([](const SentRequest&) { return Answer(201, "{}"); });
  const QOVAError result = client.UploadAsset(handle, QOVAFilePath(path), "R", "large.bin", "", "",
                                              "", nullptr, nullptr);
  ASSERT_EQ(result.GetQOVAError(), TavroQOVA::QOVA_OK);
  EXPECT_EQ(result.Header().get("Content-MD5", "", false), expected);
  const SentRequest sent = peer.Calls().at(0);
  // The digest is missing from the request headers and appears only in the headers sent with the
  // commit.
  EXPECT_FALSE(sent.Headers.has("Content-MD5", true));
  EXPECT_EQ(sent.CommitHeaders.get("Content-MD5", "", false), expected);
  EXPECT_EQ(sent.Headers.get("If-None-Match", "", false), "\"*\"");
}

TEST_F(TransferTest, UploadRefusesFilesOverTheLimitAndMissingFiles) {
  // With maxUploadSize 4, a 4-byte file is accepted, so the limit includes its bound; a 5-byte
  // file fails with QOVA_ERR_FILE_TOO_LARGE.
  peer.Discovery(DiscoveryDocument(R"({"resources":{"maxUploadSize":4}})"));
  const std::string atLimit = MakeFile("four", 4);
  const std::string over = MakeFile("five", 5);
  EXPECT_EQ(
      client.UploadAsset(handle, QOVAFilePath(atLimit), "R", "four", "", "", "", nullptr, nullptr)
          .GetQOVAError(),
      TavroQOVA::QOVA_OK);
  EXPECT_EQ(
      client.UploadAsset(handle, QOVAFilePath(over), "R", "five", "", "", "", nullptr, nullptr)
          .GetQOVAError(),
      TavroQOVA::QOVA_ERR_FILE_TOO_LARGE);
  // A file that does not exist fails with QOVA_ERR_INVALID_HANDLE. Only the first upload reached
  // the peer, so both refusals happen before anything is sent.
  EXPECT_EQ(client
                .UploadAsset(handle, QOVAFilePath(folder.Path().string() + "/gone"), "R", "gone",
                             "", "", "", nullptr, nullptr)
                .GetQOVAError(),
            TavroQOVA::QOVA_ERR_INVALID_HANDLE);
  EXPECT_EQ(peer.Calls().size(), 1u);
}

TEST_F(TransferTest, DownloadReportsTheEntityTagWhenThereIsOne) {
  // Only URLs containing "tagged" get an entity tag, spelled "Etag" here.
  peer.OnRequest([](const SentRequest& r) {
    Properties headers;
    if (r.Url.find("tagged") != std::string::npos) headers.set("Etag", "\"v7\"");
    return Answer(200, "", headers);
  });
  const std::string target = folder.Path().string() + "/out";
  std::string etag = "before";
  ASSERT_EQ(client.DownloadAsset(handle, "R", "plain", QOVAFilePath(target), nullptr, nullptr, etag)
                .GetQOVAError(),
            TavroQOVA::QOVA_OK);
  // With no entity tag in the answer, the caller's etag keeps its earlier value "before" and is
  // not cleared.
  EXPECT_EQ(etag, "before");
  ASSERT_EQ(
      client.DownloadAsset(handle, "R", "tagged", QOVAFilePath(target), nullptr, nullptr, etag)
          .GetQOVAError(),
      TavroQOVA::QOVA_OK);
  EXPECT_EQ(etag, "\"v7\"");
  // Downloads ask for application/octet-stream and name the target file as the transfer's local
  // path.
  EXPECT_EQ(peer.Calls().at(0).Headers.get("Accept", "", false), "application/octet-stream");
  EXPECT_EQ(peer.Calls().at(0).LocalPath, target);
}

// ---- batches ---------------------------------------------------------------

QOVABatchJob JobOf(int items) {
  QOVABatchJob job;
  for (int i = 0; i < items; ++i) {
    job.Items.push_back(QOVABatchObj(mondrix::utility::UTF8to16(std::string("R")),
                                     mondrix::utility::UTF8to16("item " + std::to_string(i)),
                                     QOVAFileObj::FILEOBJ_ASSET, "e" + std::to_string(i)));
  }
  return job;
}

TEST_F(ServiceOperationsTest, BatchDeletionLimitIsCheckedBeforeAnythingElse) {
  // The job has 26 items, one more than the 25 accepted below. It is refused even with an empty
  // token, and no request is recorded, so the size is checked before anything is sent.
  QOVABatchJob big = JobOf(26);
  auth->Token("");
  EXPECT_EQ(client.BatchDelete(handle, big).GetQOVAError(), TavroQOVA::QOVA_ERR_BATCH_TOO_LARGE);
  auth->Token("token-batch-limit");
  EXPECT_EQ(client.BatchDelete(handle, big).GetQOVAError(), TavroQOVA::QOVA_ERR_BATCH_TOO_LARGE);
  EXPECT_TRUE(peer.Calls().empty());
  // An archive has no such limit, so the same 26 items are sent to batch/archive.
  EXPECT_EQ(client.BatchArchive(handle, big).GetQOVAError(), TavroQOVA::QOVA_OK);
  QOVABatchJob limit = JobOf(25);
  // Exactly 25 items are accepted, so the limit includes its bound.
  EXPECT_EQ(client.BatchDelete(handle, limit).GetQOVAError(), TavroQOVA::QOVA_OK);
  const auto calls = peer.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Url, "https://svc.example/api/v1/batch/archive");
  EXPECT_EQ(calls[1].Url, "https://svc.example/api/v1/batch/delete");
  QOVABatchJob empty;
  // An empty job is still sent, with an empty resources array.
  client.BatchDelete(handle, empty);
  EXPECT_EQ(peer.Calls().back().Body, R"({"resources":[]})");
}

TEST_F(ServiceOperationsTest, MultiStatusWritesItemStatuses) {
  // Items 0 to 2 plus a copy of item 1 at index 3. All of them are preset to -1, so any item the
  // answer does not reach can be seen.
  QOVABatchJob job = JobOf(3);
  job.Items.push_back(job.Items[1]);  // a duplicate: only the first gets the status
  for (auto& item : job.Items) item.StatusCode(-1);
  // Item 0 gets 412. Item 1 has no status and gets 0. R/other matches no item, item 2 is not
  // mentioned, and the duplicate is skipped because only the first match is written.
  peer.OnRequest([](const SentRequest&) {
    return Answer(207, R"({"status":[{"href":"R/item%200","status":412},)"
                       R"({"href":"R/item%201"},{"href":"R/other","status":500}]})");
  });
  ASSERT_EQ(client.BatchDelete(handle, job).GetQOVAError(), TavroQOVA::QOVA_ERR_MULTI_STATUS);
  EXPECT_EQ(job.Items[0].StatusCode(), 412);
  EXPECT_EQ(job.Items[1].StatusCode(), 0);
  EXPECT_EQ(job.Items[2].StatusCode(), -1);
  EXPECT_EQ(job.Items[3].StatusCode(), -1);
  // Each resource is written with entityTag before pathHref, and the path is encoded, giving
  // R/item%200.
  EXPECT_EQ(
      peer.Calls().at(0).Body.find(R"({"resources":[{"entityTag":"e0","pathHref":"R/item%200"},)"),
      0u);

  // An archive's 207 is not read.
  QOVABatchJob archive = JobOf(1);
  archive.Items[0].StatusCode(-1);
  // A 207 answer to an archive counts as success, and the item statuses are not changed.
  EXPECT_EQ(client.BatchArchive(handle, archive).GetQOVAError(), TavroQOVA::QOVA_OK);
  EXPECT_EQ(archive.Items[0].StatusCode(), -1);

  // An unreadable 207 keeps what was written before the bad element.
  peer.OnRequest([](const SentRequest&) {
    // The status "409" given as a string is still read as a number. The second element has no
    // href, so the call fails with a parse error after item 0 was already written.
    return Answer(207, R"({"status":[{"href":"R/item%200","status":"409"},{"status":1}]})");
  });
  QOVABatchJob partial = JobOf(1);
  EXPECT_EQ(client.BatchDelete(handle, partial).GetQOVAError(), TavroQOVA::QOVA_ERR_PARSE);
  EXPECT_EQ(partial.Items[0].StatusCode(), 409);
}

TEST_F(ServiceOperationsTest, BatchMoveTargetsTheFolderWithoutDoubledSeparators) {
  QOVABatchJob job = JobOf(1);
  job.Items[0].TargetName(mondrix::utility::UTF8to16(std::string("a/b")));
  // "/R/x" gives resources/R/x without a doubled slash. The target name "a/b" is sent as a%2Fb.
  ASSERT_EQ(client.BatchMove(handle, "/R/x", job).GetQOVAError(), TavroQOVA::QOVA_OK);
  const SentRequest sent = peer.Calls().at(0);
  EXPECT_EQ(sent.Url, "https://svc.example/api/v1/resources/R/x");
  EXPECT_EQ(
      sent.Body,
      R"({"action":"move","resources":[{"destinationNameHref":"a%2Fb","sourcePathHref":"R/item%200"}]})");
}

}  // namespace
