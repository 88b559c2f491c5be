// Downloads to files (atomic replacement, resume) and uploads from files
// (single requests and the chunked-upload protocol), through the C interface.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "LoopbackPeer.h"
#include "NginxServer.h"
#include "NginxSuiteTest.h"
#include "TestSupport.h"
#include "VexioTestClient.h"

namespace qova_test {
namespace fs = std::filesystem;
namespace {

// Reads the whole file as raw bytes. If the file cannot be opened, the iterator starts at
// end-of-stream and the result is an empty string.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that is flushed and closed at the end of this statement, so the file
// is complete on return. Truncation makes each call replace the previous content.
void WriteAll(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Builds deterministic pseudo-random bytes, so the same size and seed always give the same
// content. Tests use different seeds so that, for example, the shorter resume version cannot be
// mistaken for a prefix of the longer one.
std::string Pattern(size_t size, unsigned seed) {
  std::string data(size, '\0');
  // Unsigned arithmetic wraps modulo 2^32, so both the seed mixing and each step below stay well
  // defined.
  unsigned x = seed * 2654435761u + 1;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    // Keeps the top byte of each 32-bit step.
    c = static_cast<char>(x >> 24);
  }
  return data;
}

// Lists plain file names and sorts them, so comparisons with an expected vector do not depend on
// directory iteration order.
std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class NginxTransferTest : public NginxSuiteTest<NginxTransferTest> {
 public:
  static std::string ServerConfig() { return std::string(); }

 protected:
  // Each test gets its own local folder, which the tests expect to hold nothing but the files they
  // wrote themselves.
  TempFolder local_{"vexio_local"};
};

TEST_F(NginxTransferTest, DownloadReplacesTheDestinationOnlyOnSuccess) {
  // 3 << 20 is 3145728 bytes.
  const std::string content = Pattern(3 << 20, 1);
  fs::create_directories(server_->Root() / "dl");
  WriteAll(server_->Root() / "dl" / "file.bin", content);
  struct Case {
    const char* name;
    std::string remote;
    fs::path destination;
    Call::Final final;
    int code;
    std::string after;  // destination content afterwards
  };
  const fs::path dest = local_.Path() / "dest.bin";
  // The cases run in order against the same dest.bin. The missing remote must keep "old content"
  // with a 404. Success must swap in the server file. A missing parent folder fails with 36 before
  // anything is written.
  const Case cases[] = {
      {"missing remote file", "/dl/none.bin", dest, Call::kError, 404, "old content"},
      {"success", "/dl/file.bin", dest, Call::kCompletion, 200, content},
      {"folder missing", "/dl/file.bin", local_.Path() / "no" / "dest.bin", Call::kError, 36, ""},
  };
  VexioClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the destination before every case, so each case starts from the same old content
    // whatever the previous case left.
    WriteAll(dest, "old content");
    Call call;
    client.Download(call, server_->BaseUrl() + c.remote, c.destination.string());
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.final, c.final);
    EXPECT_EQ(call.code, c.code);
    // An empty expected content skips the check. This is the missing-folder case, whose
    // destination never exists.
    if (!c.after.empty()) EXPECT_TRUE(ReadAll(c.destination) == c.after);
    // Also proves the missing-folder case did not create the "no" subfolder, since it would show
    // up in this listing.
    EXPECT_EQ(Entries(local_.Path()),
              std::vector<std::string>{"dest.bin"});  // no temporary file left
    if (c.final == Call::kCompletion) {
      std::lock_guard<std::mutex> lock(call.mutex);
      ASSERT_FALSE(call.progress.empty());
      // Both values of the last progress report must reach the full 3 MiB.
      EXPECT_EQ(call.progress.back().first, content.size());
      EXPECT_EQ(call.progress.back().second, content.size());
      EXPECT_EQ(call.received, "");  // a download's body goes to the file only
    }
  }
}

