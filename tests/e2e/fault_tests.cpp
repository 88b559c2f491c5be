// The service client against the development server's injected faults:
// unavailability with and without "Retry-After" on the journal and the long
// poll, expired tokens, size limits, API versions, unreadable answers, an
// upload answer cut short and a connection reset in the middle of a chunked
// upload.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <fstream>
#include <sstream>

#include "E2ESupport.h"
#include "qova/QOVASyncServerInf.h"
#include "transfer/TransferRetryPolicy.h"

namespace {

using namespace qovatest;
using TavroQOVA::QOVAEng;
using TavroQOVA::QOVAError;
using TavroQOVA::QOVAFileObjList;
using TavroQOVA::QOVAFilePath;

qova_test::DevServerOptions WithArgs(std::vector<std::string> args) {
  qova_test::DevServerOptions options;
  options.extraArgs = std::move(args);
  return options;
}

class FaultTest : public E2ETest {
 protected:
  explicit FaultTest(qova_test::DevServerOptions options = WithArgs({"--long-poll-wait", "1"}))
      : E2ETest(std::move(options)) {}

  void SetUp() override {
    ASSERT_EQ(SignIn(auth, "alice", "alice-pw").GetQOVAError(), TavroQOVA::QOVA_OK);
  }
  // A client of the test's own, for the operations the facade does not offer.
  std::unique_ptr<TavroQOVA::QOVASyncServerInf> Client() {
    return std::make_unique<TavroQOVA::QOVASyncServerInf>(server.BaseUrl());
  }
};

TEST_F(FaultTest, LongPollUnavailability) {
  auto client = Client();
  const struct {
    const char* fault;
    double retries;  // network retries allowed for the poll
    TavroQOVA::QOVAErrorType expected;
  } cases[] = {
      // The server's "Retry-After" lets the network layer try again.
      {R"({"method":"GET","path":"/api/v1/notifications*","status":503,"retryAfter":"1","count":1})",
       1, TavroQOVA::QOVA_OK},
      // Without retries, and without the header, the poll reports the service unavailable.
      {R"({"method":"GET","path":"/api/v1/notifications*","status":503,"count":1})", 0,
       TavroQOVA::QOVA_ERR_UNAVAILABLE},
      {R"({"method":"GET","path":"/api/v1/notifications*","status":503,"retryAfter":"1","count":1})",
       0, TavroQOVA::QOVA_ERR_UNAVAILABLE},
  };
  for (const auto& c : cases) {
    server.InjectFault(c.fault);
    handle.SetCallData("netErrorRetryCnt", c.retries);
    std::string journal, next;
    const QOVAError result = client->DoLongPoll(auth, journal, next);
    EXPECT_EQ(result.GetQOVAError(), c.expected) << c.fault;
    if (c.expected != TavroQOVA::QOVA_OK) EXPECT_EQ(result.StatusCode(), 503u);
    // The fault was met (and used up) in every case, the retried one included.
    EXPECT_EQ(server.Control("GET", "/_dev/faults", "").find("notifications"), std::string::npos);
    server.Control("DELETE", "/_dev/faults", "");
  }
}

TEST_F(FaultTest, JournalUnavailabilityIsRetriedOnce) {
  ASSERT_EQ(Connect(auth, handle).GetQOVAError(), TavroQOVA::QOVA_OK);
  const struct {
    const char* fault;
    TavroQOVA::QOVAErrorType expected;
  } cases[] = {
      {R"({"method":"GET","path":"/api/v1/journal*","status":503,"retryAfter":"1","count":1})",
       TavroQOVA::QOVA_OK},
      {R"({"method":"GET","path":"/api/v1/journal*","status":503,"count":1})", TavroQOVA::QOVA_OK},
      {R"({"method":"GET","path":"/api/v1/journal*","status":503,"count":2})",
       TavroQOVA::QOVA_ERR_UNAVAILABLE},
      {R"({"method":"GET","path":"/api/v1/journal*","notJson":true,"count":1})",
       TavroQOVA::QOVA_ERR_PARSE},
  };
  for (const auto& c : cases) {
    server.InjectFault(c.fault);
    handle.SetCallData("netRetryIntervalOverride", 0.0);  // the 30 s pause made instant
    QOVAFileObjList items;
    EXPECT_EQ(QOVAEng::PopulateAccount(handle, items, true).GetQOVAError(), c.expected) << c.fault;
    EXPECT_EQ(server.Control("GET", "/_dev/faults", "").find("journal"), std::string::npos);
    server.Control("DELETE", "/_dev/faults", "");
  }
}

TEST_F(FaultTest, ExpiredTokenIsUnauthorized) {
  ASSERT_EQ(Connect(auth, handle).GetQOVAError(), TavroQOVA::QOVA_OK);
  server.Control("POST", "/_dev/tokens/expire", R"({"user":"alice"})");
  EXPECT_EQ(QOVAEng::RemoteAssetExists(handle, W("/"), W("x")).GetQOVAError(),
            TavroQOVA::QOVA_ERR_UNAUTHORIZED);
}

TEST_F(FaultTest, ResetDuringChunkedUploadIsRetried) {
  ASSERT_EQ(Connect(auth, handle).GetQOVAError(), TavroQOVA::QOVA_OK);
  std::string content(10 * 1048576 + 4096, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7919 % 251);
  const std::string local = WriteFile("big.bin", content);
  server.InjectFault(
      R"({"method":"PUT","path":"/api/v1/uploads/*","resetAfterBytes":65536,"count":1})");
  ASSERT_EQ(QOVAEng::UploadFile(handle, QOVAFilePath(local), W("/"), W("big.bin"), "", "", nullptr,
                                nullptr, TavroQOVA::FILE_TRANSFER_DEFAULT)
                .GetQOVAError(),
            TavroQOVA::QOVA_OK);
  const std::string copy = (files.Path() / "copy.bin").string();
  std::string etag;
  ASSERT_EQ(QOVAEng::DownloadFile(handle, W("/"), W("big.bin"), QOVAFilePath(copy), etag, nullptr,
                                  nullptr, TavroQOVA::FILE_TRANSFER_DEFAULT)
                .GetQOVAError(),
            TavroQOVA::QOVA_OK);
  std::string a, b;
  ASSERT_TRUE(QOVAEng::GetFileHash(QOVAFilePath(local), a, false));
  ASSERT_TRUE(QOVAEng::GetFileHash(QOVAFilePath(copy), b, false));
  EXPECT_EQ(a, b);
}

// The application's retry decision, as a connection's network settings carry
// it: counts the questions and lets nothing be retried.
std::atomic<int> gRetryQuestions{0};
bool RefuseRetry(TavroQOVA::QOVANetworkResponse&, unsigned int&) {
  ++gRetryQuestions;
  return false;
}

// A new file's PUT whose answer the server cuts short: the connection's own
// retry settings decide (the command-line tool's short pause, say), not the
// library's defaults with their two-minute pause; a refused retry reports the
// upload failed, never done.
TEST_F(FaultTest, CutUploadAnswerFollowsTheConnectionsRetrySettings) {
  TavroQOVA::QOVANetworkSettings settings;
  settings.RetryHandler(&RefuseRetry);
  TavroQOVA::QOVAEngOverrides overrides;
  overrides.SyncBase(server.BaseUrl());
  overrides.NetworkSettings(settings);
  ASSERT_EQ(QOVAEng::CreateQOVAConnection(auth, W("Root"), "device-e2e", handle, &overrides)
                .GetQOVAError(),
            TavroQOVA::QOVA_OK);
  // Bounds the test should the default pause apply after all.
  movra::SetRetryDelayMillisPerSecond(1);
  gRetryQuestions = 0;
  server.InjectFault(R"({"method":"PUT","path":"/api/v1/*","count":1,"resetAfterBytes":100})");
  const QOVAError result =
      QOVAEng::UploadFile(handle, QOVAFilePath(WriteFile("cut.txt", std::string(300, 'c'))), W("/"),
                          W("cut.txt"), "", "", nullptr, nullptr, TavroQOVA::FILE_TRANSFER_DEFAULT);
  movra::SetRetryDelayMillisPerSecond(1000);
  EXPECT_EQ(gRetryQuestions.load(), 1);
  EXPECT_NE(result.GetQOVAError(), TavroQOVA::QOVA_OK);
  EXPECT_EQ(server.Control("GET", "/_dev/faults", "").find("resetAfterBytes"), std::string::npos);
}

class SmallLimitTest : public FaultTest {
 protected:
  SmallLimitTest() : FaultTest(WithArgs({"--max-upload-size", "10"})) {}
};

TEST_F(SmallLimitTest, FilesOverTheServiceLimitAreRefusedLocally) {
  ASSERT_EQ(Connect(auth, handle).GetQOVAError(), TavroQOVA::QOVA_OK);
  EXPECT_EQ(
      QOVAEng::UploadFile(handle, QOVAFilePath(WriteFile("ten", std::string(10, 'a'))), W("/"),
                          W("ten"), "", "", nullptr, nullptr, TavroQOVA::FILE_TRANSFER_DEFAULT)
          .GetQOVAError(),
      TavroQOVA::QOVA_OK);
  EXPECT_EQ(
      QOVAEng::UploadFile(handle, QOVAFilePath(WriteFile("eleven", std::string(11, 'a'))), W("/"),
                          W("eleven"), "", "", nullptr, nullptr, TavroQOVA::FILE_TRANSFER_DEFAULT)
          .GetQOVAError(),
      TavroQOVA::QOVA_ERR_FILE_TOO_LARGE);
}

class NewerApiTest : public FaultTest {
 protected:
  NewerApiTest() : FaultTest(WithArgs({"--api-major", "1"})) {}
};

TEST_F(NewerApiTest, ConnectionToANewerApiIsRefused) {
  EXPECT_EQ(Connect(auth, handle).GetQOVAError(), TavroQOVA::QOVA_ERR_API_VERSION);
  EXPECT_TRUE(handle.Id().empty());
}

}  // namespace
