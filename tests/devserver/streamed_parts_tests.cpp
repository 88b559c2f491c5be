// Chunked-upload parts over a real connection: a part the session takes as it
// is streams into the session's part file while it arrives; anything else
// (another user, a bad token, a queued fault, a racing part) is answered as a
// whole body is.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "ContentMd5.h"
#include "DevHttpServer.h"
#include "FaultInjector.h"
#include "HttpProbe.h"
#include "IdentityService.h"
#include "SyncService.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace qova_test;

// Above the HTTP layer's in-memory limit, so a part that does not stream
// shows up in its temporary body file.
constexpr std::size_t kPart = 2 << 20;

// Runs the HTTP server and the identity and sync services inside this process on plain HTTP.
// Upload parts go over raw sockets, so a part can be paused mid-body, cut off with a reset, or
// raced by other parts. Two folders are watched: content/tmp holds the session's part file, and
// tmp holds bodies the HTTP layer keeps whole. Their byte counts show whether an arriving part
// streams into the session or is buffered first. Each test begins a session on Root/f.bin, sends
// parts, and ends with a commit whose digest and downloaded bytes must match the expected data;
// RandomBytes is seeded, so a seed always yields the same bytes.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(generator());
  return data;
}

// Polls the condition every 2 ms for up to 5 s and reports whether it came true in time.
bool WaitFor(const std::function<bool()>& done) {
  return qova_test::WaitUntil(done, std::chrono::seconds(5), std::chrono::milliseconds(2));
}

// Sums the sizes of regular files directly inside the folder without descending into subfolders.
// Errors are ignored, so a missing folder counts as 0 bytes.
std::uint64_t BytesIn(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored))
    if (entry.is_regular_file(ignored)) total += entry.file_size(ignored);
  return total;
}

// One plain connection driven byte by byte.
class RawConnection {
 public:
  // Connects to the loopback address on the given port. A failed socket call skips connect through
  // the short-circuit and throws the same error.
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("connect failed");
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }

  // send may take only part of the buffer, so the loop sends the rest again. MSG_NOSIGNAL turns a
  // closed peer into an error return instead of SIGPIPE, and any error or zero return throws.
  void Send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<std::size_t>(n);
    }
  }
  // Gives up mid-body the hard way: a reset.
  void Reset() {
    // Linger on with a zero timeout makes close send a reset and drop unsent data instead of
    // closing normally; fd_ becomes -1 so the destructor does not close it again.
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = -1;
  }
  // The status of the answer; 0 when none arrives within 10 s.
  int Status() {
    // Reads until the blank line that ends the head, until the peer closes, or until 10 s pass.
    // poll waits 100 ms at a time so the deadline is checked again, and the first status found in
    // what arrived is returned.
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received.find("\r\n\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    const auto statuses = Statuses(received);
    return statuses.empty() ? 0 : statuses.front();
  }

 private:
  // The socket, or -1 once Reset has closed it.
  int fd_;
};