// 5 << 20 is 5242880 bytes, streamed from the file instead of held in the call.
TEST_F(NginxTransferTest, UploadStreamsTheFile) {
  const std::string content = Pattern(5 << 20, 2);
  const fs::path source = local_.Path() / "up.bin";
  WriteAll(source, content);
  VexioClient client;
  Call call;
  client.Upload(call, vexio_put, server_->BaseUrl() + "/up/put.bin", source.string());
  ASSERT_TRUE(call.Wait());
  EXPECT_EQ(call.final, Call::kCompletion);
  // nginx answers 201 because the PUT creates a file that did not exist.
  EXPECT_EQ(call.code, 201);
  EXPECT_TRUE(ReadAll(server_->Root() / "up" / "put.bin") == content);
  std::lock_guard<std::mutex> lock(call.mutex);
  ASSERT_FALSE(call.progress.empty());
  EXPECT_EQ(call.progress.back().first, content.size());
}

TEST_F(NginxTransferTest, UnusableSourceFailsWith18) {
  VexioClient client;
  // One source that does not exist and one that is a directory (the local folder itself). Both
  // must fail the same way.
  for (const fs::path& source : {local_.Path() / "absent.bin", local_.Path()}) {
    SCOPED_TRACE(source.string());
    Call call;
    client.Upload(call, vexio_put, server_->BaseUrl() + "/up/never.bin", source.string());
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.code, 18);
  }
  // Neither failed upload may leave a file on the server.
  EXPECT_FALSE(fs::exists(server_->Root() / "up" / "never.bin"));
}

// Resume after a connection reset in the middle of the body.
class ResumeTest : public ::testing::Test {
 protected:
  // The first answer promises all 200000 bytes but delivers only the first cut_ of them before the
  // connection is reset.
  const std::string content_ = Pattern(200000, 3);
  const size_t cut_ = 70000;
  // A new version shorter than the part already received: starting over must
  // not leave the old part's tail behind.
  const std::string shorter_ = Pattern(50000, 5);
  bool sendShorter_ = false;
  bool honourRange_ = true;
  bool sendEtag_ = true;
  // Counts GET requests. The post-increment in the handler means only the very first request sees
  // 0 and takes the cut-off branch.
  std::atomic<int> gets_{0};
  // First request: a 200 head, 70000 body bytes, then a reset. Later requests get a 206 only when
  // the range is honoured, a Range header is present, and If-Range carries the validator. Anything
  // else gets a full 200.
  LoopbackPeer peer_{[this](const PeerRequest& request, PeerConnection& connection) {
    Pairs headers;
    if (sendEtag_) headers.emplace_back("ETag", "\"v1\"");
    if (gets_++ == 0) {
      std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content_.size()) + "\r\n";
      for (const auto& h : headers) head += h.first + ": " + h.second + "\r\n";
      connection.Send(head + "\r\n" + content_.substr(0, cut_));
      connection.Reset();
      return;
    }
    const std::string range = request.Header("Range");
    if (honourRange_ && !range.empty() && request.Header("If-Range") == "\"v1\"") {
      // substr(6) skips "bytes=", and stoull stops at the dash. "bytes=70000-" gives 70000, and
      // the Content-Range becomes "bytes 70000-199999/200000".
      const size_t first = std::stoull(range.substr(6));
      headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                std::to_string(content_.size() - 1) + "/" +
                                                std::to_string(content_.size()));
      connection.Send(
          LoopbackPeer::Response(206, "Partial Content", headers, content_.substr(first)));
    } else {
      // A full answer sends either the shorter version or the original content, depending on the
      // case.
      connection.Send(
          LoopbackPeer::Response(200, "OK", headers, sendShorter_ ? shorter_ : content_));
    }
  }};
  TempFolder local_{"vexio_resume"};
};

