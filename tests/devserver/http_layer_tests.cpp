// The HTTP front of the development server, driven in-process with a scripted
// handler in place of the sync service.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "CertificateAuthority.h"
#include "DevHttpServer.h"
#include "FaultInjector.h"
#include "HttpProbe.h"
#include "IdentityService.h"
#include "TestSupport.h"

namespace {

using namespace qova_test;
using devserver::HttpRequest;
using devserver::HttpResponse;
using devserver::Respond;

// Records what reached it and answers with what the test scripted.
class ScriptedHandler : public devserver::RequestHandler {
 public:
  // Every request is recorded before the scripted mode is applied. The mode is checked in order:
  // drop the respond, hold it, answer from another thread, or answer inline.
  void Handle(HttpRequest request, Respond respond) override {
    std::unique_lock<std::mutex> lock(mutex_);
    Seen seen{request, "", false};
    // A body file is read while the request is still in hand. The tests later check that the
    // server removes its temporary files once the answer went out, so reading it afterwards could
    // find nothing.
    if (!request.bodyFile.empty()) {
      std::ifstream in(request.bodyFile, std::ios::binary);
      seen.fileBody.assign(std::istreambuf_iterator<char>(in), {});
      seen.fileExisted = true;
    }
    seen_.push_back(seen);
    // The respond is simply destroyed unused. The test expecting 500 shows that the server answers
    // such a request by itself.
    if (dropRespond_) return;  // never answers
    if (hold_) {
      held_.push_back(respond);
      heldChanged_.notify_all();
      return;
    }
    if (answerLater_) {
      // From another thread, after the handler returned.
      std::thread([respond, response = next_] { respond(response); }).detach();
      return;
    }
    HttpResponse response = next_;
    // The lock is released before respond runs inline, so server code reached through respond
    // never runs with the handler's lock held.
    lock.unlock();
    respond(std::move(response));
  }

  struct Seen {
    HttpRequest request;
    std::string fileBody;
    bool fileExisted;
  };
  // Returns a copy, so callers can look at it without holding the lock.
  std::vector<Seen> SeenRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  // Keeps the next responds, as a long poll does, until the test answers them.
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
  }
  // False when fewer than count responds are held after 10 s.
  bool WaitForHeld(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return heldChanged_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return held_.size() >= count; });
  }
  // The held responds are taken out under the lock and answered outside it, all with the same
  // response. hold_ stays set, so later requests are held too.
  void AnswerHeld(const HttpResponse& response) {
    std::vector<Respond> held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held.swap(held_);
    }
    for (auto& respond : held) respond(response);
  }
  // The scripted answer is reused for every request until the next Script call. Each call also
  // resets both flags to the values it is given.
  void Script(HttpResponse response, bool answerLater = false, bool dropRespond = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    next_ = std::move(response);
    answerLater_ = answerLater;
    dropRespond_ = dropRespond;
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
  HttpResponse next_;
  bool answerLater_ = false;
  bool dropRespond_ = false;
  bool hold_ = false;
  std::vector<Respond> held_;
  std::condition_variable heldChanged_;
};

class HttpLayer : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port. A plain server gets no certificate, so
  // certificate_.caFile stays empty and Fetch sets no CA. Signing in last makes token_ ready for
  // Api().
  void StartServer(bool plain) {
    options_.dataDir = folder_.Path().string();
    options_.port = 0;
    options_.plain = plain;
    options_.workerThreads = 2;
    options_.sync.faultInjection = true;
    options_.users = {{"alice", "alice-pw"}};
    if (!plain) certificate_ = devserver::EnsureServerCertificate(options_.dataDir);
    identity_ = std::make_unique<devserver::IdentityService>(options_.dataDir + "/identity.db",
                                                             options_.users, 3600);
    // The scripted handler stands in for the sync service. faults_ is shared, so tests can queue
    // faults directly on it.
    server_ = std::make_unique<devserver::DevHttpServer>(options_, *identity_, handler_, &faults_,
                                                         plain ? nullptr : &certificate_);
    server_->Start();
    token_ = SignIn();
  }

  // Stop runs whenever a server was made, including one built without Start.
  void TearDown() override {
    if (server_) server_->Stop();
  }

  // A password grant sent as a form body. The token is pulled out by a plain string search; "" on
  // any failure, which tests assert against.
  std::string SignIn() {
    Call call;
    call.method = "POST";
    call.url = server_->BaseUrl() + "/oka/login/v1/token";
    call.body = "client_id=qova-desktop&username=alice&password=alice-pw";
    call.caFile = certificate_.caFile;
    Reply reply = Fetch(call);
    size_t at = reply.body.find("\"access_token\":\"");
    if (reply.status != 200 || at == std::string::npos) return "";
    // 16 is the length of "\"access_token\":\"", so at now points at the first character of the
    // token.
    at += 16;
    return reply.body.substr(at, reply.body.find('"', at) - at);
  }

  Call Api(const std::string& method, const std::string& path) {
    Call call;
    call.method = method;
    call.url = server_->BaseUrl() + path;
    call.caFile = certificate_.caFile;
    call.headers.push_back("X-User-Token: Bearer " + token_);
    return call;
  }

  // Files left in the data folder's tmp folder. std::filesystem::directory_iterator throws if that
  // folder does not exist.
  std::vector<std::string> TempFiles() {
    std::vector<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(folder_.Path() / "tmp"))
      names.push_back(entry.path().string());
    return names;
  }

  // Members are destroyed in reverse order, so server_ goes before faults_, handler_ and
  // identity_, which it refers to.
  TempFolder folder_{"devserver_http"};
  devserver::ServerOptions options_;
  devserver::ServerCertificate certificate_;
  std::unique_ptr<devserver::IdentityService> identity_;
  ScriptedHandler handler_;
  devserver::FaultInjector faults_;
  std::unique_ptr<devserver::DevHttpServer> server_;
  std::string token_;
};

