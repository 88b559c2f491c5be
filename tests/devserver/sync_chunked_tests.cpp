// The chunked-upload protocol of the sync service: session, parts, commit.
#include <gtest/gtest.h>

#include <time.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "SyncServiceHarness.h"

namespace {

using sync_test::ContentMd5;
using sync_test::Harness;
using sync_test::Reply;

// Drives the sync service's chunked upload through a test harness: begin a session with a length,
// send ranged parts inline or as body files, ask for status, and commit with an optional digest.
// The tests cover large uploads in several parts, refused ranges, preconditions checked at begin
// and again at commit, per-user ownership, merged status ranges, parts sent from several threads,
// replaced ranges, session expiry and a per-user cap. ChunkedUpload wraps each step in a helper
// that adds the session headers. FilesIn counts the entries in content/tmp to check that part
// files go away with their session, and settings changed through Options take effect on Restart.
std::size_t FilesIn(const std::string& folder) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++count;
  }
  return count;
}

// Fills a buffer from a generator seeded with seed, so each seed gives the same bytes on every
// run; tests use different seeds for data that must differ.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(generator());
  return data;
}

class ChunkedUpload : public ::testing::Test {
 protected:
  // Every test uploads into Root, which is created first.
  void SetUp() override { ASSERT_EQ(201, server_.Mkdir("Root").status); }

  // The session headers are appended after any extra ones. expected lets a test assert a refusal,
  // and those callers ignore the returned Location.
  std::string Begin(const std::string& path, std::uint64_t length, devserver::HeaderList extra = {},
                    int expected = 202) {
    extra.emplace_back("X-Upload-Session", "begin");
    extra.emplace_back("X-Upload-Length", std::to_string(length));
    const Reply reply = server_.Send("POST", "/api/v1/resources/" + path, extra);
    EXPECT_EQ(expected, reply.status) << reply.body;
    return reply.Header("Location");
  }
  // Sends bytes [first, first + size) of `data`; large parts go as a body
  // file, as the HTTP layer hands them over.
  Reply Part(const std::string& session, const std::string& data, std::uint64_t first,
             std::uint64_t size, bool asFile, const std::string& user = "alice") {
    // Content-Range includes its last byte and carries the whole data length: first 10 with size
    // 10 of 100 bytes gives bytes 10-19/100.
    auto request = Harness::Request("PUT", session,
                                    {{"Content-Range", "bytes " + std::to_string(first) + "-" +
                                                           std::to_string(first + size - 1) + "/" +
                                                           std::to_string(data.size())}},
                                    "", user);
    // Body files are named after the part's first byte, so threads sending different parts never
    // share a file; bodySize is set either way.
    if (asFile) {
      request.bodyFile = server_.DataDir() + "/part-" + std::to_string(first);
      std::ofstream(request.bodyFile, std::ios::binary)
          .write(data.data() + first, static_cast<std::streamsize>(size));
      request.bodySize = size;
    } else {
      request.body = data.substr(first, size);
      request.bodySize = size;
    }
    return server_.Send(std::move(request));
  }
  // Asks with the status word as the given user instead of sending a part.
  Reply Status(const std::string& session, const std::string& user = "alice") {
    return server_.Send("GET", session, {{"X-Upload-Session", "status"}}, "", user);
  }
  // Appends the commit word to the caller's preconditions and digest; an empty list commits
  // without a digest.
  Reply Commit(const std::string& session, devserver::HeaderList headers) {
    headers.emplace_back("X-Upload-Session", "commit");
    return server_.Send("POST", session, headers);
  }

  Harness server_;
};