TEST_F(ResumeTest, ResumesWithRangeOrStartsOver) {
  struct Case {
    const char* name;
    bool honourRange;
    bool etag;
    bool allow;
    Call::Final final;
    int code;
    std::string range;  // Range header of the second request
    bool shorter = false;
  };
  // Cases with an ETag expect the retry to ask for "bytes=70000-". Without a validator, the retry
  // sends no Range and the download starts over. A refused retry ends with 32 and leaves the old
  // file.
  const Case cases[] = {
      {"206 continues", true, true, true, Call::kCompletion, 200, "bytes=70000-"},
      {"200 starts over", false, true, true, Call::kCompletion, 200, "bytes=70000-"},
      {"200 starts over with a shorter version", false, true, true, Call::kCompletion, 200,
       "bytes=70000-", true},
      {"no validator starts over", true, false, true, Call::kCompletion, 200, ""},
      {"retry refused", true, true, false, Call::kError, 32, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    honourRange_ = c.honourRange;
    sendEtag_ = c.etag;
    sendShorter_ = c.shorter;
    // The peer outlives each case, so the counter is rewound. Otherwise the second case's first
    // request would not be cut off.
    gets_ = 0;
    const fs::path dest = local_.Path() / "resumed.bin";
    WriteAll(dest, "before");
    VexioClient client;
    Call call;
    // Whether the client may retry comes only from the case. The Call records each ask in
    // retryAsks.
    call.chunkRetry = [&c](int, uint32_t, int, uint32_t) { return c.allow ? 1 : 0; };
    client.Download(call, peer_.BaseUrl() + "/file", dest.string());
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.final, c.final);
    EXPECT_EQ(call.code, c.code);
    // After a start over with the shorter version, the file must hold exactly those 50000 bytes.
    // This shows the old 70000-byte part did not survive as a tail.
    const std::string whole = c.shorter ? shorter_ : content_;
    // On error, the destination must still hold its earlier content untouched.
    EXPECT_TRUE(ReadAll(dest) == (c.final == Call::kCompletion ? whole : std::string("before")));
    EXPECT_EQ(Entries(local_.Path()), std::vector<std::string>{"resumed.bin"});
    {
      std::lock_guard<std::mutex> lock(call.mutex);
      ASSERT_EQ(call.retryAsks.size(), 1u);
      // Every case, including the refused one, asks exactly once, right after the reset. The last
      // value of the ask equals cut_.
      EXPECT_EQ(call.retryAsks[0], std::make_tuple(1, 0u, 32, static_cast<uint32_t>(cut_)));
    }
    const std::vector<PeerRequest> requests = peer_.Requests();
    if (c.allow) {
      ASSERT_GE(requests.size(), 2u);
      // Only the last request is checked, because that is the retry after the reset.
      EXPECT_EQ(requests.back().Header("Range"), c.range);
      if (!c.range.empty()) EXPECT_EQ(requests.back().Header("If-Range"), "\"v1\"");
    }
  }
}

// The chunked-upload protocol against a peer that speaks it.
class ChunkedTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kPart = 65536;
  std::mutex mutex_;
  std::string assembled_;
  std::vector<std::string> parts_;  // Content-Range of each part received
  int resetPartOnce_ = -1;          // the part index whose first try is reset
  bool resetAlways_ = false;
  std::string sessionLocation_ = "session/42";  // relative to the request URL
  int sessionStatus_ = 202;
  int failRequest_ = -1;      // the request (counted from 0) that fails
  bool failByReset_ = false;  // by a broken connection rather than a 503
  int requestNumber_ = 0;

  // Runs under mutex_, which the tests also take before changing or reading the fields above.
  LoopbackPeer peer_{[this](const PeerRequest& request, PeerConnection& connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts every request, status requests included. The default of -1 never matches, so nothing
    // fails on purpose unless a test sets it.
    if (requestNumber_++ == failRequest_) {
      if (failByReset_) {
        connection.Send("HTTP/1.1 204 No Content\r\nX-Cut: here\r\n");  // see the part reset below
        connection.Reset();
      } else {
        connection.Send(LoopbackPeer::Response(503, "Service Unavailable", {}, "busy"));
      }
      return;
    }
    const std::string session = request.Header("X-Upload-Session");
    // Any status request gets 501, so the client cannot learn from the peer what already arrived.
    if (session == "status") {
      // A peer of the first protocol version: no status requests.
      connection.Send(LoopbackPeer::Response(501, "Not Implemented", {}, ""));
    } else if (request.method == "POST" && session == "begin") {
      Pairs headers;
      if (!sessionLocation_.empty()) headers.emplace_back("Location", sessionLocation_);
      connection.Send(LoopbackPeer::Response(sessionStatus_, "Session", headers, ""));
    } else if (request.method == "PUT" && request.Path() == "/files/session/42") {
      const std::string range = request.Header("Content-Range");
      // substr(6) skips "bytes ". "bytes 131072-196607/..." gives 131072 / 65536 = part 2.
      const size_t index = std::stoull(range.substr(6)) / kPart;
      if (resetAlways_ || static_cast<int>(index) == resetPartOnce_) {
        // Clearing the index makes only the first try of that part fail, so the retry is accepted.
        // resetAlways_ instead fails every try.
        resetPartOnce_ = -1;
        // Part of an answer first: libcurl silently retries a request whose
        // reused connection died before any answer, and that is not the
        // failure under test.
        connection.Send("HTTP/1.1 204 No Content\r\nX-Cut: here\r\n");
        connection.Reset();
        return;
      }
      // Only accepted parts are recorded, so a reset try never shows up in parts_ or in the
      // assembled body.
      parts_.push_back(range);
      assembled_ += request.body;
      connection.Send(LoopbackPeer::Response(204, "No Content", {}, ""));
    } else if (request.method == "POST" && session == "commit") {
      connection.Send(
          LoopbackPeer::Response(201, "Created", {{"ETag", "\"done\""}}, "{\"ok\":true}"));
    } else {
      // Any other request counts as a whole-file upload and replaces whatever was assembled
      // before.
      assembled_ = request.body;  // a single upload
      connection.Send(LoopbackPeer::Response(201, "Created", {}, ""));
    }
  }};
  TempFolder local_{"vexio_chunked"};

  // These cases pin the one-part-at-a-time order; parallel parts have their own.
  void SetUp() override {
    vexio_transfer_options options{};
    // Parts go one at a time, so parts_ and the request order are predictable. TearDown passes
    // nullptr to vexioSetTransferOptions.
    options.uploadParallelParts = 1;
    vexioSetTransferOptions(&options);
  }
  void TearDown() override { vexioSetTransferOptions(nullptr); }

  // The tests check where these headers end up. The general headers go on every request. The
  // session kind's headers go only on the session request, and the commit kind's headers go only
  // on the commit.
  void Configure(Call& call) {
    call.serverType = VEXIO_SERVER_TYPE_CHUNKED;
    call.headers = {{"X-User-Token", "Bearer t"}, {"Content-Type", "application/octet-stream"}};
    call.chunkHeaders[VEXIO_CHUNK_SESSION] = {{"If-None-Match", "*"}, {"X-Request-Id", "r0"}};
    call.chunkHeaders[VEXIO_CHUNK_COMMIT] = {{"Content-MD5", "md5=="}, {"X-Request-Id", "r2"}};
  }
};

