// vexioSendRequest through the C interface: verbs against nginx over TLS and
// HTTP/2, headers and parameters through the entry slots, bodies, outcomes
// and transfer codes, time-outs, TLS anchors and what the log may show.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "LoopbackPeer.h"
#include "NginxServer.h"
#include "NginxSuiteTest.h"
#include "TestSupport.h"
#include "VexioTestClient.h"
#include "vexio/VexioTrust.h"

namespace qova_test {
namespace {

// One nginx for the whole program; each test uses its own paths.
class NginxTest : public NginxSuiteTest<NginxTest> {
 public:
  static std::string ServerConfig() {
    return "location /echo { return 200 \"$request_method $args\"; }\n"
           "location /gz/ { gzip on; gzip_types *; gzip_min_length 1; }\n";
  }
};

TEST_F(NginxTest, EveryVerbHasItsOutcome) {
  struct Step {
    vexio_http_verb verb;
    const char* body;
    Call::Final final;
    int code;
    const char* textA;
    const char* received;
  };
  // In order: each step sees what the previous ones did to the resource.
  // HTTP/2 carries no reason phrase: the standard one stands in.
  const Step steps[] = {
      {vexio_put, "hello over h2", Call::kCompletion, 201, "", ""},
      {vexio_get, "", Call::kCompletion, 200, "", "hello over h2"},
      {vexio_head, "", Call::kCompletion, 200, "", ""},
      {vexio_post, "", Call::kError, 405, "HTTP 405 Method Not Allowed", nullptr},
      {vexio_options, "", Call::kError, 405, "HTTP 405 Method Not Allowed", nullptr},
      {vexio_delete, "", Call::kCompletion, 204, "", ""},
      {vexio_get, "", Call::kError, 404, "HTTP 404 Not Found", nullptr},
  };
  VexioClient client;
  const std::string url = server_->BaseUrl() + "/verbs/item.txt";
  for (const Step& step : steps) {
    SCOPED_TRACE("verb " + std::to_string(step.verb) + " expecting " + std::to_string(step.code));
    Call call;
    call.body = step.body;
    ASSERT_NE(client.Send(call, step.verb, url), 0u);
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.finals, 1);
    EXPECT_EQ(call.final, step.final);
    EXPECT_EQ(call.code, step.code);
    EXPECT_EQ(call.textA, step.textA);
    if (step.received) EXPECT_EQ(call.received, step.received);
    if (step.final == Call::kError) {
      // nginx's error page is the body of the error; the headers came first.
      EXPECT_NE(call.textB.find(std::to_string(step.code)), std::string::npos);
      EXPECT_TRUE(call.headersBeforeFinal);
    }
    EXPECT_EQ(call.headerCalls, 1);
  }
}

TEST_F(NginxTest, CompressedAnswersOnlyWhenAsked) {
  std::filesystem::create_directories(server_->Root() / "gz");
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of a compressible text\n";
  std::ofstream(server_->Root() / "gz" / "text.txt") << text;
  VexioClient client;
  for (int compress : {0, 1}) {
    SCOPED_TRACE("compress " + std::to_string(compress));
    Call call;
    client.Send(call, vexio_get, server_->BaseUrl() + "/gz/text.txt", compress);
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.code, 200);
    EXPECT_EQ(call.received, text);  // decoded transparently
    EXPECT_EQ(call.Header("Content-Encoding"), compress ? "gzip" : "");
  }
}

// Every handle of the process shares the connection cache: a handle per
// request, as the network layer makes them, still reuses one TLS connection.
TEST_F(NginxTest, HandlePerRequestReusesOneConnection) {
  for (int i = 0; i < 20; ++i) {
    VexioClient client;
    Call call;
    client.Send(call, vexio_get, server_->BaseUrl() + "/echo?reuse=" + std::to_string(i));
    ASSERT_TRUE(call.Wait());
    ASSERT_EQ(call.code, 200);
    EXPECT_EQ(call.received, "GET reuse=" + std::to_string(i));
  }
  std::set<std::string> connections;
  std::istringstream log(server_->AccessLog());
  for (std::string line; std::getline(log, line);)
    if (line.find("/echo?reuse=") != std::string::npos)
      connections.insert(line.substr(0, line.find(' ')));
  EXPECT_EQ(connections.size(), 1u) << server_->AccessLog();
}