TEST_F(ChunkedUpload, TwentyFiveMebibytesInThreeParts) {
  // 10 MiB parts over 25 MiB make two full parts and a last part of 5 MiB.
  const std::size_t part = 10 << 20;
  const std::string data = RandomBytes(25 << 20, 7);
  // The query sets the asset's modified time, which the commit reply echoes; the Content-Type
  // given here is what the download later reports.
  const std::string session =
      Begin("Root/big.bin?syncUpdated=2026-03-04T05:06:07Z", data.size(),
            {{"If-None-Match", "\"*\""}, {"Content-Type", "application/x-big"}});
  // Location is absolute, on the harness's fixed host and port, under the uploads path.
  ASSERT_EQ(0u, session.rfind("https://127.0.0.1:8443/api/v1/uploads/", 0)) << session;
  EXPECT_EQ(204, Part(session, data, 0, part, true).status);
  EXPECT_EQ(204, Part(session, data, part, part, false).status);
  EXPECT_EQ(204, Part(session, data, part, part, false).status)
      << "a part sent again after a lost answer";
  // The last part is data.size() - 2 * part = 5 MiB, sent as a body file.
  EXPECT_EQ(204, Part(session, data, 2 * part, data.size() - 2 * part, true).status);
  const Reply done =
      Commit(session, {{"If-None-Match", "\"*\""}, {"Content-MD5", ContentMd5(data)}});
  ASSERT_EQ(201, done.status) << done.body;
  EXPECT_FALSE(done.Header("ETag").empty());
  EXPECT_STREQ("2026-03-04T05:06:07Z", done.Json()["modified"].GetString());

  const Reply download = server_.Send("GET", "/api/v1/resources/Root/big.bin",
                                      {{"Accept", "application/octet-stream"}});
  ASSERT_EQ(200, download.status);
  EXPECT_EQ("application/x-big", download.Header("Content-Type"));
  EXPECT_EQ(data.size(), download.fileLength);
  EXPECT_TRUE(download.Content() == data);
  EXPECT_EQ(404, Part(session, data, 0, 1, false).status) << "a committed session is gone";
}

TEST_F(ChunkedUpload, PartsOutsideTheUploadAreRefusedAndAnIncompleteCommitKeepsTheSession) {
  const std::string data = RandomBytes(100, 3);
  const std::string session = Begin("Root/f", data.size());
  ASSERT_EQ(204, Part(session, data, 60, 40, false).status) << "the last part first";

  auto raw = [&](const std::string& range, const std::string& body) {
    return server_.Send("PUT", session, {{"Content-Range", range}}, body).status;
  };
  // The Content-Range total must equal the session length, 120 against 100 here, or the answer is
  // 416.
  EXPECT_EQ(416, raw("bytes 40-119/120", std::string(80, 'x'))) << "another total length";
  // Range 90-109 ends past byte 99 and also gets 416. The malformed cases below get 400 instead: a
  // short body, a missing unit word, a reversed range and a missing header.
  EXPECT_EQ(416, raw("bytes 90-109/100", std::string(20, 'x'))) << "past the length";
  EXPECT_EQ(400, raw("bytes 40-49/100", "short")) << "body smaller than the range";
  EXPECT_EQ(400, raw("40-49/100", std::string(10, 'x')));
  EXPECT_EQ(400, raw("bytes 49-40/100", std::string(10, 'x')));
  EXPECT_EQ(400, server_.Send("PUT", session, {}, "x").status) << "no Content-Range";

  // Only 60-99 has arrived, so the commit is refused with 409 and reports the received ranges, and
  // the session stays open.
  const Reply incomplete = Commit(session, {{"Content-MD5", ContentMd5(data)}});
  EXPECT_EQ(409, incomplete.status) << incomplete.body;
  EXPECT_EQ("60-99", incomplete.Header("X-Upload-Received"));
  ASSERT_EQ(204, Part(session, data, 0, 60, false).status) << "the session survived the refusals";
  EXPECT_EQ(201, Commit(session, {{"Content-MD5", ContentMd5(data)}}).status);
}

TEST_F(ChunkedUpload, SessionChecksPreconditionsAndBelongsToItsUser) {
  ASSERT_EQ(201, server_.Put("Root/exists", "old").status);
  // At begin, If-None-Match "*" on an existing asset and an If-Match that no longer matches both
  // give 412; a missing parent folder gives 409.
  Begin("Root/exists", 10, {{"If-None-Match", "\"*\""}}, 412);
  Begin("Root/exists", 10, {{"If-Match", "\"stale\""}}, 412);
  Begin("Missing/f", 10, {}, 409);
  Begin("Root/f", 10, {}, 202);
  const Reply noLength =
      server_.Send("POST", "/api/v1/resources/Root/f", {{"X-Upload-Session", "begin"}});
  EXPECT_EQ(400, noLength.status);
  // Options only take effect after Restart. With a 50-byte limit, a length of 51 bytes is refused
  // with 413 before any part is sent.
  server_.Options().maxUploadSize = 50;
  server_.Restart();
  Begin("Root/f", 51, {}, 413);

  const std::string data = "0123456789";
  const std::string session = Begin("Root/mine", data.size());
  // Another user's part and commit both get 404, and the owner can still send afterwards.
  EXPECT_EQ(404, Part(session, data, 0, data.size(), false, "mallory").status);
  EXPECT_EQ(404,
            server_.Send("POST", session, {{"X-Upload-Session", "commit"}}, "", "mallory").status);
  EXPECT_EQ(204, Part(session, data, 0, data.size(), false).status);
}

