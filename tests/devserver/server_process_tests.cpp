// qova-devserver as a process: start-up, faults on the wire, the request log,
// shutdown.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "DevServer.h"
#include "HttpProbe.h"

namespace {

using namespace qova_test;

// Starts the dev server as a child process through the DevServer fixture and checks it from
// outside: its data folder, certificate and URL file, how queued faults change only the requests
// they match, that fault control can be switched off, what the request log keeps and drops, how
// fast SIGTERM ends it, and which command lines it refuses. Each test gets its own server. Login
// builds a token request that trusts the server's CA file, and Fetch sends it through curl. Faults
// are queued with InjectFault and are used up by the requests they answer.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Builds a form-encoded password sign-in for the first test user that trusts the server's own CA
// file; callers change the method, URL or CA file before sending.
Call Login(const DevServer& server) {
  Call call;
  call.method = "POST";
  call.url = server.BaseUrl() + "/oka/login/v1/token";
  call.body = "username=alice&password=alice-pw&client_id=qova-desktop";
  call.caFile = server.CaFile();
  return call;
}

TEST(DevServerProcess, StartsWithPrivateDataFolderCertificateAndUrlFile) {
  DevServer server;
  // rfind with position 0 only looks for a match at the start, so 0 means the base URL begins with
  // the loopback HTTPS prefix.
  EXPECT_EQ(0, server.BaseUrl().rfind("https://127.0.0.1:", 0));
  EXPECT_EQ(server.DataDir() + "/ca.pem", server.CaFile());
  // The url file must hold the base URL followed by exactly one newline.
  EXPECT_EQ(server.BaseUrl() + "\n", ReadFile(server.DataDir() + "/url"));
  struct stat st;
  ASSERT_EQ(0, ::stat(server.DataDir().c_str(), &st));
  // Masking with 0777 keeps only the permission bits: the folder must be owner-only, and the CA
  // key below must be owner read and write.
  EXPECT_EQ(0700u, st.st_mode & 0777);
  ASSERT_EQ(0, ::stat((server.DataDir() + "/ca-key.pem").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // The certificate names localhost too (curl checks it against the CA).
  Call call = Login(server);
  // Same port reached by name, so the request only passes if the certificate also covers
  // localhost.
  call.url = "https://localhost:" + std::to_string(server.Port()) + "/oka/login/v1/token";
  EXPECT_EQ(200, Fetch(call).status);
  // Without the CA the peer is not trusted.
  call.caFile = "/dev/null";
  // /dev/null gives curl an empty CA list, so the handshake itself fails and no HTTP status is
  // looked at.
  EXPECT_NE(CURLE_OK, Fetch(call).code);
}

TEST(DevServerProcess, FaultsShapeTheAnswersOfMatchingRequestsOnly) {
  DevServer server;
  struct Case {
    const char* name;
    std::string fault;
    long status;
    CURLcode code;
    std::string retryAfter;
    std::string bodyPrefix;  // "" when the real answer is expected
  } cases[] = {
      {"status, Retry-After and body",
       R"({"method":"POST","path":"/oka/login/*","status":503,"retryAfter":"5","body":"{\"e\":\"busy\"}"})",
       503, CURLE_OK, "5", "{\"e\":\"busy\"}"},
      {"not JSON", R"({"path":"/oka/*","notJson":true})", 200, CURLE_OK, "", "<html>"},
      {"reset before the body", R"({"path":"*","resetAfterBytes":0})", 200, CURLE_PARTIAL_FILE, "",
       ""},
      {"reset after ten bytes", R"({"path":"*","resetAfterBytes":10})", 200, CURLE_PARTIAL_FILE, "",
       "{\"access_t"},
  };
  // Each case queues one fault and shows that a non-matching request leaves it queued. A sign-in
  // then uses it up, after which the queue must be empty and the next sign-in is answered
  // normally.
  for (const auto& c : cases) {
    server.InjectFault(c.fault);
    // A request that does not match leaves the fault queued.
    Call other = Login(server);
    other.method = "GET";
    other.url = server.BaseUrl() + "/nowhere";
    // A fault with path "*" would also match /nowhere and be used up there, so this probe runs
    // only for faults with a narrower path.
    if (c.fault.find("\"path\":\"*\"") == std::string::npos)
      EXPECT_EQ(404, Fetch(other).status) << c.name;

    Reply reply = Fetch(Login(server));
    EXPECT_EQ(c.status, reply.status) << c.name;
    if (c.code == CURLE_PARTIAL_FILE)
      EXPECT_NE(CURLE_OK, reply.code) << c.name;  // a reset shows as 18 or 56
    else
      EXPECT_EQ(c.code, reply.code) << c.name;
    // An empty expected value stands for no Retry-After header at all.
    EXPECT_EQ(c.retryAfter, HeaderValue(reply.headers, "Retry-After")) << c.name;
    if (!c.bodyPrefix.empty())
      EXPECT_EQ(0, reply.body.rfind(c.bodyPrefix, 0)) << c.name << ": " << reply.body;
    // For resets the body must stop exactly at the prefix: 0 bytes for resetAfterBytes 0, and the
    // 10 bytes shown for resetAfterBytes 10.
    if (c.code == CURLE_PARTIAL_FILE) EXPECT_EQ(c.bodyPrefix.size(), reply.body.size()) << c.name;
    EXPECT_EQ("{\"faults\":[]}", server.Control("GET", "/_dev/faults", "")) << c.name;
    EXPECT_EQ(CURLE_OK, Fetch(Login(server)).code) << c.name;  // used up
  }

  // A count of two hits two requests; control calls are never faulted.
  server.InjectFault(R"({"path":"*","status":500,"count":2})");
  // The control listing reports the remaining count before any request uses the fault.
  EXPECT_NE(std::string::npos, server.Control("GET", "/_dev/faults", "").find("\"count\":2"));
  EXPECT_EQ(500, Fetch(Login(server)).status);
  EXPECT_EQ(500, Fetch(Login(server)).status);
  EXPECT_EQ(200, Fetch(Login(server)).status);
  server.InjectFault(R"({"path":"*","status":500})");
  // DELETE empties the queue, so the 500 fault queued just before never answers anything.
  server.Control("DELETE", "/_dev/faults", "");
  EXPECT_EQ(200, Fetch(Login(server)).status);
  // A status that is not a number is refused when queued, which InjectFault reports by throwing.
  EXPECT_THROW(server.InjectFault(R"({"status":"oops"})"), std::runtime_error);
}

TEST(DevServerProcess, DelayAndTrickleSlowTheAnswer) {
  DevServer server;
  server.InjectFault(R"({"path":"/oka/*","delayMs":400})");
  auto started = std::chrono::steady_clock::now();
  Reply delayed = Fetch(Login(server));
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(200, delayed.status);
  // The delay comes on top of normal handling, so 400 ms is only a lower bound.
  EXPECT_GE(elapsed, std::chrono::milliseconds(400));

  // One byte a second: within 1.5 s only the first bytes of the status line
  // can have arrived.
  server.InjectFault(R"({"path":"/oka/*","trickle":true})");
  Call call = Login(server);
  // At one byte a second, 1500 ms cannot cover a whole status line, so curl times out before it
  // knows any status and the status stays 0.
  call.timeoutMs = 1500;
  Reply trickled = Fetch(call);
  EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, trickled.code);
  EXPECT_EQ(0, trickled.status);
}

TEST(DevServerProcess, WithoutFaultInjectionControlResourcesDoNotExist) {
  DevServerOptions options;
  options.faultInjection = false;
  DevServer server(options);
  Call call;
  call.caFile = server.CaFile();
  // The same body is posted to both control paths; with fault injection off, each must answer 404
  // while the ordinary sign-in keeps working.
  for (const char* path : {"/_dev/faults", "/_dev/tokens/expire"}) {
    call.method = "POST";
    call.url = server.BaseUrl() + path;
    call.body = R"({"path":"*","status":500,"user":"alice"})";
    EXPECT_EQ(404, Fetch(call).status) << path;
  }
  EXPECT_EQ(200, Fetch(Login(server)).status);
}

TEST(DevServerProcess, LogsOneLinePerRequestWithoutQueryOrSecrets) {
  DevServer server;
  std::string token = server.SignIn("alice", "alice-pw");
  Call logout;
  logout.url = server.BaseUrl() + "/oka/logout/v1?client_id=qova-desktop&access_token=" + token;
  logout.caFile = server.CaFile();
  ASSERT_EQ(200, Fetch(logout).status);
  // The log is read only after Stop returns with the process ended, so every request line is
  // already in the file.
  server.Stop();
  std::string log = ReadFile(server.DataDir() + "/devserver.log");
  // The space after the status keeps the match from taking a longer number that merely starts with
  // 200.
  EXPECT_NE(std::string::npos, log.find("POST /oka/login/v1/token 200 ")) << log;
  EXPECT_NE(std::string::npos, log.find("GET /oka/logout/v1 200 ")) << log;
  // None of the token from the query, the password from the form body or the query parameter name
  // may appear, so each line leaves the query out.
  EXPECT_EQ(std::string::npos, log.find(token));
  EXPECT_EQ(std::string::npos, log.find("alice-pw"));
  EXPECT_EQ(std::string::npos, log.find("access_token="));
}

TEST(DevServerProcess, SigtermStopsPromptlyEvenWithOpenConnections) {
  DevServer server;
  // A request whose answer is delayed and a kept-alive connection.
  server.InjectFault(R"({"path":"/oka/*","delayMs":30000})");
  // The client waits up to 15 s while the server holds its answer for 30 s, so the connection is
  // still open when Stop sends SIGTERM.
  std::thread slow([&] {
    Call call = Login(server);
    call.timeoutMs = 15000;
    Fetch(call);
  });
  // Gives the request time to reach the server before Stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto started = std::chrono::steady_clock::now();
  int status = server.Stop();
  auto elapsed = std::chrono::steady_clock::now() - started;
  slow.join();
  ASSERT_TRUE(WIFEXITED(status)) << status;  // not killed by the fixture's SIGKILL
  EXPECT_EQ(0, WEXITSTATUS(status));
  // 8 s is well under both the 30 s delay and the client's 15 s timeout, so passing means the open
  // connection did not hold up shutdown.
  EXPECT_LT(elapsed, std::chrono::seconds(8));
}

TEST(DevServerProcess, RefusesBadCommandLines) {
  // 70000 lies beyond the 16-bit port range and an empty command line is refused too, so both must
  // exit with 2; --help alone must exit with 0.
  for (const std::string& args :
       {std::string("--port 70000"), std::string(""), std::string("--help")}) {
    std::string command = std::string(QOVA_DEVSERVER_PATH) + " " + args + " > /dev/null 2>&1";
    // On POSIX, std::system returns a wait status, so WIFEXITED and WEXITSTATUS decode it; the
    // command itself throws the output away.
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(args == "--help" ? 0 : 2, WEXITSTATUS(status)) << args;
  }
}

}  // namespace