TEST_F(ChunkedTest, LargeFileGoesInPartsThroughASession) {
  // 5 * 65536 + 1234 = 328914 bytes: five full parts and a last part of 1234 bytes, 327680 to
  // 328913.
  const std::string content = Pattern(5 * kPart + 1234, 4);
  const fs::path source = local_.Path() / "big.bin";
  WriteAll(source, content);
  // The first try of part 2 is reset, so the upload must recover through one retry.
  resetPartOnce_ = 2;
  VexioClient client(MakeRecord(2000, 60, kPart));
  Call call;
  Configure(call);
  // Allows retries while the attempt count is below 2.
  call.chunkRetry = [](int, uint32_t, int, uint32_t attempts) { return attempts < 2 ? 1 : 0; };
  client.Upload(call, vexio_put, peer_.BaseUrl() + "/files/big.bin", source.string(),
                vexio_transfer_chunked);
  ASSERT_TRUE(call.Wait());
  EXPECT_EQ(call.final, Call::kCompletion);
  EXPECT_EQ(call.code, 201);  // the commit's answer
  EXPECT_EQ(call.Header("ETag"), "\"done\"");

  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_TRUE(assembled_ == content);
  const std::vector<std::string> expectedParts = {
      "bytes 0-65535/328914",       "bytes 65536-131071/328914",  "bytes 131072-196607/328914",
      "bytes 196608-262143/328914", "bytes 262144-327679/328914", "bytes 327680-328913/328914"};
  // Each part appears once and in order, even though part 2 was sent twice.
  EXPECT_EQ(parts_, expectedParts);
  {
    std::lock_guard<std::mutex> callLock(call.mutex);
    ASSERT_EQ(call.retryAsks.size(), 1u);
    // The single ask names part 2, the part whose first try was reset.
    EXPECT_EQ(call.retryAsks[0], std::make_tuple(1, 2u, 32, 0u));
    EXPECT_EQ(call.progress.back().first, content.size());
  }

  const std::vector<PeerRequest> requests = peer_.Requests();
  ASSERT_GE(requests.size(), 3u);
  const PeerRequest& begin = requests.front();
  EXPECT_EQ(begin.method, "POST");
  EXPECT_EQ(begin.Path(), "/files/big.bin");
  // The session request announces the total length, 328914.
  EXPECT_EQ(begin.Header("X-Upload-Length"), std::to_string(content.size()));
  EXPECT_EQ(begin.Header("If-None-Match"), "*");
  EXPECT_EQ(begin.Header("X-Request-Id"), "r0");
  EXPECT_EQ(begin.Header("X-User-Token"), "Bearer t");
  EXPECT_FALSE(begin.Has("Content-MD5"));
  // Every request between the session request and the commit is a part PUT, including the reset
  // try. None of them may carry the session or commit headers.
  for (size_t i = 1; i + 1 < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "PUT");
    EXPECT_EQ(requests[i].Header("X-User-Token"), "Bearer t");
    EXPECT_FALSE(requests[i].Has("If-None-Match"));
    EXPECT_FALSE(requests[i].Has("Content-MD5"));
  }
  const PeerRequest& commit = requests.back();
  EXPECT_EQ(commit.method, "POST");
  // "session/42" is resolved against "/files/big.bin", which gives "/files/session/42".
  EXPECT_EQ(commit.Path(), "/files/session/42");
  EXPECT_EQ(commit.Header("X-Upload-Session"), "commit");
  EXPECT_EQ(commit.Header("Content-MD5"), "md5==");
  EXPECT_EQ(commit.Header("X-Request-Id"), "r2");
  EXPECT_FALSE(commit.Has("If-None-Match"));
}