TEST_F(NginxTest, PeerIsVerifiedAgainstTheExtraAnchor) {
  TempFolder folder("vexio_ca");
  const std::string otherCa = (folder.Path() / "other.pem").string();
  NginxServer::ThrowawayCa(otherCa, "Unrelated CA");
  struct Case {
    const char* name;
    std::string anchor;     // QOVA_CA_FILE; empty: unset
    std::string installed;  // vexioSetTrustAnchorFile; empty: none
    Call::Final final;
    int code;
  };
  const Case cases[] = {
      {"the server's CA", server_->CaFile(), "", Call::kCompletion, 200},
      {"an unrelated CA", otherCa, "", Call::kError, 16},
      {"no anchor", "", "", Call::kError, 16},
      {"a missing file", (folder.Path() / "missing.pem").string(), "", Call::kError, 16},
      {"the server's CA installed", "", server_->CaFile(), Call::kCompletion, 200},
      {"an unrelated CA installed", "", otherCa, Call::kError, 16},
      {"both count", otherCa, server_->CaFile(), Call::kCompletion, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.anchor.empty())
      unsetenv("QOVA_CA_FILE");
    else
      setenv("QOVA_CA_FILE", c.anchor.c_str(), 1);
    vexioSetTrustAnchorFile(c.installed.c_str());
    VexioClient client;  // the anchors are read when the handle is created
    Call call;
    client.Send(call, vexio_get, server_->BaseUrl() + "/echo?anchor");
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.final, c.final);
    EXPECT_EQ(call.code, c.code);
    if (c.final == Call::kError) EXPECT_EQ(call.textB, "");
  }
  vexioSetTrustAnchorFile(nullptr);
}

// The anchor files are looked at once per recheck interval, not for every
// handle: a file that appears (or is replaced) counts for the handles made
// after the interval.
TEST_F(NginxTest, AnAnchorFileThatAppearsCountsAfterTheRecheckInterval) {
  TempFolder folder("vexio_ca_appears");
  const std::string anchor = (folder.Path() / "anchor.pem").string();
  setenv("QOVA_CA_FILE", anchor.c_str(), 1);
  const auto codeOfNewHandle = [this] {
    VexioClient client;
    Call call;
    client.Send(call, vexio_get, server_->BaseUrl() + "/echo?appears");
    return call.Wait() ? call.code : -1;
  };
  struct Restore {
    ~Restore() { vexio::VexioTrust::SetRecheckInterval(std::chrono::seconds(1)); }
  } restore;
  vexio::VexioTrust::SetRecheckInterval(std::chrono::hours(1));
  EXPECT_EQ(codeOfNewHandle(), 16) << "no anchor file yet";
  std::filesystem::copy_file(server_->CaFile(), anchor);
  EXPECT_EQ(codeOfNewHandle(), 16) << "looked at the file again within the interval";
  vexio::VexioTrust::SetRecheckInterval(std::chrono::seconds(0));
  EXPECT_EQ(codeOfNewHandle(), 200) << "the new file was not noticed";
}

// The peer answers every request with what it received.
std::string Echo(const PeerRequest& request) {
  return request.method + "|" + request.Query() + "|" + request.Header("Content-Type") + "|" +
         request.body;
}

class PeerTest : public ::testing::Test {
 protected:
  LoopbackPeer peer_{[this](const PeerRequest& request, PeerConnection& connection) {
    Answer(request, connection);
  }};
  std::function<void(const PeerRequest&, PeerConnection&)> answer_;
  std::mutex answerMutex_;

  void Answer(const PeerRequest& request, PeerConnection& connection) {
    std::function<void(const PeerRequest&, PeerConnection&)> answer;
    {
      std::lock_guard<std::mutex> lock(answerMutex_);
      answer = answer_;
    }
    if (answer)
      answer(request, connection);
    else
      connection.Send(LoopbackPeer::Response(200, "OK", {}, Echo(request)));
  }
  void SetAnswer(std::function<void(const PeerRequest&, PeerConnection&)> answer) {
    std::lock_guard<std::mutex> lock(answerMutex_);
    answer_ = std::move(answer);
  }
};

