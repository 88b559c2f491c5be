// The sync service end to end: the real server process over HTTPS, plain
// libcurl requests.
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <string>

#include "ContentMd5.h"
#include "DevServer.h"
#include "HttpProbe.h"

namespace {

using qova_test::ContentMd5;

class SyncHttps : public ::testing::Test {
 protected:
  // server_ is declared before token_, so the server object is built from Options() before SignIn
  // runs in the body, and each later request carries alice's token.
  SyncHttps() : server_(Options()) { token_ = server_.SignIn("alice", "alice-pw"); }

  static qova_test::DevServerOptions Options() {
    qova_test::DevServerOptions options;
    // The server holds a long poll for up to 20 seconds, below the 30000 ms client timeout used
    // for the notifications request, so the server answers before libcurl gives up.
    options.extraArgs = {"--long-poll-wait", "20"};
    return options;
  }

  qova_test::Reply Call(const std::string& method, const std::string& path,
                        std::vector<std::string> headers = {}, const std::string& body = "",
                        long timeoutMs = 10000) {
    qova_test::Call call;
    call.method = method;
    // rfind with position 0 is a prefix test: absolute links taken from replies, such as journal
    // "next" hrefs, are used as they are, and relative paths get the server's base URL.
    call.url = path.rfind("https://", 0) == 0 ? path : server_.BaseUrl() + path;
    call.body = body;
    // headers is a by-value parameter, so the token is added to this call's copy only and the
    // caller's list is untouched.
    headers.push_back("X-User-Token: Bearer " + token_);
    call.headers = headers;
    // The server's own CA file lets the TLS handshake verify the dev server's certificate.
    call.caFile = server_.CaFile();
    call.timeoutMs = timeoutMs;
    return qova_test::Fetch(call);
  }

  qova_test::DevServer server_;
  std::string token_;
};

TEST_F(SyncHttps, UploadThenDownloadKeepsBytesAndDigest) {
  // The parent collection must exist before the asset PUT below can answer 201.
  ASSERT_EQ(201, Call("PUT", "/api/v1/resources/Root",
                      {"Content-Type: application/vnd.corvalo.resource+json"})
                     .status);
  // A fixed seed gives the same 3 << 20 = 3145728 pseudo-random bytes on every run.
  std::mt19937 generator(11);
  std::string data(3 << 20, '\0');  // large enough to reach the service as a body file
  for (auto& c : data) c = static_cast<char>(generator());
  // If-None-Match "*" makes this a create-only upload, and the Content-MD5 of the exact body lets
  // the server check what it received.
  const auto put =
      Call("PUT", "/api/v1/resources/Root/data%20file.bin?syncUpdated=2026-12-13T10:15:30Z",
           {"If-None-Match: \"*\"", "Content-MD5: " + ContentMd5(data),
            "Content-Type: application/octet-stream"},
           data);
  ASSERT_EQ(201, put.status) << put.body;
  const std::string tag = qova_test::HeaderValue(put.headers, "ETag");
  ASSERT_FALSE(tag.empty());

  const auto get =
      Call("GET", "/api/v1/resources/Root/data%20file.bin", {"Accept: application/octet-stream"});
  ASSERT_EQ(200, get.status);
  EXPECT_EQ(tag, qova_test::HeaderValue(get.headers, "ETag"));
  // EXPECT_TRUE rather than EXPECT_EQ, so a failure does not print megabytes of data.
  EXPECT_TRUE(get.body == data);
  EXPECT_EQ(ContentMd5(data), ContentMd5(get.body));

  // bytes=100-199 is inclusive, 100 bytes, matching substr(100, 100); If-Range with the current
  // tag lets the partial answer 206 through.
  const auto part = Call("GET", "/api/v1/resources/Root/data%20file.bin",
                         {"Range: bytes=100-199", "If-Range: " + tag});
  ASSERT_EQ(206, part.status);
  EXPECT_EQ(data.substr(100, 100), part.body);

  // The digest of "x" does not match the 3 MiB body, so the upload is refused with 400.
  const auto wrong =
      Call("PUT", "/api/v1/resources/Root/other.bin", {"Content-MD5: " + ContentMd5("x")}, data);
  EXPECT_EQ(400, wrong.status);
}

// In-memory answers longer than one TLS record (a listing here) arrive whole.
TEST_F(SyncHttps, LargeInMemoryAnswerArrivesWhole) {
  server_.Control("POST", "/_dev/seed", R"({"user":"alice","path":"Root/Many","count":300})");
  const auto list = Call("GET", "/api/v1/resources/Root/Many/", {"Accept: application/hal+json"});
  ASSERT_EQ(200, list.status);
  // With 300 seeded items the body exceeds 40000 bytes; Content-Length equal to the received size
  // and the last item "item-300" being present show nothing was cut off.
  EXPECT_GT(list.body.size(), 40000u);
  EXPECT_EQ(std::to_string(list.body.size()),
            qova_test::HeaderValue(list.headers, "Content-Length"));
  EXPECT_NE(std::string::npos, list.body.find("item-300"));
}

TEST_F(SyncHttps, LongPollIsWokenByAChangeFromAnotherDevice) {
  // Read the journal to its end first, so the poll has nothing to report yet.
  std::string url = "/api/v1/journal?forcelisting=1";
  // At most 20 pages are followed; the first page without a "next" link is the end.
  for (int guard = 0; guard < 20; ++guard) {
    const auto page = Call("GET", url, {"Accept: application/hal+json"});
    ASSERT_EQ(200, page.status);
    if (page.body.find("\"next\"") == std::string::npos) break;
    rapidjson::Document doc;
    doc.Parse(page.body.c_str());
    url = doc["_links"]["next"]["href"].GetString();
  }
  // The lambda captures this by reference and runs Call on its own thread; the 30000 ms timeout
  // outlasts the server's 20-second hold.
  auto poll = std::async(std::launch::async, [&] {
    return Call("GET", "/api/v1/notifications", {"Accept: application/hal+json"}, "", 30000);
  });
  // No answer after 300 ms shows the poll is held instead of answered at once.
  EXPECT_EQ(std::future_status::timeout, poll.wait_for(std::chrono::milliseconds(300)));
  server_.Control("POST", "/_dev/change",
                  R"({"user":"alice","op":"mkdir","path":"Root/FromElsewhere"})");
  ASSERT_EQ(std::future_status::ready, poll.wait_for(std::chrono::seconds(15)));
  const auto reply = poll.get();
  ASSERT_EQ(200, reply.status) << reply.body;
  rapidjson::Document doc;
  doc.Parse(reply.body.c_str());
  ASSERT_TRUE(doc.IsObject());
  // The journal link is absolute, and the next link begins with the notifications URL, which is
  // where a client polls again.
  EXPECT_EQ(server_.BaseUrl() + "/api/v1/journal", doc["_links"]["journal"]["href"].GetString());
  EXPECT_EQ(0u, std::string(doc["_links"]["next"]["href"].GetString())
                    .rfind(server_.BaseUrl() + "/api/v1/notifications", 0));
}

}  // namespace