// 1000 bytes is below one part, so no session is opened and the single request carries the headers
// of every kind.
TEST_F(ChunkedTest, SmallFileGoesAsOneRequestWithEveryHeader) {
  const std::string content = Pattern(1000, 5);
  const fs::path source = local_.Path() / "small.bin";
  WriteAll(source, content);
  VexioClient client(MakeRecord(2000, 60, kPart));
  Call call;
  Configure(call);
  client.Upload(call, vexio_post, peer_.BaseUrl() + "/files/small.bin", source.string(),
                vexio_transfer_chunked);
  ASSERT_TRUE(call.Wait());
  EXPECT_EQ(call.code, 201);
  const std::vector<PeerRequest> requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_FALSE(requests[0].Has("X-Upload-Session"));
  EXPECT_EQ(requests[0].Header("If-None-Match"), "*");
  EXPECT_EQ(requests[0].Header("Content-MD5"), "md5==");
  EXPECT_EQ(requests[0].Header("X-Request-Id"), "r2");  // kind 2 wins
  EXPECT_EQ(requests[0].body, content);
}

TEST_F(ChunkedTest, ProtocolFailures) {
  const std::string content = Pattern(3 * kPart, 6);
  const fs::path source = local_.Path() / "fail.bin";
  WriteAll(source, content);
  struct Case {
    const char* name;
    std::string location;
    int sessionStatus;
    bool resetAlways;
    int serverType;
    int code;
    size_t requests;
  };
  // Request counts are per case. A missing Location fails with 33 after the session request alone.
  // A refused session passes the peer's 412 through. The last case uses another server type, so a
  // single request reaches the fallback branch and gets 201.
  const Case cases[] = {
      {"session without Location", "", 202, false, 4, 33, 1},
      {"session refused", "session/42", 412, false, 4, 412, 1},
      // Three tries, then a status request that the peer does not know.
      {"part keeps failing", "session/42", 202, true, 4, 34, 1 + 3 + 1},
      {"another server type sends one request", "", 202, false, 1, 201, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer keeps every request across cases, so only the growth is compared.
    const size_t before = peer_.Requests().size();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sessionLocation_ = c.location;
      sessionStatus_ = c.sessionStatus;
      resetAlways_ = c.resetAlways;
    }
    VexioClient client(MakeRecord(2000, 60, kPart));
    Call call;
    Configure(call);
    call.serverType = c.serverType;
    call.chunkRetry = [](int, uint32_t, int, uint32_t attempts) { return attempts < 2 ? 1 : 0; };
    client.Upload(call, vexio_put, peer_.BaseUrl() + "/files/fail.bin", source.string(),
                  vexio_transfer_chunked);
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.code, c.code);
    EXPECT_EQ(peer_.Requests().size() - before, c.requests);
  }
}