TEST_F(PeerTest, ParametersGoWhereTheVerbSays) {
  const Pairs params = {{"a", "1"}, {"b", "x y&z=/"}};
  const std::string encoded = "a=1&b=x%20y%26z%3D%2F";
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    vexio_http_verb verb;
    std::string path;
    std::string body;
    std::string echo;  // method|query|content type|body at the server
  };
  const Case cases[] = {
      {vexio_get, "/p", "", "GET|" + encoded + "||"},
      {vexio_get, "/p?k=v", "", "GET|k=v&" + encoded + "||"},
      {vexio_delete, "/p", "", "DELETE|" + encoded + "||"},
      {vexio_options, "/p", "", "OPTIONS|" + encoded + "||"},
      {vexio_post, "/p", "", "POST||" + form + "|" + encoded},
      {vexio_put, "/p", "", "PUT||" + form + "|" + encoded},
      {vexio_post, "/p", "{\"k\":1}", "POST|" + encoded + "||{\"k\":1}"},
      {vexio_put, "/p", "raw", "PUT|" + encoded + "||raw"},
  };
  VexioClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.echo);
    Call call;
    call.params = params;
    call.body = c.body;
    client.Send(call, c.verb, peer_.BaseUrl() + c.path);
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.code, 200);
    EXPECT_EQ(call.received, c.echo);
  }
  Call head;
  head.params = params;
  client.Send(head, vexio_head, peer_.BaseUrl() + "/p");
  ASSERT_TRUE(head.Wait());
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(peer_.Requests().back().target, "/p?" + encoded);
}

TEST_F(PeerTest, EntriesFillEverySlotOffered) {
  VexioClient client;
  Call call;
  for (int i = 0; i < 63; ++i)
    call.headers.emplace_back("X-H" + std::to_string(i), "v" + std::to_string(i));
  const std::string longValue(VEXIO_ENTRY_VALUE_SIZE - 1, 'L');  // the longest a slot holds
  call.headers.emplace_back("X-Long", longValue);
  for (int i = 0; i < 128; ++i)
    call.params.emplace_back("p" + std::to_string(i), std::to_string(i));
  client.Send(call, vexio_get, peer_.BaseUrl() + "/slots");
  ASSERT_TRUE(call.Wait());
  EXPECT_EQ(call.headerSlots, 64u);
  EXPECT_EQ(call.paramSlots, 128u);
  const PeerRequest request = peer_.Requests().back();
  for (int i = 0; i < 63; ++i)
    EXPECT_EQ(request.Header("X-H" + std::to_string(i)), "v" + std::to_string(i));
  EXPECT_EQ(request.Header("X-Long"), longValue);
  std::string query;
  for (int i = 0; i < 128; ++i)
    query += (i ? "&p" : "p") + std::to_string(i) + "=" + std::to_string(i);
  EXPECT_EQ(request.Query(), query);

  // A caller with more headers than slots supplies none: the request goes
  // out with none of them rather than a random subset.
  Call tooMany;
  for (int i = 0; i < 65; ++i) tooMany.headers.emplace_back("X-T" + std::to_string(i), "t");
  client.Send(tooMany, vexio_get, peer_.BaseUrl() + "/too-many");
  ASSERT_TRUE(tooMany.Wait());
  EXPECT_EQ(tooMany.code, 200);
  EXPECT_FALSE(peer_.Requests().back().Has("X-T0"));
}

TEST_F(PeerTest, HeaderThatWouldSplitTheRequestIsDropped) {
  VexioClient client;
  Call call;
  call.headers = {
      {"X-Good", "1"}, {"X-Bad", "a\r\nX-Injected: 1"}, {"Bad Name", "2"}, {"X-Empty", ""}};
  client.Send(call, vexio_get, peer_.BaseUrl() + "/inject");
  ASSERT_TRUE(call.Wait());
  const PeerRequest request = peer_.Requests().back();
  EXPECT_EQ(request.Header("X-Good"), "1");
  EXPECT_TRUE(request.Has("X-Empty"));
  EXPECT_FALSE(request.Has("X-Injected"));
  EXPECT_FALSE(request.Has("X-Bad"));
}