TEST_F(ChunkedUpload, CommitChecksDigestAndPreconditionsAgain) {
  const std::string data = "some content";
  std::string session = Begin("Root/f", data.size(), {{"If-None-Match", "\"*\""}});
  ASSERT_EQ(204, Part(session, data, 0, data.size(), false).status);
  // A digest that does not match the received bytes makes the commit fail with 400 and creates no
  // asset.
  EXPECT_EQ(400, Commit(session, {{"Content-MD5", ContentMd5("other")}}).status);
  EXPECT_EQ(404, server_.Send("GET", "/api/v1/resources/Root/f", {{"Accept", "*/*"}}).status);

  // Another device creates the asset between session and commit.
  session = Begin("Root/f", data.size(), {{"If-None-Match", "\"*\""}});
  ASSERT_EQ(204, Part(session, data, 0, data.size(), false).status);
  // A create by another device, made through DevChange, lands between begin and commit. The
  // precondition is checked again at commit and fails with 412, and their content is kept.
  ASSERT_EQ(
      200, server_.DevChange(R"({"user":"alice","op":"create","path":"Root/f","content":"theirs"})")
               .status);
  EXPECT_EQ(
      412, Commit(session, {{"If-None-Match", "\"*\""}, {"Content-MD5", ContentMd5(data)}}).status);
  EXPECT_EQ("theirs",
            server_.Send("GET", "/api/v1/resources/Root/f", {{"Accept", "*/*"}}).Content());

  // No part file or refused content is left behind.
  EXPECT_EQ(0u, FilesIn(server_.DataDir() + "/content/tmp"));
}

TEST_F(ChunkedUpload, StatusListsTheMergedRangesOfLiveSessionsOnly) {
  const std::string data = RandomBytes(100, 11);
  const std::string none = Begin("Root/none", data.size());
  const std::string some = Begin("Root/some", data.size());
  // Out of order, the last one shorter; neighbours merge, gaps stay.
  for (const auto& part : {std::make_pair(70, 30), {10, 10}, {0, 10}, {50, 10}})
    ASSERT_EQ(204, Part(some, data, part.first, part.second, false).status);
  // A committed session goes away, so its status must be 404 like an unknown or foreign session.
  const std::string committed = Begin("Root/done", data.size());
  ASSERT_EQ(204, Part(committed, data, 0, data.size(), false).status);
  ASSERT_EQ(201, Commit(committed, {}).status);

  struct Case {
    const char* what;
    std::string session;
    const char* user;
    int status;
    const char* received;
  } cases[] = {
      {"nothing received", none, "alice", 200, ""},
      {"ranges merged", some, "alice", 200, "0-19,50-59,70-99"},
      {"committed", committed, "alice", 404, nullptr},
      {"another user's", some, "mallory", 404, nullptr},
      {"unknown", "/api/v1/uploads/0123456789abcdef0123456789abcdef", "alice", 404, nullptr},
  };
  // now is taken before the requests; each expiry must then fall between 23 and 25 hours after it.
  const time_t now = ::time(nullptr);
  for (const auto& c : cases) {
    const Reply reply = Status(c.session, c.user);
    EXPECT_EQ(c.status, reply.status) << c.what;
    // Cases with a null received value are refusals, which carry no upload headers to check.
    if (!c.received) continue;
    EXPECT_EQ("100", reply.Header("X-Upload-Length")) << c.what;
    EXPECT_EQ(c.received, reply.Header("X-Upload-Received")) << c.what;
    const std::string expires = reply.Header("X-Upload-Expires");
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(expires, m, std::regex(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)Z)")))
        << expires;
    // The matched fields are read as UTC: tm_year counts from 1900, tm_mon counts from 0, and
    // timegm converts without the local time zone.
    tm parts{};
    parts.tm_year = std::stoi(m[1]) - 1900;
    parts.tm_mon = std::stoi(m[2]) - 1;
    parts.tm_mday = std::stoi(m[3]);
    parts.tm_hour = std::stoi(m[4]);
    parts.tm_min = std::stoi(m[5]);
    parts.tm_sec = std::stoi(m[6]);
    // A day from the last part, the default.
    EXPECT_GT(::timegm(&parts), now + 23 * 3600) << expires;
    EXPECT_LE(::timegm(&parts), now + 25 * 3600) << expires;
  }
  EXPECT_EQ(400, server_.Send("GET", some).status) << "a GET without the status word";
}