TEST_F(HttpLayer, SignedInRequestReachesHandlerWithUserTokenAndSplitTarget) {
  StartServer(false);
  ASSERT_FALSE(token_.empty());
  HttpResponse answer;
  answer.status = 207;
  answer.body = "{\"ok\":true}";
  answer.SetHeader("ETag", "\"v1\"");
  handler_.Script(answer);

  Call call = Api("POST", "/api/v1/resources/a%20b?x=1&y=2");
  call.body = "{\"small\":1}";
  call.headers.push_back("X-Custom: Value");
  Reply reply = Fetch(call);
  ASSERT_EQ(CURLE_OK, reply.code);
  EXPECT_EQ(207, reply.status);
  EXPECT_EQ("{\"ok\":true}", reply.body);
  EXPECT_EQ("\"v1\"", HeaderValue(reply.headers, "ETag"));

  auto seen = handler_.SeenRequests();
  ASSERT_EQ(1u, seen.size());
  const HttpRequest& request = seen[0].request;
  EXPECT_EQ("POST", request.method);
  // The path keeps its percent-encoding ("%20") as sent, and the query is split off at '?'.
  EXPECT_EQ("/api/v1/resources/a%20b", request.path);
  EXPECT_EQ("x=1&y=2", request.query);
  EXPECT_EQ("alice", request.user);
  EXPECT_EQ(token_, request.token);
  EXPECT_EQ(server_->BaseUrl(), request.baseUrl);
  // The header is found with a lower-case name, so lookup ignores case.
  EXPECT_EQ("Value", request.Header("x-custom"));
  EXPECT_EQ("{\"small\":1}", request.body);
  // A small body stays in memory, with no body file.
  EXPECT_TRUE(request.bodyFile.empty());
}

TEST_F(HttpLayer, ApiWithoutValidBearerTokenIs401AndNeverReachesHandler) {
  StartServer(false);
  const std::vector<std::string> badHeaders = {
      "",                                 // no header at all
      "X-User-Token: " + token_,          // no scheme
      "X-User-Token: Basic " + token_,    // wrong scheme
      "X-User-Token: Bearer x" + token_,  // unknown token
      "X-User-Token: Bearer ",            // empty token
      "Authorization: Bearer " + token_,  // right token, wrong header
  };
  for (const auto& header : badHeaders) {
    Call call = Api("GET", "/api/v1/");
    call.headers.clear();
    if (!header.empty()) call.headers.push_back(header);
    Reply reply = Fetch(call);
    EXPECT_EQ(401, reply.status) << header;
    EXPECT_NE(std::string::npos, reply.body.find("invalid_token")) << header;
  }
  // No rejected request reached the handler.
  EXPECT_TRUE(handler_.SeenRequests().empty());

  // The scheme is case-insensitive.
  Call call = Api("GET", "/api/v1/");
  // A lower-case "bearer" is accepted.
  call.headers = {"X-User-Token: bearer " + token_};
  EXPECT_EQ(200, Fetch(call).status);
}