// Each step of a chunked upload (the session request, every part, the commit)
// fails in turn: every run ends with exactly one final callback carrying that
// step's failure, sends nothing after the failed step but the status request
// that asks what arrived, and leaves no file.
TEST_F(ChunkedTest, FailingAnyOneStepEndsTheUploadOnce) {
  // 3 * 65536 + 99 = 196707 bytes, so the six requests are the session request, four parts, and
  // the commit.
  const std::string content = Pattern(3 * kPart + 99, 8);  // four parts
  const fs::path source = local_.Path() / "steps.bin";
  WriteAll(source, content);
  const int steps = 1 + 4 + 1;
  struct Failure {
    const char* name;
    bool reset;
    int sessionCode, partCode, commitCode;
  };
  const Failure failures[] = {
      {"a 503", false, 503, 503, 503},
      {"a broken connection", true, 32, 34, 32},
  };
  for (const Failure& failure : failures) {
    // Requests are numbered 0 to 5, so when step equals steps no request matches failRequest_ and
    // the upload must complete.
    for (int step = 0; step <= steps; ++step) {  // at `steps` nothing fails
      SCOPED_TRACE(std::string(failure.name) + " at request " + std::to_string(step));
      const size_t before = peer_.Requests().size();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        failRequest_ = step;
        failByReset_ = failure.reset;
        // Rewinds the request count so the step numbers line up with this run's requests.
        requestNumber_ = 0;
      }
      Call call;
      {
        VexioClient client(MakeRecord(2000, 60, kPart));
        Configure(call);
        // Never allows a retry, so the first failure of any step is final.
        call.chunkRetry = [](int, uint32_t, int, uint32_t) { return 0; };
        client.Upload(call, vexio_put, peer_.BaseUrl() + "/files/steps.bin", source.string(),
                      vexio_transfer_chunked);
        ASSERT_TRUE(call.Wait());
      }  // destroying the handle waits for any callback still to come
      // Step 0 is the session request and step 5 the commit. Steps 1 to 4 are parts, which fail
      // with partCode.
      const int expected = step == steps       ? 201
                           : step == 0         ? failure.sessionCode
                           : step == steps - 1 ? failure.commitCode
                                               : failure.partCode;
      EXPECT_EQ(call.Finals(), 1);
      EXPECT_EQ(call.final, step == steps ? Call::kCompletion : Call::kError);
      EXPECT_EQ(call.code, expected) << call.textA;
      // A part that failed for good is followed by a status request.
      const bool partFailed = failure.reset && step > 0 && step < steps - 1;
      // Requests up to and including the failed one, capped at six on success, plus the status
      // request. Example: a reset at step 2 gives 3 + 1 = 4 requests.
      EXPECT_EQ(peer_.Requests().size() - before,
                static_cast<size_t>(std::min(step + 1, steps)) + (partFailed ? 1 : 0));
      // No partial or temporary file may be left next to the source.
      EXPECT_EQ(Entries(local_.Path()), std::vector<std::string>{"steps.bin"});
    }
  }
}

TEST_F(ChunkedTest, SourceThatShrinksFailsWith35) {
  const fs::path source = local_.Path() / "shrink.bin";
  // 2 << 20 is 2097152 bytes. The rate limit below keeps the upload running long enough to shrink
  // the file under it.
  WriteAll(source, Pattern(2 << 20, 7));
  VexioClient client(MakeRecord(50));
  vexioSetTargetDataRates(client.Handle(), 1 << 20, 0);  // about two seconds
  Call call;
  std::atomic<bool> shrunk{false};
  call.onProgress = [&](Call&, uint64_t, uint64_t) {
    // exchange makes only the first progress callback truncate the source to 1000 bytes. Later
    // callbacks leave it alone.
    if (!shrunk.exchange(true)) ASSERT_EQ(::truncate(source.c_str(), 1000), 0);
  };
  client.Upload(call, vexio_put, peer_.BaseUrl() + "/files/shrink.bin", source.string());
  ASSERT_TRUE(call.Wait());
  EXPECT_TRUE(shrunk.load());
  EXPECT_EQ(call.final, Call::kError);
  // The upload must notice that the source got shorter than announced and fail with 35, instead of
  // completing.
  EXPECT_EQ(call.code, 35);
}

}  // namespace
}  // namespace qova_test