// Slot buffers are kept per thread between questions. A callback that
// reports slots it did not fill (or a name without its value) must read them
// as empty, not as what an earlier question on the thread wrote there.
namespace lying {
void Headers(void*, char* buffer, unsigned int, unsigned int* out, void*) {
  std::memcpy(buffer, "X-New", 6);  // slot 0: a name, its value left as found
  *out = 2;                         // slot 1: left as found
}
void Parameters(void*, char*, unsigned int, unsigned int* out, void*) { *out = 3; }
}  // namespace lying

TEST_F(PeerTest, SlotsReportedButNotWrittenReadEmpty) {
  VexioClient client;
  Call first;
  first.headers = {{"X-Stale", "secret"}, {"X-Stale-Too", "secret"}};
  first.params = {{"stale", "secret"}, {"a", "1"}, {"b", "2"}};
  // Prepared inside the start call: both questions run on this thread and
  // share its buffers.
  client.SendWithFlags(first, vexio_get, peer_.BaseUrl() + "/first", VEXIO_SEND_PREPARE_IN_CALL);
  ASSERT_TRUE(first.Wait());
  ASSERT_EQ(peer_.Requests().back().Header("X-Stale"), "secret");

  vexioRegisterAddHeaderCallback(client.Handle(), &lying::Headers);
  vexioRegisterAddParametersCallback(client.Handle(), &lying::Parameters);
  Call second;
  client.SendWithFlags(second, vexio_get, peer_.BaseUrl() + "/second", VEXIO_SEND_PREPARE_IN_CALL);
  ASSERT_TRUE(second.Wait());
  EXPECT_EQ(second.code, 200);
  const PeerRequest request = peer_.Requests().back();
  EXPECT_EQ(request.Path(), "/second");
  EXPECT_TRUE(request.Has("X-New"));
  EXPECT_EQ(request.Header("X-New"), "");
  EXPECT_FALSE(request.Has("X-Stale"));
  EXPECT_FALSE(request.Has("X-Stale-Too"));
  EXPECT_EQ(request.Query(), "");  // empty names are no parameters
  for (const auto& header : request.headers)
    EXPECT_EQ(header.second.find("secret"), std::string::npos);
}

// Legs reuse libcurl easy handles: a handle goes back to the pool before its
// final callback and the pool hands out the latest first, so each second
// request below runs on the first one's handle. It must send only what it
// asks for itself.
TEST_F(PeerTest, ReusedHandleCarriesNothingOfTheRequestBefore) {
  struct Case {
    const char* name;
    vexio_http_verb verb;
    std::string body;
    Pairs headers;
    Pairs params;
    int compress;
    bool proxied;  // the first handle sends through the peer as its proxy
  };
  const Case cases[] = {
      {"body and header", vexio_put, "payload", {{"X-First", "1"}}, {}, 0, false},
      {"HEAD answers without a body", vexio_head, "", {}, {}, 0, false},
      {"custom verb", vexio_delete, "", {}, {}, 0, false},
      {"form body", vexio_post, "", {}, {{"f", "1"}}, 0, false},
      {"range", vexio_get, "", {{"Range", "bytes=0-1"}}, {}, 0, false},
      {"compressed answers", vexio_get, "", {}, {}, 1, false},
      {"proxy", vexio_get, "", {}, {}, 0, true},
  };
  // An answer to HEAD carries no body bytes, or the connection would be spoilt.
  SetAnswer([](const PeerRequest& request, PeerConnection& connection) {
    connection.Send(
        LoopbackPeer::Response(200, "OK", {}, request.method == "HEAD" ? "" : Echo(request)));
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      VexioClient dirty;
      if (c.proxied) {
        vexioSetPrefProxyType(dirty.Handle(), 1);
        vexioSetPrefProxyManualConfig(dirty.Handle(), "127.0.0.1", peer_.Port());
      }
      Call first;
      first.body = c.body;
      first.headers = c.headers;
      first.params = c.params;
      dirty.Send(first, c.verb, peer_.BaseUrl() + "/first", c.compress);
      ASSERT_TRUE(first.Wait());
      ASSERT_EQ(first.code, 200);
      if (c.proxied) ASSERT_EQ(peer_.Requests().back().target, peer_.BaseUrl() + "/first");
    }
    VexioClient clean;
    Call second;
    clean.Send(second, vexio_get, peer_.BaseUrl() + "/second");
    ASSERT_TRUE(second.Wait());
    EXPECT_EQ(second.code, 200);
    const PeerRequest request = peer_.Requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/second");
    EXPECT_EQ(request.body, "");
    EXPECT_EQ(second.received, "GET|||");  // the echo arrived: no HEAD left over
    for (const char* name : {"X-First", "Range", "Accept-Encoding", "Content-Type",
                             "Content-Length", "Transfer-Encoding"})
      EXPECT_FALSE(request.Has(name)) << name;
  }
}