// Paths outside the API are tried with no token. "/_dev/faults" is answered by the server's fault
// injector itself; any other "/_dev/" path goes to the handler.
TEST_F(HttpLayer, RoutesOutsideApiAndControlResources) {
  StartServer(false);
  struct Case {
    const char* path;
    int status;
    bool reachesHandler;
  } cases[] = {
      {"/", 404, false},
      {"/apix/v1", 404, false},
      {"/oka/unknown", 404, false},
      {"/_dev/faults", 200, false},
      {"/_dev/something-else", 200, true},  // the sync service's own control resources
  };
  for (const auto& c : cases) {
    Call call = Api("GET", c.path);
    call.headers.clear();
    size_t before = handler_.SeenRequests().size();
    EXPECT_EQ(c.status, Fetch(call).status) << c.path;
    EXPECT_EQ(c.reachesHandler, handler_.SeenRequests().size() > before) << c.path;
  }
}

TEST_F(HttpLayer, LargeAndChunkedBodiesArriveInATemporaryFileRemovedAfterTheAnswer) {
  StartServer(false);
  std::string large(3 * 1024 * 1024 + 17, '\0');
  // The byte pattern keeps changing, so a shifted or reordered piece of the body would not match.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 4096);
  // 1 MiB is the in-memory limit. A body of that size stays in memory, while the 3 MiB one goes to
  // a file. A chunked body goes to a file even when small, because its length is not known in
  // advance.
  const std::string small(1024 * 1024, 's');  // exactly at the in-memory limit

  struct Case {
    const char* name;
    const std::string* body;
    bool chunked;
    bool inFile;
  } cases[] = {
      {"at the limit", &small, false, false},
      {"over the limit", &large, false, true},
      {"chunked, unknown length", &small, true, true},
  };
  for (const auto& c : cases) {
    size_t before = handler_.SeenRequests().size();
    Call call = Api("PUT", "/api/v1/resources/f");
    call.body = *c.body;
    if (c.chunked) call.headers.push_back("Transfer-Encoding: chunked");
    Reply reply = Fetch(call);
    ASSERT_EQ(200, reply.status) << c.name;
    auto seen = handler_.SeenRequests();
    ASSERT_EQ(before + 1, seen.size()) << c.name;
    const auto& got = seen.back();
    EXPECT_EQ(c.body->size(), got.request.bodySize) << c.name;
    EXPECT_EQ(c.inFile, !got.request.bodyFile.empty()) << c.name;
    if (c.inFile) {
      EXPECT_TRUE(got.fileExisted) << c.name;
      EXPECT_TRUE(got.fileBody == *c.body) << c.name;
      // The temporary file lies under the data folder's "tmp/".
      EXPECT_EQ(0, got.request.bodyFile.rfind(folder_.Path().string() + "/tmp/", 0)) << c.name;
    } else {
      EXPECT_TRUE(got.request.body == *c.body) << c.name;
    }
  }
  // After all three answers, no temporary file is left.
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(HttpLayer, FileAnswerStreamsTheRangeAndHeadAnnouncesItsLength) {
  StartServer(false);
  std::string content(5 * 1024 * 1024 + 3, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  std::string file = (folder_.Path() / "content.bin").string();
  std::ofstream(file, std::ios::binary) << content;

  struct Case {
    std::uint64_t offset, length;
  } cases[] = {
      {0, content.size()}, {1024 * 1024 + 5, 2 * 1024 * 1024 + 1}, {content.size() - 1, 1}, {7, 0}};
  for (const auto& c : cases) {
    HttpResponse answer;
    // The status is the one the test scripts. The server sends what the answer holds.
    answer.status = c.offset == 0 ? 200 : 206;
    answer.file = file;
    answer.fileOffset = c.offset;
    answer.fileLength = c.length;
    handler_.Script(answer);
    Reply reply = Fetch(Api("GET", "/api/v1/resources/content.bin"));
    ASSERT_EQ(CURLE_OK, reply.code) << c.offset;
    EXPECT_EQ(answer.status, reply.status);
    EXPECT_TRUE(reply.body == content.substr(c.offset, c.length)) << c.offset;

    // HEAD with the same scripted file answer sends the range's length as Content-Length and no
    // body.
    Reply head = Fetch(Api("HEAD", "/api/v1/resources/content.bin"));
    EXPECT_EQ(CURLE_OK, head.code);
    EXPECT_EQ(std::to_string(c.length), HeaderValue(head.headers, "Content-Length"));
    EXPECT_TRUE(head.body.empty());
  }

  // A HEAD answer with an empty body keeps the length the handler announced.
  HttpResponse headAnswer;
  headAnswer.SetHeader("Content-Length", "12345");
  handler_.Script(headAnswer);
  Reply head = Fetch(Api("HEAD", "/api/v1/resources/x"));
  EXPECT_EQ("12345", HeaderValue(head.headers, "Content-Length"));

  // A file that is shorter than announced ends the connection early instead
  // of hanging the client.
  HttpResponse shortAnswer;
  shortAnswer.file = file;
  // The file is 100 bytes shorter than announced, so the transfer fails rather than hanging the
  // client.
  shortAnswer.fileLength = content.size() + 100;
  handler_.Script(shortAnswer);
  EXPECT_NE(CURLE_OK, Fetch(Api("GET", "/api/v1/resources/x")).code);

  // A missing file is a server error, not a crash.
  shortAnswer.file = file + ".missing";
  handler_.Script(shortAnswer);
  // A missing file gives 500.
  EXPECT_EQ(500, Fetch(Api("GET", "/api/v1/resources/x")).status);
}

// File bodies over TLS leave as records sealed outside the TLS stream: the
// connection must stay in step for the answers after them.
TEST_F(HttpLayer, TlsConnectionCarriesFileAndMemoryAnswersInTurn) {
  StartServer(false);
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
  const std::string file = (folder_.Path() / "content.bin").string();
  std::ofstream(file, std::ios::binary) << content;

  // One easy handle is reused for all requests, so libcurl keeps one connection and every answer
  // travels on it after the one before.
  CURL* curl = curl_easy_init();
  ASSERT_NE(nullptr, curl);
  curl_slist* headers = curl_slist_append(nullptr, ("X-User-Token: Bearer " + token_).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, (server_->BaseUrl() + "/api/v1/x").c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CAINFO, certificate_.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &ProbeAppend);
  struct Case {
    std::uint64_t offset, length;  // of the file; length 0: an in-memory answer
  } cases[] = {{0, content.size()}, {0, 0}, {5, 1}, {1 << 20, 2 << 20}, {0, 0}};
  for (const auto& c : cases) {
    HttpResponse answer;
    answer.body = "in memory";
    // A length of 0 means an in-memory answer. With a file set, the in-memory body is not sent, as
    // the expected content shows.
    if (c.length) {
      answer.file = file;
      answer.fileOffset = c.offset;
      answer.fileLength = c.length;
    }
    handler_.Script(answer);
    std::string body;
    // A fresh string per request, so each body is checked alone.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    ASSERT_EQ(CURLE_OK, curl_easy_perform(curl)) << c.offset << "+" << c.length;
    EXPECT_TRUE(body == (c.length ? content.substr(c.offset, c.length) : answer.body))
        << c.offset << "+" << c.length;
  }
  long connections = -1;
  // CURLINFO_NUM_CONNECTS counts the new connections the last transfer made; 0 means it reused the
  // open one.
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connections);
  EXPECT_EQ(0, connections) << "the last request reused the connection";
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

TEST_F(HttpLayer, AnswersFromOtherThreadsAndDroppedRespondsBothReachTheClient) {
  StartServer(false);
  HttpResponse answer;
  answer.status = 202;
  answer.body = "later";
  handler_.Script(answer, /*answerLater=*/true);
  Reply reply = Fetch(Api("GET", "/api/v1/x"));
  EXPECT_EQ(202, reply.status);
  EXPECT_EQ("later", reply.body);

  handler_.Script(answer, false, /*dropRespond=*/true);
  // A dropped respond still reaches the client, as a 500.
  EXPECT_EQ(500, Fetch(Api("GET", "/api/v1/x")).status);
}

TEST_F(HttpLayer, HeldRequestsAnsweredAfterTheListenerClosedStillReachTheirClients) {
  // The order of a shutdown: stop accepting, let the service answer what it
  // holds, then stop.
  StartServer(false);
  handler_.Hold();
  std::vector<std::thread> clients;
  std::vector<Reply> replies(3);
  for (auto& reply : replies)
    clients.emplace_back([this, &reply] {
      Call call = Api("GET", "/api/v1/notifications");
      // 8 s keeps each client waiting past the point where the test answers, and within the 10 s
      // that WaitForHeld allows.
      call.timeoutMs = 8000;
      reply = Fetch(call);
    });
  // All three requests must be held before accepting stops, or one could be refused instead of
  // held.
  ASSERT_TRUE(handler_.WaitForHeld(replies.size()));
  server_->StopAccepting();
  // A short pause, so the listener is closed before the answers go out.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  HttpResponse answer;
  answer.body = "{\"_links\":{}}";
  handler_.AnswerHeld(answer);
  for (auto& client : clients) client.join();
  for (const auto& reply : replies) {
    EXPECT_EQ(CURLE_OK, reply.code);
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ(answer.body, reply.body);
  }
}

TEST_F(HttpLayer, HeaderValuesThatWouldSplitTheAnswerAreDropped) {
  StartServer(false);
  HttpResponse answer;
  // The CRLF would start a header of its own. The whole value is dropped, while the other header
  // still goes out.
  answer.SetHeader("X-Evil", "a\r\nSet-Cookie: x=1");
  answer.SetHeader("X-Fine", "ok");
  handler_.Script(answer);
  Reply reply = Fetch(Api("GET", "/api/v1/x"));
  EXPECT_EQ(200, reply.status);
  EXPECT_EQ("ok", HeaderValue(reply.headers, "X-Fine"));
  EXPECT_EQ("", HeaderValue(reply.headers, "Set-Cookie"));
}

// Raw bytes need no TLS: the parser is the same.
TEST_F(HttpLayer, MalformedRequestsGet4xxAndTheServerKeepsServing) {
  // A plain server, so raw bytes can be sent without TLS.
  StartServer(true);
  const std::string host = "Host: 127.0.0.1\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    bool halfClose;
    int status;
  } cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", false, 400},
      {"NUL in the path", std::string("GET /api/v1/a\0b HTTP/1.1\r\n", 26) + host + "\r\n", false,
       400},
      {"absolute-form target", "GET http://127.0.0.1/api/v1/ HTTP/1.1\r\n" + host + "\r\n", false,
       400},
      {"oversized header",
       "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(70 * 1024, 'b') + "\r\n\r\n", false,
       431},
      {"bad Content-Length", "POST /x HTTP/1.1\r\n" + host + "Content-Length: 12abc\r\n\r\n", false,
       400},
      {"body shorter than Content-Length",
       "POST /x HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\nonly ten b", true, 400},
      {"bad chunk framing",
       "POST /x HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", false,
       400},
  };
  for (const auto& c : cases) {
    std::string answer = RawExchange(server_->Port(), c.bytes, c.halfClose);
    std::vector<int> statuses = Statuses(answer);
    // Exactly one answer, and it closes the connection.
    ASSERT_EQ(1u, statuses.size()) << c.name << ": " << answer;
    EXPECT_EQ(c.status, statuses[0]) << c.name;
    EXPECT_NE(std::string::npos, answer.find("Connection: close")) << c.name;
    // A fresh connection is served normally.
    EXPECT_EQ(std::vector<int>{404},
              Statuses(RawExchange(server_->Port(),
                                   "GET /nowhere HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
                                   false)))
        << c.name;
  }
  // Rejected bodies leave no temporary files.
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(HttpLayer, KeepAliveAnswersInOrderAndBytesBeyondTheBodyEndTheConnection) {
  StartServer(true);
  const std::string host = "Host: 127.0.0.1\r\n";
  // Two requests on one connection, the second after a body.
  std::string answer =
      RawExchange(server_->Port(),
                  "POST /nowhere HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello" +
                      "GET /oka/nothing HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
                  false);
  // The POST body of exactly 5 bytes is consumed, so the next request is read from the byte right
  // after it.
  EXPECT_EQ((std::vector<int>{404, 404}), Statuses(answer));

  // Five bytes announced, more sent: the rest is read as the next request,
  // which is malformed, so the answer is 400 and the connection ends.
  answer = RawExchange(
      server_->Port(),
      "POST /nowhere HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhelloEXTRA BYTES\r\n\r\n",
      false);
  // "EXTRA BYTES" is read as a request line. It is malformed, so the second answer is 400.
  EXPECT_EQ((std::vector<int>{404, 400}), Statuses(answer));
}

TEST_F(HttpLayer, ResetFaultCutsAFileAnswerAfterTheGivenBytes) {
  StartServer(false);
  std::string content(3 * 1024 * 1024, 'c');
  std::string file = (folder_.Path() / "content.bin").string();
  std::ofstream(file, std::ios::binary) << content;
  HttpResponse answer;
  answer.file = file;
  answer.fileLength = content.size();
  handler_.Script(answer);

  // Negative: that many bytes before the end ("resetBeforeEnd").
  for (std::int64_t limit : {std::int64_t{0}, std::int64_t{1500000}, std::int64_t{-1}}) {
    HttpRequest control;
    control.method = "POST";
    control.path = "/_dev/faults";
    // A negative limit becomes resetBeforeEnd with its absolute value, so -1 asks for a cut one
    // byte before the end.
    control.body = "{\"method\":\"GET\",\"path\":\"/api/v1/resources/*\"," +
                   std::string(limit < 0 ? "\"resetBeforeEnd\":" : "\"resetAfterBytes\":") +
                   std::to_string(limit < 0 ? -limit : limit) + "}";
    // Turns the limit into the expected count: -1 becomes 3145728 - 1 = 3145727 bytes received.
    if (limit < 0) limit += static_cast<std::int64_t>(content.size());
    // The fault is queued straight on the injector, not through an HTTP request.
    ASSERT_EQ(201, faults_.HandleControl(control).status);
    Reply reply = Fetch(Api("GET", "/api/v1/resources/content.bin"));
    EXPECT_NE(CURLE_OK, reply.code) << limit;
    EXPECT_EQ(200, reply.status) << limit;  // the header went out whole
    // The body holds exactly the bytes before the cut; with limit 0 it is empty.
    EXPECT_EQ(static_cast<size_t>(limit), reply.body.size());
    // The fault was used up: the next download is whole.
    Reply whole = Fetch(Api("GET", "/api/v1/resources/content.bin"));
    EXPECT_EQ(CURLE_OK, whole.code);
    EXPECT_EQ(content.size(), whole.body.size());
  }
}

// The in-process entry reads bytes as a connection would, with no socket and
// no Start.
TEST_F(HttpLayer, RawBytesInProcessAreParsedLimitedAndRouted) {
  options_.dataDir = folder_.Path().string();
  options_.plain = true;
  options_.port = 8080;
  identity_ = std::make_unique<devserver::IdentityService>(options_.dataDir + "/identity.db",
                                                           options_.users, 3600);
  server_ =
      std::make_unique<devserver::DevHttpServer>(options_, *identity_, handler_, &faults_, nullptr);
  HttpResponse scripted;
  scripted.status = 202;
  handler_.Script(scripted);
  // The answer count is checked right after HandleBytes returns. With the handler answering
  // inline, each input must give exactly one answer within the call.
  auto send = [&](const std::string& bytes) {
    int status = -1, answers = 0;
    server_->HandleBytes(bytes, [&](HttpResponse r) {
      status = r.status;
      ++answers;
    });
    EXPECT_EQ(1, answers) << bytes.substr(0, 60);
    return status;
  };

  struct Case {
    std::string bytes;
    int status;
    std::string body;  // what the handler saw; "-" when it saw nothing
  } cases[] = {
      {"GET /_dev/x?q=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nX-A: b\r\n\r\n", 202, ""},
      {"POST /_dev/x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 202, "hello"},
      {"POST /_dev/x HTTP/1.1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       202, "abcde"},
      {"", 400, "-"},
      {"GET /_dev/x HTTP/1.1\r\nHost: a\r\n", 400, "-"},                     // header cut short
      {"POST /_dev/x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 400, "-"},  // body cut short
      {"GET x HTTP/1.1\r\n\r\n", 400, "-"},                                  // relative target
      {"GET /_dev/x HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 431, "-"},
      {"POST /_dev/x HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", 413, "-"},
      {"GET /api/v1/ HTTP/1.1\r\n\r\n", 401, "-"},
      {"GET /nowhere HTTP/1.1\r\n\r\n", 404, "-"},
  };
  for (const auto& c : cases) {
    size_t before = handler_.SeenRequests().size();
    EXPECT_EQ(c.status, send(c.bytes)) << c.bytes.substr(0, 60);
    auto seen = handler_.SeenRequests();
    if (c.body == "-") {
      EXPECT_EQ(before, seen.size()) << c.bytes.substr(0, 60);
    } else {
      ASSERT_EQ(before + 1, seen.size()) << c.bytes.substr(0, 60);
      EXPECT_EQ(c.body, seen.back().request.body);
      // The first case's Host matches the server's own address, and the others carry no Host, so
      // every case gets the server's own base URL.
      EXPECT_EQ("http://127.0.0.1:8080", seen.back().request.baseUrl);
    }
  }
  // The first recorded request is the first case, so its split target and headers can be checked.
  const HttpRequest first = handler_.SeenRequests().front().request;
  EXPECT_EQ("GET", first.method);
  EXPECT_EQ("/_dev/x", first.path);
  EXPECT_EQ("q=1", first.query);
  EXPECT_EQ("b", first.Header("x-a"));

  // A queued fault answers in the service's place.
  HttpRequest fault;
  fault.method = "POST";
  fault.path = "/_dev/faults";
  // No count is given, and the second identical request gets 404, so the fault was used once.
  fault.body = R"({"path":"/oka/*","status":503})";
  ASSERT_EQ(201, faults_.HandleControl(fault).status);
  EXPECT_EQ(503, send("GET /oka/x HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(404, send("GET /oka/x HTTP/1.1\r\n\r\n"));
}

TEST_F(HttpLayer, LinksFollowThePublicUrlOrAWellFormedHost) {
  options_.dataDir = folder_.Path().string();
  options_.plain = true;
  options_.port = 8080;
  identity_ = std::make_unique<devserver::IdentityService>(options_.dataDir + "/identity.db",
                                                           options_.users, 3600);
  // An empty scripted answer: only the base URL the handler sees matters here.
  handler_.Script(HttpResponse());
  auto baseFor = [&](const std::string& hostLines) {
    // The answer is ignored. The newest recorded request holds the base URL made from these Host
    // lines.
    server_->HandleBytes("GET /_dev/x HTTP/1.1\r\n" + hostLines + "\r\n", [](HttpResponse) {});
    return handler_.SeenRequests().back().request.baseUrl;
  };
  const std::string own = "http://127.0.0.1:8080";
  struct Case {
    std::string host;  // header lines
    std::string base;  // without and with --public-url
  } cases[] = {
      {"Host: proxy.example:3128\r\n", "http://proxy.example:3128"},
      {"Host: localhost\r\n", "http://localhost"},
      {"Host: 10.1.2.3:80\r\n", "http://10.1.2.3:80"},
      {"Host: [::1]:8443\r\n", "http://[::1]:8443"},
      {"", own},
      {"Host: \r\n", own},
      {"Host: evil.example/path?x=\r\n", own},
      {"Host: user@evil.example\r\n", own},
      {"Host: evil.example:80:81\r\n", own},
      {"Host: evil.example:99999\r\n", own},
      {"Host: evil.example:\r\n", own},
      {"Host: \"><script>\r\n", own},
      {"Host: [::1\r\n", own},
      {"Host: a b\r\n", own},
      {"Host: a\r\nHost: b\r\n", own},
  };
  // The server is built after the cases, with no public URL. A well-formed Host becomes the base
  // with the plain "http" scheme, and an empty, malformed or repeated Host falls back to the
  // server's own address.
  server_ =
      std::make_unique<devserver::DevHttpServer>(options_, *identity_, handler_, &faults_, nullptr);
  for (const auto& c : cases) EXPECT_EQ(c.base, baseFor(c.host)) << c.host;

  options_.publicUrl = "https://sync.example/dev";
  // Rebuilt with the public URL set. It then becomes every base URL, whatever Host says.
  server_ =
      std::make_unique<devserver::DevHttpServer>(options_, *identity_, handler_, &faults_, nullptr);
  for (const auto& c : cases) EXPECT_EQ(options_.publicUrl, baseFor(c.host)) << c.host;
}

TEST(ServerOptions, ParsesFlagsAndRejectsBadValues) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
  } cases[] = {
      {{"--data", "/d"}, true},
      {{"--data", "/d", "--port", "0", "--plain", "--fault-injection", "--user", "a:b:c"}, true},
      {{}, false},          // --data is required
      {{"--data"}, false},  // value missing
      {{"--data", "/d", "--port", "65536"}, false},
      {{"--data", "/d", "--port", "-1"}, false},
      {{"--data", "/d", "--token-lifetime", "10s"}, false},
      {{"--data", "/d", "--long-poll-wait", "60"}, false},  // must stay under the client's 60 s
      {{"--data", "/d", "--user", "nocolon"}, false},
      {{"--data", "/d", "--user", "../x:pw"}, false},
      {{"--data", "/d", "--bogus"}, false},
      {{"--data", "/d", "--upload-session-ttl", "0"}, false},
      {{"--data", "/d", "--upload-session-cap", "0"}, false},
      {{"--data", "/d", "--public-url", "https://sync.example:9/base/"}, true},
      {{"--data", "/d", "--public-url", "sync.example"}, false},
      {{"--data", "/d", "--public-url", "ftp://sync.example"}, false},
      {{"--data", "/d", "--public-url", "https://"}, false},
      {{"--data", "/d", "--public-url", "https://a\r\nX: y"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "qova-devserver");
    std::vector<char*> argv;
    // argv points into the strings of args, so args must outlive the parse.
    for (auto& a : args) argv.push_back(&a[0]);
    devserver::ServerOptions options;
    std::string error;
    bool ok =
        devserver::ParseServerOptions(static_cast<int>(argv.size()), argv.data(), options, error);
    EXPECT_EQ(c.ok, ok) << (args.size() > 1 ? args.back() : "") << " " << error;
  }

  std::vector<std::string> args = {"x", "--data", "/d", "--user", "a:b:c", "--page-size", "7"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  devserver::ServerOptions options;
  std::string error;
  // 7 is the number of entries in args.
  ASSERT_TRUE(devserver::ParseServerOptions(7, argv.data(), options, error));
  ASSERT_EQ(1u, options.users.size());
  EXPECT_EQ("a", options.users[0].first);
  EXPECT_EQ("b:c", options.users[0].second);  // a password may hold colons
  EXPECT_EQ(7, options.sync.pageSize);

  std::vector<std::string> uploads = {"x",  "--data",       "/d",         "--upload-session-ttl",
                                      "60", "--public-url", "http://h:1/"};
  std::vector<char*> uploadArgv;
  for (auto& a : uploads) uploadArgv.push_back(&a[0]);
  devserver::ServerOptions parsed;
  // 7 is the number of entries in uploads.
  ASSERT_TRUE(devserver::ParseServerOptions(7, uploadArgv.data(), parsed, error));
  // The lifetime is given in seconds and kept in milliseconds: 60 becomes 60000.
  EXPECT_EQ(60000, parsed.sync.uploadSessionTtlMs);
  EXPECT_EQ("http://h:1", parsed.publicUrl) << "without the trailing slash";

  // No user given: the documented default user.
  std::vector<std::string> bare = {"x", "--data", "/d"};
  std::vector<char*> bareArgv;
  for (auto& a : bare) bareArgv.push_back(&a[0]);
  devserver::ServerOptions defaults;
  ASSERT_TRUE(devserver::ParseServerOptions(3, bareArgv.data(), defaults, error));
  ASSERT_EQ(1u, defaults.users.size());
  EXPECT_EQ("alice", defaults.users[0].first);
}

// '*' matches any run of characters, '/' included. The whole path must match, and percent-encoding
// is compared as raw text, not decoded.
TEST(FaultInjector, GlobMatchesOnTheRawPath) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"*", "/api/v1/x", true},
      {"/api/v1/*", "/api/v1/resources/a/b", true},
      {"/api/v1/*", "/api/v2/x", false},
      {"*/content", "/api/v1/resources/f/content", true},
      {"*/content", "/api/v1/resources/f/content/x", false},
      {"/a*b*c", "/aXXbYYc", true},
      {"/a*b*c", "/aXXcYYb", false},
      {"/api/v1/resources/a%20b", "/api/v1/resources/a%20b", true},
      {"/api/v1/resources/a%20b", "/api/v1/resources/a b", false},
      {"", "", true},
      {"/x", "/x/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.match, devserver::FaultInjector::GlobMatch(c.pattern, c.path))
        << c.pattern << " ~ " << c.path;
}

// A request takes the first queued fault that matches its method and path, and each fault serves
// its count. The second fault gives no count and is used once, and it has no method, so it matches
// any.
TEST(FaultInjector, FaultsAreTakenInOrderForTheirCountAndBadDescriptionsRejected) {
  devserver::FaultInjector faults;
  auto post = [&](const std::string& body) {
    HttpRequest request;
    request.method = "POST";
    request.path = "/_dev/faults";
    request.body = body;
    return faults.HandleControl(request).status;
  };
  ASSERT_EQ(201,
            post(R"({"method":"GET","path":"/api/*","count":2,"status":503,"retryAfter":"5"})"));
  ASSERT_EQ(201, post(R"({"path":"/api/*","status":500})"));
  // PUT /oka/x matches neither fault, so nothing is taken.
  EXPECT_FALSE(faults.Take("PUT", "/oka/x").has_value());
  auto first = faults.Take("GET", "/api/v1");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(503, first->status);
  EXPECT_EQ("5", first->retryAfter);
  EXPECT_EQ(503, faults.Take("GET", "/api/v1")->status);
  // The GET fault is used up after two, so the next match is the 500 fault.
  EXPECT_EQ(500, faults.Take("GET", "/api/v1")->status);  // the GET fault is used up
  EXPECT_FALSE(faults.Take("GET", "/api/v1").has_value());

  for (const char* bad :
       {"", "[]", "{\"status\":\"503\"}", "{\"status\":99}", "{\"count\":0}", "{\"delayMs\":-1}",
        "{\"notJson\":1}", "{\"path\":\"\"}", "{\"retryAfter\":\"5\\r\\nX: y\"}",
        "{\"resetAfterBytes\":-5}", "{\"resetBeforeEnd\":0}", "{\"location\":\"/a\\r\\nX: y\"}"})
    EXPECT_EQ(400, post(bad)) << bad;

  // DELETE removes every queued fault, so nothing is taken afterwards.
  ASSERT_EQ(201, post(R"({"status":500})"));
  HttpRequest clear;
  clear.method = "DELETE";
  clear.path = "/_dev/faults";
  EXPECT_EQ(200, faults.HandleControl(clear).status);
  EXPECT_FALSE(faults.Take("GET", "/").has_value());
}

}  // namespace