// Builds the services directly, so the test can read their folders while a part is still on the
// wire.
class StreamedParts : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, and two worker threads let a racing part be served
  // while another connection is still sending. Identity and sync are built before the server,
  // which takes references to them, and the Root folder every test uploads into is created last.
  void SetUp() override {
    options_.dataDir = folder_.Path().string();
    options_.port = 0;
    options_.plain = true;
    options_.workerThreads = 2;
    options_.users = {{"alice", "alice-pw"}, {"mallory", "mallory-pw"}};
    options_.sync.dataDir = options_.dataDir;
    options_.sync.faultInjection = true;
    identity_ = std::make_unique<devserver::IdentityService>(options_.dataDir + "/identity.db",
                                                             options_.users, 3600);
    sync_ = std::make_unique<devserver::SyncService>(options_.sync);
    server_ =
        std::make_unique<devserver::DevHttpServer>(options_, *identity_, *sync_, &faults_, nullptr);
    server_->Start();
    alice_ = SignIn("alice", "alice-pw");
    mallory_ = SignIn("mallory", "mallory-pw");
    ASSERT_EQ(201, Api("PUT", "/api/v1/resources/Root",
                       {"Content-Type: application/vnd.corvalo.resource+json"})
                       .status);
  }

  // New connections stop before the sync service shuts down, and the server itself is stopped only
  // after that.
  void TearDown() override {
    server_->StopAccepting();
    sync_->Shutdown();
    server_->Stop();
    sync_.reset();
    server_.reset();
  }

  // Skips the 16 characters of the "access_token":" key to reach the token and takes everything up
  // to the next quote. A non-200 answer or a missing key throws.
  std::string SignIn(const std::string& user, const std::string& password) {
    Call call;
    call.method = "POST";
    call.url = server_->BaseUrl() + "/oka/login/v1/token";
    call.body = "client_id=qova-desktop&username=" + user + "&password=" + password;
    const Reply reply = Fetch(call);
    std::size_t at = reply.body.find("\"access_token\":\"");
    if (reply.status != 200 || at == std::string::npos) throw std::runtime_error("sign-in failed");
    at += 16;
    return reply.body.substr(at, reply.body.find('"', at) - at);
  }

  // Caller headers come first and the first user's bearer token is always appended, so these
  // requests act as that user.
  Reply Api(const std::string& method, const std::string& path,
            std::vector<std::string> headers = {}, const std::string& body = "") {
    Call call;
    call.method = method;
    call.url = server_->BaseUrl() + path;
    call.body = body;
    call.headers = std::move(headers);
    call.headers.push_back("X-User-Token: Bearer " + alice_);
    return Fetch(call);
  }

  // Opens a session for Root/f.bin; returns its path.
  std::string Begin(std::uint64_t length) {
    // Location is an absolute URL; cutting off the base URL leaves the session path used in
    // request lines.
    const Reply reply =
        Api("POST", "/api/v1/resources/Root/f.bin",
            {"X-Upload-Session: begin", "X-Upload-Length: " + std::to_string(length)});
    EXPECT_EQ(202, reply.status) << reply.body;
    return HeaderValue(reply.headers, "Location").substr(server_->BaseUrl().size());
  }

  // Content-Range is inclusive: first 2097152 with size 2097152 out of 6291456 gives bytes
  // 2097152-4194303/6291456, and the same size goes into Content-Length. Only the head is built
  // here; the body follows separately.
  static std::string PartHead(const std::string& session, const std::string& token,
                              std::uint64_t first, std::uint64_t size, std::uint64_t total) {
    return "PUT " + session + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-User-Token: Bearer " + token +
           "\r\nContent-Range: bytes " + std::to_string(first) + "-" +
           std::to_string(first + size - 1) + "/" + std::to_string(total) +
           "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  }

  // Sends bytes [first, first + kPart) of `data` as one part.
  int Part(const std::string& session, const std::string& data, std::uint64_t first) {
    // Each part gets a new connection and carries the whole part at once, sent as the first user.
    RawConnection connection(server_->Port());
    connection.Send(PartHead(session, alice_, first, kPart, data.size()) +
                    data.substr(first, kPart));
    return connection.Status();
  }

  // Commits with the digest of `data`; true when the asset then holds exactly `data`.
  ::testing::AssertionResult CommitsAs(const std::string& session, const std::string& data) {
    // Fails when the commit answers anything but 201, or when the downloaded asset differs from
    // data in any byte.
    const Reply commit =
        Api("POST", session, {"X-Upload-Session: commit", "Content-MD5: " + ContentMd5(data)});
    if (commit.status != 201)
      return ::testing::AssertionFailure() << "commit answered " << commit.status;
    const Reply download =
        Api("GET", "/api/v1/resources/Root/f.bin", {"Accept: application/octet-stream"});
    if (download.status != 200 || download.body != data)
      return ::testing::AssertionFailure()
             << "the asset holds other bytes (" << download.status << ")";
    return ::testing::AssertionSuccess();
  }

  std::uint64_t PartFileBytes() const { return BytesIn(folder_.Path() / "content" / "tmp"); }
  std::uint64_t BodyFileBytes() const { return BytesIn(folder_.Path() / "tmp"); }

  TempFolder folder_{"devserver_streamed"};
  devserver::ServerOptions options_;
  std::unique_ptr<devserver::IdentityService> identity_;
  std::unique_ptr<devserver::SyncService> sync_;
  // The fault queue the server consults; declared before server_, so it is destroyed after it.
  devserver::FaultInjector faults_;
  std::unique_ptr<devserver::DevHttpServer> server_;
  std::string alice_, mallory_;
};