TEST_F(ChunkedUpload, PartsOutOfOrderAndAtOnceGiveTheRightContentAndDigest) {
  const std::size_t part = 1 << 20;
  // Seven full 1 MiB parts and a last part of 123 bytes make 7340155 bytes in all, so the full
  // received range reads 0-7340154.
  const std::string data = RandomBytes(7 * part + 123, 21);
  const std::string session = Begin("Root/parallel.bin", data.size());
  // Four senders over the parts in a scrambled order; odd parts as body files.
  const std::vector<std::size_t> order = {5, 7, 0, 3, 6, 1, 4, 2};
  std::vector<int> statuses(order.size(), 0);
  std::vector<std::thread> senders;
  for (std::size_t sender = 0; sender < 4; ++sender)
    senders.emplace_back([&, sender] {
      for (std::size_t i = sender; i < order.size(); i += 4) {
        const std::size_t first = order[i] * part;
        statuses[i] =
            Part(session, data, first, std::min(part, data.size() - first), order[i] % 2).status;
      }
    });
  for (auto& sender : senders) sender.join();
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(204, statuses[i]) << "part " << order[i];

  EXPECT_EQ("0-" + std::to_string(data.size() - 1), Status(session).Header("X-Upload-Received"));
  const Reply done = Commit(session, {{"Content-MD5", ContentMd5(data)}});
  ASSERT_EQ(201, done.status) << done.body;
  // The commit reply reports the digest of what was put together, which must match the digest of
  // data.
  EXPECT_EQ(ContentMd5(data), done.Header("Content-MD5"));
  EXPECT_TRUE(
      server_.Send("GET", "/api/v1/resources/Root/parallel.bin", {{"Accept", "*/*"}}).Content() ==
      data);
}

TEST_F(ChunkedUpload, APartSentAgainReplacesItsRangeAndTheDigestFollows) {
  const std::string data = RandomBytes(300, 31);
  std::string wrong = data;
  wrong.replace(100, 100, RandomBytes(100, 32));
  const std::string session = Begin("Root/f", data.size());
  // The wrong bytes are digested with their neighbours before being replaced.
  ASSERT_EQ(204, Part(session, data, 0, 100, false).status);
  ASSERT_EQ(204, Part(session, wrong, 100, 100, false).status);
  ASSERT_EQ(204, Part(session, data, 200, 100, true).status);
  // Sending range 100-199 again with the right bytes replaces the wrong ones, and the digest the
  // commit reports must be that of data.
  ASSERT_EQ(204, Part(session, data, 100, 100, true).status);
  // No Content-MD5 is sent, so the commit checks no digest but still reports one.
  const Reply done = Commit(session, {});
  ASSERT_EQ(201, done.status) << done.body;
  EXPECT_EQ(ContentMd5(data), done.Header("Content-MD5"));
  EXPECT_TRUE(server_.Send("GET", "/api/v1/resources/Root/f", {{"Accept", "*/*"}}).Content() ==
              data);
}

TEST_F(ChunkedUpload, AnExpiredSessionLosesItsBytesAndAnswers404) {
  // A session lifetime of 1.5 s, in effect after Restart.
  server_.Options().uploadSessionTtlMs = 1500;
  server_.Restart();
  const std::string data = RandomBytes(100, 41);
  const std::string session = Begin("Root/f", data.size());
  ASSERT_EQ(204, Part(session, data, 0, 50, false).status);
  const std::string tmp = server_.DataDir() + "/content/tmp";
  EXPECT_EQ(1u, FilesIn(tmp)) << "the part file";
  // Polls the status every 50 ms for up to 15 s until the session has expired.
  ASSERT_TRUE(qova_test::WaitUntil([&] { return Status(session).status == 404; },
                                   std::chrono::seconds(15), std::chrono::milliseconds(50)));
  EXPECT_EQ(0u, FilesIn(tmp)) << "the part file went with the session";
  // Once the session has expired, parts and commit both get 404 like an unknown session.
  EXPECT_EQ(404, Part(session, data, 50, 50, false).status);
  EXPECT_EQ(404, Commit(session, {}).status);
}

TEST_F(ChunkedUpload, OpenSessionsPerUserAreCapped) {
  server_.Options().uploadSessionCap = 2;
  server_.Restart();
  const std::string first = Begin("Root/a", 10);
  Begin("Root/b", 10);
  // The same user's third open session exceeds the cap of 2 and gets 429.
  Begin("Root/c", 10, {}, 429);
  const Reply other =
      server_.Send("POST", "/api/v1/resources/Root/c",
                   {{"X-Upload-Session", "begin"}, {"X-Upload-Length", "10"}}, "", "bob");
  EXPECT_NE(429, other.status) << "the cap is per user";
  // Deleting a session frees a slot, so the next begin is accepted again.
  ASSERT_EQ(200, server_.Send("DELETE", first).status);
  Begin("Root/c", 10);
}

}  // namespace