TEST_F(PeerTest, LargeBodyIsPulledInPieces) {
  VexioClient client;
  Call call;
  call.body.resize(3 << 20);
  for (size_t i = 0; i < call.body.size(); ++i) call.body[i] = static_cast<char>('a' + i % 26);
  SetAnswer([](const PeerRequest& request, PeerConnection& connection) {
    connection.Send(
        LoopbackPeer::Response(201, "Created", {}, std::to_string(request.body.size())));
  });
  client.Send(call, vexio_post, peer_.BaseUrl() + "/big");
  ASSERT_TRUE(call.Wait());
  EXPECT_EQ(call.code, 201);
  EXPECT_EQ(peer_.Requests().back().body, call.body);
  EXPECT_GT(call.bodyReads, 1);
}

TEST_F(PeerTest, StatusDecidesTheOutcome) {
  struct Case {
    int status;
    std::string reason;
    Pairs headers;
    std::string body;
    Call::Final final;
    std::string textA;
  };
  const Case cases[] = {
      {204, "No Content", {{"X-Kind", "empty"}}, "", Call::kCompletion, ""},
      {302, "Found", {{"Location", "/elsewhere"}}, "moved", Call::kError, "HTTP 302 Found"},
      {418,
       "I'm a teapot",
       {{"X-Kind", "tea"}},
       "short and stout",
       Call::kError,
       "HTTP 418 I'm a teapot"},
      {503,
       "Service Unavailable",
       {{"Retry-After", "2"}},
       "{\"busy\":true}",
       Call::kError,
       "HTTP 503 Service Unavailable"},
  };
  VexioClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    SetAnswer([&c](const PeerRequest&, PeerConnection& connection) {
      connection.Send(LoopbackPeer::Response(c.status, c.reason, c.headers, c.body));
    });
    Call call;
    client.Send(call, vexio_get, peer_.BaseUrl() + "/status");
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.final, c.final);
    EXPECT_EQ(call.code, c.status);
    EXPECT_EQ(call.textA, c.textA);
    if (c.final == Call::kError) {
      EXPECT_EQ(call.textB, c.body);
      EXPECT_EQ(call.received, "");  // an error body is text B only
    }
    EXPECT_EQ(call.headerCalls, 1);
    EXPECT_TRUE(call.headersBeforeFinal);
    EXPECT_EQ(call.Header(c.headers[0].first), c.headers[0].second);
  }
  // A redirect is reported, never followed.
  EXPECT_EQ(peer_.Requests().back().Path(), "/status");
}

TEST_F(PeerTest, TransportFailuresBecomeTransferCodes) {
  // A port with nobody listening on it.
  int closedPort;
  {
    LoopbackPeer gone([](const PeerRequest&, PeerConnection&) {});
    closedPort = gone.Port();
  }
  struct Case {
    const char* name;
    std::string url;
    std::function<void(const PeerRequest&, PeerConnection&)> answer;
    int code;
  };
  const Case cases[] = {
      {"silent peer", peer_.BaseUrl() + "/silent",
       [](const PeerRequest&, PeerConnection& connection) { connection.Pause(5000); }, 29},
      {"trickling peer", peer_.BaseUrl() + "/trickle",
       [](const PeerRequest&, PeerConnection& connection) {
         connection.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
         for (int i = 0; i < 50 && connection.Send(std::string(20, 't')); ++i)
           if (!connection.Pause(100)) break;
       },
       29},
      {"reset in the body", peer_.BaseUrl() + "/reset",
       [](const PeerRequest&, PeerConnection& connection) {
         connection.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'r'));
         connection.Reset();
       },
       32},
      {"closed without an answer", peer_.BaseUrl() + "/close",
       [](const PeerRequest&, PeerConnection& connection) { connection.Close(); }, 32},
      {"refused", "http://127.0.0.1:" + std::to_string(closedPort) + "/", nullptr, 32},
      {"unsupported scheme", "gopher://127.0.0.1/", nullptr, 11},
      {"no URL", "", nullptr, 11},
  };
  VexioClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetAnswer(c.answer);
    Call call;
    call.timeout = 1;
    client.Send(call, vexio_get, c.url);
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.final, Call::kError);
    EXPECT_EQ(call.code, c.code);
    EXPECT_FALSE(call.textA.empty());
    EXPECT_EQ(call.textB, "");
  }
}