TEST_F(StreamedParts, PartCutOffMidBodyAndSentAgainGivesTheRightContentAndDigest) {
  const std::string data = RandomBytes(3 * kPart, 5);
  const std::string session = Begin(data.size());
  // The first part arrives whole before the cut one, so the session already has 2 MiB on file.
  ASSERT_EQ(204, Part(session, data, 0));
  {
    // Other bytes than the real part: nothing of them may survive.
    const std::string wrong = RandomBytes(kPart, 6);
    RawConnection cut(server_->Port());
    cut.Send(PartHead(session, alice_, kPart, kPart, data.size()) + wrong.substr(0, kPart / 2));
    // Waiting for 3 MiB, the first part plus half of the wrong one, shows that the wrong bytes
    // reach the session file before their part is complete.
    ASSERT_TRUE(WaitFor([&] { return PartFileBytes() >= kPart + kPart / 2; }))
        << "the part is written into the session file while it arrives";
    cut.Reset();
  }
  // Sending the real part again must fully replace the half-written wrong bytes, which the
  // commit's digest and download then check.
  EXPECT_EQ(204, Part(session, data, kPart));
  EXPECT_EQ(204, Part(session, data, 2 * kPart));
  EXPECT_TRUE(CommitsAs(session, data));
}

TEST_F(StreamedParts, PartsRacingAStreamedPartAreAnsweredAsTheUploadStands) {
  const std::string data = RandomBytes(2 * kPart, 7);
  std::string other = data;
  other.replace(0, kPart, RandomBytes(kPart, 8));
  const std::string session = Begin(data.size());

  // This connection sends half of part 0 and then pauses, keeping its part open while other parts
  // race it.
  RawConnection streaming(server_->Port());
  streaming.Send(PartHead(session, alice_, 0, kPart, data.size()) + data.substr(0, kPart / 2));
  ASSERT_TRUE(WaitFor([&] { return PartFileBytes() >= kPart / 2; }));
  EXPECT_EQ(204, Part(session, data, kPart)) << "parts come in any order, several at once";
  // The same range completed first: it counts, and the streamed one becomes
  // its repeat, writing nothing more.
  EXPECT_EQ(204, Part(session, other, 0));
  // The rest of the paused part arrives now, and it is still answered 204 although its range was
  // already complete.
  streaming.Send(data.substr(kPart / 2, kPart - kPart / 2));
  EXPECT_EQ(204, streaming.Status());

  // other equals data past the first part, so this resend changes nothing. The commit must match
  // other, which shows the paused part wrote no bytes after losing the race.
  EXPECT_EQ(204, Part(session, other, kPart));
  EXPECT_TRUE(CommitsAs(session, other));
}

TEST_F(StreamedParts, PartsTheSessionWouldRefuseNeverReachItsFile) {
  const std::string data = RandomBytes(kPart, 9);
  const std::string session = Begin(data.size());
  struct Case {
    const char* what;
    std::string token;
    const char* fault;  // queued before the part, or null
    int status;
  } cases[] = {
      {"another user's part", mallory_, nullptr, 404},
      {"an unknown token", "not-a-token", nullptr, 401},
      {"a part a queued fault answers", alice_,
       R"({"method":"PUT","path":"/api/v1/uploads/*","status":503})", 503},
  };
  // Each refused part is sent half at first. Its bytes must appear only as a whole-body file,
  // never in the session's part file, both before and after the answer.
  for (const auto& c : cases) {
    // The fault is queued through the server's control resource, so the part itself is the request
    // that uses it.
    if (c.fault)
      ASSERT_EQ(201,
                Api("POST", "/_dev/faults", {"Content-Type: application/json"}, c.fault).status);
    RawConnection connection(server_->Port());
    connection.Send(PartHead(session, c.token, 0, kPart, data.size()) + data.substr(0, kPart / 2));
    ASSERT_TRUE(WaitFor([&] { return BodyFileBytes() >= kPart / 2; }))
        << c.what << ": kept as a whole body";
    EXPECT_EQ(0u, PartFileBytes()) << c.what;
    connection.Send(data.substr(kPart / 2));
    EXPECT_EQ(c.status, connection.Status()) << c.what;
    EXPECT_EQ(0u, PartFileBytes()) << c.what;
    // The whole-body file must go away once the part is answered, leaving tmp empty for the next
    // case.
    ASSERT_TRUE(WaitFor([&] { return BodyFileBytes() == 0; })) << c.what;
  }
  // After every refusal the session still takes the real part and commits, so none of the refused
  // parts touched it.
  EXPECT_EQ(204, Part(session, data, 0));
  EXPECT_TRUE(CommitsAs(session, data));
}

}  // namespace
