// The chunked-upload protocol of the sync service: session, parts, commit.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "SyncServiceHarness.h"

namespace {

using sync_test::ContentMd5;
using sync_test::Harness;
using sync_test::Reply;

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(generator());
  return data;
}

class ChunkedUpload : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(201, server_.Mkdir("Root").status); }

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
    auto request = Harness::Request("PUT", session,
                                    {{"Content-Range", "bytes " + std::to_string(first) + "-" +
                                                           std::to_string(first + size - 1) + "/" +
                                                           std::to_string(data.size())}},
                                    "", user);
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
  Reply Commit(const std::string& session, devserver::HeaderList headers) {
    headers.emplace_back("X-Upload-Session", "commit");
    return server_.Send("POST", session, headers);
  }

  Harness server_;
};

TEST_F(ChunkedUpload, TwentyFiveMebibytesInThreeParts) {
  const std::size_t part = 10 << 20;
  const std::string data = RandomBytes(25 << 20, 7);
  const std::string session =
      Begin("Root/big.bin?syncUpdated=2026-03-04T05:06:07Z", data.size(),
            {{"If-None-Match", "\"*\""}, {"Content-Type", "application/x-big"}});
  ASSERT_EQ(0u, session.rfind("https://127.0.0.1:8443/api/v1/uploads/", 0)) << session;
  EXPECT_EQ(204, Part(session, data, 0, part, true).status);
  EXPECT_EQ(204, Part(session, data, part, part, false).status);
  EXPECT_EQ(204, Part(session, data, part, part, false).status)
      << "a part sent again after a lost answer";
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

TEST_F(ChunkedUpload, PartsThatDoNotFitAreRefused) {
  const std::string data = RandomBytes(100, 3);
  const std::string session = Begin("Root/f", data.size());
  ASSERT_EQ(204, Part(session, data, 0, 40, false).status);
  EXPECT_EQ(416, Part(session, data, 60, 40, false).status) << "a gap";
  EXPECT_EQ(416, Part(session, data, 10, 40, false).status) << "an overlap";

  auto raw = [&](const std::string& range, const std::string& body) {
    return server_.Send("PUT", session, {{"Content-Range", range}}, body).status;
  };
  EXPECT_EQ(416, raw("bytes 40-119/120", std::string(80, 'x'))) << "another total length";
  EXPECT_EQ(400, raw("bytes 40-49/100", "short")) << "body smaller than the range";
  EXPECT_EQ(400, raw("40-49/100", std::string(10, 'x')));
  EXPECT_EQ(400, raw("bytes 49-40/100", std::string(10, 'x')));
  EXPECT_EQ(400, server_.Send("PUT", session, {}, "x").status) << "no Content-Range";
  EXPECT_EQ(400, Commit(session, {}).status) << "an incomplete upload cannot commit";

  ASSERT_EQ(204, Part(session, data, 40, 60, false).status) << "the session survived the refusals";
  EXPECT_EQ(201, Commit(session, {{"Content-MD5", ContentMd5(data)}}).status);
}

TEST_F(ChunkedUpload, SessionChecksPreconditionsAndBelongsToItsUser) {
  ASSERT_EQ(201, server_.Put("Root/exists", "old").status);
  Begin("Root/exists", 10, {{"If-None-Match", "\"*\""}}, 412);
  Begin("Root/exists", 10, {{"If-Match", "\"stale\""}}, 412);
  Begin("Missing/f", 10, {}, 409);
  Begin("Root/f", 10, {}, 202);
  const Reply noLength =
      server_.Send("POST", "/api/v1/resources/Root/f", {{"X-Upload-Session", "begin"}});
  EXPECT_EQ(400, noLength.status);
  server_.Options().maxUploadSize = 50;
  server_.Restart();
  Begin("Root/f", 51, {}, 413);

  const std::string data = "0123456789";
  const std::string session = Begin("Root/mine", data.size());
  EXPECT_EQ(404, Part(session, data, 0, data.size(), false, "mallory").status);
  EXPECT_EQ(404,
            server_.Send("POST", session, {{"X-Upload-Session", "commit"}}, "", "mallory").status);
  EXPECT_EQ(204, Part(session, data, 0, data.size(), false).status);
}

TEST_F(ChunkedUpload, CommitChecksDigestAndPreconditionsAgain) {
  const std::string data = "some content";
  std::string session = Begin("Root/f", data.size(), {{"If-None-Match", "\"*\""}});
  ASSERT_EQ(204, Part(session, data, 0, data.size(), false).status);
  EXPECT_EQ(400, Commit(session, {{"Content-MD5", ContentMd5("other")}}).status);
  EXPECT_EQ(404, server_.Send("GET", "/api/v1/resources/Root/f", {{"Accept", "*/*"}}).status);

  // Another device creates the asset between session and commit.
  session = Begin("Root/f", data.size(), {{"If-None-Match", "\"*\""}});
  ASSERT_EQ(204, Part(session, data, 0, data.size(), false).status);
  ASSERT_EQ(
      200, server_.DevChange(R"({"user":"alice","op":"create","path":"Root/f","content":"theirs"})")
               .status);
  EXPECT_EQ(
      412, Commit(session, {{"If-None-Match", "\"*\""}, {"Content-MD5", ContentMd5(data)}}).status);
  EXPECT_EQ("theirs",
            server_.Send("GET", "/api/v1/resources/Root/f", {{"Accept", "*/*"}}).Content());

  // No part file or refused content is left behind.
  std::size_t leftovers = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(server_.DataDir() + "/content/tmp")) {
    (void)entry;
    ++leftovers;
  }
  EXPECT_EQ(0u, leftovers);
}

}  // namespace