// The time-out bounds stalls, never a transfer that keeps moving.
TEST_F(PeerTest, SlowButSteadyAnswerOutlivesTheTimeout) {
  SetAnswer([](const PeerRequest&, PeerConnection& connection) {
    const int pieces = 25;  // 2 KiB every 100 ms: 2.5 s at 20 KiB/s
    connection.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(pieces * 2048) +
                    "\r\n\r\n");
    for (int i = 0; i < pieces; ++i)
      if (!connection.Send(std::string(2048, 's')) || !connection.Pause(100)) return;
  });
  VexioClient client;
  Call call;
  call.timeout = 1;
  client.Send(call, vexio_get, peer_.BaseUrl() + "/steady");
  ASSERT_TRUE(call.Wait());
  EXPECT_EQ(call.final, Call::kCompletion);
  EXPECT_EQ(call.received.size(), 25u * 2048);
}

TEST_F(PeerTest, InvalidArgumentsFailWithCode31) {
  VexioClient client;
  struct Case {
    int verb;
    int priority;
  };
  for (const Case& c : {Case{9, 2}, Case{-1, 2}, Case{2, 5}, Case{2, -1}}) {
    SCOPED_TRACE(std::to_string(c.verb) + "/" + std::to_string(c.priority));
    Call call;
    call.handle = client.Handle();
    ASSERT_NE(vexioSendRequest(client.Handle(), static_cast<vexio_http_verb>(c.verb),
                               peer_.BaseUrl().c_str(), static_cast<vexio_priority>(c.priority), 0,
                               &call),
              0u);
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.code, 31);
  }
  EXPECT_TRUE(peer_.Requests().empty());
  EXPECT_EQ(vexioSendRequest(nullptr, vexio_get, "http://127.0.0.1/", vexio_priority_2, 0, nullptr),
            0u);
}

struct LogLines {
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> lines;
  static void Record(int level, const char* message, void* context) {
    LogLines& self = *static_cast<LogLines*>(context);
    std::lock_guard<std::mutex> lock(self.mutex);
    self.lines.emplace_back(level, message);
  }
};

TEST_F(PeerTest, LogShowsNoCredentials) {
  LogLines log;
  vexioRegisterLoggingCallback(&LogLines::Record, &log);
  {
    VexioClient client;
    Call call;
    call.headers = {{"X-User-Token", "Bearer SECRET-HEADER"}};
    call.params = {{"password", "SECRET-PARAM"}};
    call.body = "SECRET-BODY";
    SetAnswer([](const PeerRequest&, PeerConnection& connection) {
      connection.Send(LoopbackPeer::Response(
          401, "Unauthorized", {{"WWW-Authenticate", "SECRET-ANSWER"}}, "SECRET-ERROR"));
    });
    const std::string url =
        "http://user:SECRET-USERINFO@127.0.0.1:" + std::to_string(peer_.Port()) +
        "/login?token=SECRET-QUERY#SECRET-FRAGMENT";
    client.Send(call, vexio_post, url);
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.code, 401);
  }
  vexioRegisterLoggingCallback(nullptr, nullptr);
  std::lock_guard<std::mutex> lock(log.mutex);
  bool sawRequest = false;
  for (const auto& line : log.lines) {
    EXPECT_EQ(line.second.find("SECRET"), std::string::npos) << line.second;
    EXPECT_GE(line.first, 0);
    EXPECT_LE(line.first, 5);
    if (line.first == 3 && line.second.find("POST http://127.0.0.1:") != std::string::npos &&
        line.second.find("/login") != std::string::npos)
      sawRequest = true;
  }
  EXPECT_TRUE(sawRequest);
}

}  // namespace
}  // namespace qova_test
