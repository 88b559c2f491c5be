// Request execution over a scripted transfer layer (no network): how each
// operation is described to the kit, upload header routing, progress and
// cancellation, failures, retries with notification 104, and the masked
// request and response log records.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <future>
#include <mutex>

#include "ScriptedVexio.h"
#include "engine/QOVAConnectionRegistry.h"
#include "network/QOVANetworkImpl.h"
#include "qova/QOVALogger.h"
#include "qova/QOVANotification.h"
#include "transfer/TELogger.h"
#include "transfer/TransferEngineImpl.h"
#include "transfer/TransferHeaderGenerator.h"
#include "transfer/TransferRetryPolicy.h"

namespace {

using qova_test::ScriptedVexio;
using TavroQOVA::_QOVANetwork;
using TavroQOVA::Properties;
using TavroQOVA::QOVANetworkResponse;
using Entries = ScriptedVexio::Entries;

// Shared with the logger's callback, so reads and clears take the same mutex.
std::mutex gLogMutex;
std::vector<std::string> gLog;
void CaptureLog(_QOVALogLevel, const std::string& line) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLog.push_back(line);
}
// Keeps lines that begin with the bracketed channel tag; a tag found later in a line does not
// count.
std::vector<std::string> LogLines(const std::string& channel) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  std::vector<std::string> lines;
  for (const auto& line : gLog)
    if (line.find("[" + channel + "]") == 0) lines.push_back(line);
  return lines;
}

// Adds no headers of its own and records what the network layer hands it; the mutex covers calls
// that may come from the transfer layer's threads.
class SeedRecordingGenerator : public movra::TransferHeaderGenerator {
 public:
  HeaderMap requestHeaders() override { return {}; }
  HeaderMap chunkHeaders0() override { return {}; }
  HeaderMap chunkHeaders2() override { return {}; }
  // Keeps the last value per header name.
  void setHeader(const std::string& name, const std::string& value) override {
    std::lock_guard<std::mutex> lock(mutex);
    set[name] = value;
  }
  void setRequestIdSeed(const std::string& value) override {
    std::lock_guard<std::mutex> lock(mutex);
    seed = value;
  }
  std::mutex mutex;
  HeaderMap set;
  std::string seed;
};

// Every request goes through the scripted transfer layer: settings.Engine points each Network() at
// this engine, and vexio->script decides how each transfer ends.
struct NetworkFixture : ::testing::Test {
  boost::shared_ptr<ScriptedVexio> vexio = boost::make_shared<ScriptedVexio>();
  // Built with the scripted layer as its transport, so no network is touched.
  boost::shared_ptr<movra::TransferEngineImpl> engine =
      movra::TransferEngineImpl::create("/tmp", boost::make_shared<TavroQOVA::TELogger>(), vexio);
  TavroQOVA::QOVANetworkSettings settings;

  NetworkFixture() { settings.Engine(engine.get()); }
  void SetUp() override {
    // Retry waits are shortened for every test; TearDown restores the normal rate.
    movra::SetRetryDelayMillisPerSecond(1);
    QOVALogger::SetLogCallback(&CaptureLog);
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLog.clear();
  }
  void TearDown() override {
    QOVALogger::SetLogCallback(nullptr);
    // Waits for running scripts before the engine is released, so none completes a transfer into a
    // destroyed engine.
    vexio->WaitScripts();
    engine.reset();
    movra::SetRetryDelayMillisPerSecond(1000);
  }
  std::shared_ptr<TavroQOVA::QOVANetwork> Network() {
    return TavroQOVA::QOVANetwork::createInstance(&settings);
  }
  // Every transfer completes at once with the given status.
  void CompleteAll(int status = 200) {
    vexio->script = [status](ScriptedVexio& v, const ScriptedVexio::Transfer& t) {
      v.Complete(t, status);
    };
  }
};

// Pieces are split on the separator and kept only with one colon and a non-empty name and value;
// spaces are kept. In "A:1,B:2:3,,C:" only A:1 survives: B has two colons, the empty piece and C's
// empty value are dropped.
TEST(NetworkListTest, SplitsOnlyWellFormedPairs) {
  const struct {
    const char* list;
    char separator;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"A:1,B:2:3,,C:", ',', {{"A", "1"}}},
      {"a:1;b:2", ';', {{"a", "1"}, {"b", "2"}}},
      {" a : 1 ,:x", ',', {{" a ", " 1 "}}},
      {"", ',', {}},
      {"a:1,b:2", ';', {}},  // one piece with two colons
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, _QOVANetwork::SplitList(c.list, c.separator).get()) << c.list;
}

// Without settings the timeout is 30; default settings give 120, and an explicit Timeout wins.
TEST(NetworkOptionsTest, TimeoutIs30WithoutSettingsAndTheSettingsValueWithThem) {
  EXPECT_EQ(30u, _QOVANetwork(nullptr).Options().timeout);
  TavroQOVA::QOVANetworkSettings settings;
  EXPECT_EQ(120u, _QOVANetwork(&settings).Options().timeout);
  settings.Timeout(7);
  EXPECT_EQ(7u, _QOVANetwork(&settings).Options().timeout);
}

// The script turns each transfer into one line: verb number, URL, request headers (H), parameters
// (P), a body (B) for POST and PUT, and the timeout (T).
TEST_F(NetworkFixture, EachVerbBecomesOneTransferWithItsHeadersParametersAndBody) {
  std::mutex mutex;
  std::vector<std::string> seen;
  vexio->script = [&](ScriptedVexio& v, const ScriptedVexio::Transfer& t) {
    std::string line = std::to_string(t.verb) + " " + t.url;
    for (const auto& h : v.RequestHeaders(t)) line += " H" + h.first + "=" + h.second;
    for (const auto& p : v.Parameters(t)) line += " P" + p.first + "=" + p.second;
    // A POST or PUT without content still shows "B" with an empty body.
    if (t.verb == vexio_post || t.verb == vexio_put) line += " B" + v.RequestBody(t);
    line += " T" + std::to_string(v.Timeout(t));
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(line);
    }
    v.Complete(t, 200);
  };
  // Timeout 40 and the highest priority must reach every transfer; the highest priority arrives as
  // vexio_priority_4.
  settings.Timeout(40);
  settings.Priority(TavroQOVA::QOVANetworkSettings::PRIORITY_HIGHEST);
  auto net = Network();
  Properties params(std::map<std::string, std::string>{{"q", "1"}}),
      headers(std::map<std::string, std::string>{{"Accept", "x"}});
  EXPECT_TRUE(net->Get("https://h/g", params, headers).Succeeded());
  // String forms are split: parameters on ';' and headers on ','.
  net->Get("https://h/l", "a:1;b:2", "X:1,Y:2");
  net->Post("{\"k\":1}", "https://h/p", params, headers);
  net->Post("https://h/p2");
  net->Put("https://h/u");
  net->Delete("https://h/d", params, Properties());
  net->Head("https://h/h");
  net->UploadFromMemory("content", "https://h/m");
  // Verbs arrive numbered 2 GET, 1 POST, 0 PUT, 3 DELETE, 4 HEAD; UploadFromMemory is a PUT whose
  // body is the content.
  EXPECT_EQ((std::vector<std::string>{
                "2 https://h/g HAccept=x Pq=1 T40",
                "2 https://h/l HX=1 HY=2 Pa=1 Pb=2 T40",
                "1 https://h/p HAccept=x Pq=1 B{\"k\":1} T40",
                "1 https://h/p2 B T40",
                "0 https://h/u B T40",
                "3 https://h/d Pq=1 T40",
                "4 https://h/h T40",
                "0 https://h/m Bcontent T40",
            }),
            seen);
  for (const auto& t : vexio->Started()) EXPECT_EQ(vexio_priority_4, t.priority);
}

// An empty URL and a priority outside the enumeration are refused by throwing before any transfer
// starts; each still writes its request record but no response record.
TEST_F(NetworkFixture, MalformedRequestsThrowAndWriteNoResponseRecord) {
  CompleteAll();
  auto net = Network();
  try {
    net->Get("");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Missing URL!", e.what());
  }
  // Changing settings after the first network object was made needs a fresh Network() to take
  // effect.
  settings.Priority(static_cast<TavroQOVA::QOVANetworkSettings::priority>(7));
  try {
    Network()->Get("https://h/");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Invalid priority", e.what());
  }
  EXPECT_TRUE(vexio->Started().empty());
  EXPECT_TRUE(LogLines("qova.networking.response").empty());
  EXPECT_EQ(2u, LogLines("qova.networking.request").size());
}

TEST_F(NetworkFixture, ARequestThatCannotStartReportsStatus4) {
  // The scripted layer refuses to start the transfer; the response reports status 4 with "Unknown
  // Error!" and still keeps the URI and times.
  vexio->refuseStarts = true;
  QOVANetworkResponse response = Network()->Get("https://h/");
  EXPECT_FALSE(response.Succeeded());
  EXPECT_EQ(4u, response.StatusCode());
  EXPECT_EQ("Unknown Error!", response.Error());
  EXPECT_EQ("https://h/", response.RequestURI());
  EXPECT_LE(response.StartTime(), response.EndTime());
}

// With the chunked-upload server type, Authorization goes only into chunk headers of kinds 0 and
// 2. A lower-case if-match stays a plain header, so that name is matched case-sensitively.
TEST_F(NetworkFixture, ServerType1SendsCredentialsAndPreconditionsOnlyAsChunkHeaders) {
  Entries plain, kind0, kind2;
  int serverType = 0;
  vexio->script = [&](ScriptedVexio& v, const ScriptedVexio::Transfer& t) {
    plain = v.RequestHeaders(t);
    kind0 = v.ChunkHeaders(t, 0);
    kind2 = v.ChunkHeaders(t, 2);
    serverType = v.ServerType(t);
    v.Complete(t, 201);
  };
  settings.ServerType(TavroQOVA::QOVANetworkSettings::SERVER_TYPE_CHUNKED_UPLOAD);
  settings.TryChunkingUploads(true);
  Properties headers(std::map<std::string, std::string>{
      {"Authorization", "Bearer t"}, {"Accept", "a"}, {"if-match", "lower case stays plain"}});
  EXPECT_TRUE(Network()->Upload("/tmp/src", "https://h/u", Properties(), headers).Succeeded());
  EXPECT_EQ((Entries{{"Accept", "a"}, {"if-match", "lower case stays plain"}}), plain);
  EXPECT_EQ((Entries{{"Authorization", "Bearer t"}}), kind0);
  EXPECT_EQ(kind0, kind2);
  // The chunked server type reaches the transfer layer as 4.
  EXPECT_EQ(4, serverType);
  const auto started = vexio->Started();
  EXPECT_EQ(vexio_transfer_chunked, started[0].type);
  EXPECT_EQ(vexio_put, started[0].verb);
  EXPECT_EQ("/tmp/src", started[0].path);
}

struct ProgressLog {
  std::vector<std::pair<long long, long long>> calls;
  bool keepGoing = true;
};
// Returns keepGoing, so a false answer asks the network layer to cancel.
bool RecordProgress(long long done, long long total, void* context) {
  auto* log = static_cast<ProgressLog*>(context);
  log->calls.emplace_back(done, total);
  return log->keepGoing;
}

// After the three progress reports the script waits until the transfer is cancelled.
TEST_F(NetworkFixture, ProgressReachesTheCallbackAndFalseCancels) {
  vexio->script = [](ScriptedVexio& v, const ScriptedVexio::Transfer& t) {
    v.Progress(t, 0, 0);
    v.Progress(t, 5, 10);
    v.Progress(t, 10, 10);
    v.AwaitCancel(t);
  };
  ProgressLog progress;
  progress.keepGoing = false;
  QOVANetworkResponse response = Network()->Download("https://h/f", "/tmp/f", Properties(),
                                                     Properties(), &RecordProgress, &progress);
  EXPECT_TRUE(response.WasCancelled());
  EXPECT_EQ(5u, response.StatusCode());
  EXPECT_FALSE(response.Succeeded());
  // (0, 0) is dropped; the callback is asked until the cancellation lands.
  ASSERT_FALSE(progress.calls.empty());
  // The (0, 0) report never reaches the callback, so the first call is (5, 10), and its false
  // answer starts the cancellation.
  EXPECT_EQ((std::pair<long long, long long>(5, 10)), progress.calls[0]);
  const auto lines = LogLines("qova.progress");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(std::string::npos, lines[0].find("Progress: 5 of 10"));
  EXPECT_EQ("download", vexio->Started()[0].kind);
}

// A plain request has no progress callback to serve: it leaves the transfer
// layer free to end it on its own thread (no progress handler) and writes the
// closing progress line itself, once, and only for a body.
TEST_F(NetworkFixture, PlainRequestsWriteTheirClosingProgressLineThemselves) {
  // An empty body gets no closing progress line; the five-byte body gets exactly one, "5 of 5".
  // The send flags show the request prepared in the call and completed quickly.
  vexio->script = [](ScriptedVexio& v, const ScriptedVexio::Transfer& t) {
    const std::string body = t.url == "https://h/empty" ? "" : "hello";
    v.Body(t, 0, body);
    v.Progress(t, body.size(), body.size());
    v.Complete(t, 200);
  };
  EXPECT_TRUE(Network()->Get("https://h/empty").Succeeded());
  EXPECT_TRUE(LogLines("qova.progress").empty());
  QOVANetworkResponse response = Network()->Get("https://h/five");
  EXPECT_EQ("hello", response.Response());
  const auto lines = LogLines("qova.progress");
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("Progress: 5 of 5"));
  EXPECT_EQ(VEXIO_SEND_PREPARE_IN_CALL | VEXIO_SEND_QUICK_COMPLETION,
            vexio->Started().back().sendFlags);
}

// The script only waits for a cancel, so the request ends only through KillOutstandingRequests.
TEST_F(NetworkFixture, KillOutstandingRequestsFromAnotherThreadCancels) {
  vexio->script = [](ScriptedVexio& v, const ScriptedVexio::Transfer& t) { v.AwaitCancel(t); };
  auto net = Network();
  auto result = std::async(std::launch::async, [&] { return net->Get("https://h/slow"); });
  // Kills are repeated, yielding in between, until the layer has seen a cancel, since a kill
  // before the request exists does nothing.
  while (vexio->CancelCalls().empty()) {
    net->KillOutstandingRequests();
    std::this_thread::yield();
  }
  QOVANetworkResponse response = result.get();
  EXPECT_TRUE(response.WasCancelled());
  EXPECT_EQ(5u, response.StatusCode());
}

std::vector<TavroQOVA::QOVANotification> gNotifications;
TavroQOVA::QOVAError OnNotification(TavroQOVA::QOVANotification notification) {
  gNotifications.push_back(notification);
  return TavroQOVA::QOVAError();
}

// Transfer 1 fails with 503, Retry-After 2 and a server request id; transfer 2 succeeds, so one
// retry and one notification are expected.
TEST_F(NetworkFixture, ARetryNotifiesTheConnectionAndSeedsTheNextRequestId) {
  TavroQOVA::QOVAHandle connection;
  connection.Id("network-test-connection");
  TavroQOVA::QOVAConnectionRecord record;
  record.Handle = connection;
  record.NotificationCallback = &OnNotification;
  record.NotificationData = &gNotifications;
  TavroQOVA::QOVAConnectionRegistry::Instance().Set(connection.Id(), record);
  gNotifications.clear();

  vexio->script = [](ScriptedVexio& v, const ScriptedVexio::Transfer& t) {
    if (t.id == 1) {
      v.Headers(t, {{"Retry-After", "2"}, {"X-Request-Id", "server-id-1"}});
      v.Fail(t, 503, "HTTP 503 Service Unavailable", "busy");
    } else {
      v.Complete(t, 200);
    }
  };
  // Records the request-id seed and the headers the network layer passes to the generator.
  auto generator = boost::make_shared<SeedRecordingGenerator>();
  TavroQOVA::QOVASyncNetworkSettings sync(settings);
  sync.HeaderGenerator(generator);
  sync.Connection(connection);
  sync.DefaultRetryCnt(3);
  auto net = TavroQOVA::QOVANetwork::createInstance(&sync);
  QOVANetworkResponse response = net->Get("https://h/r", Properties(),
                                          Properties(std::map<std::string, std::string>{
                                              {"x-request-id", "client-id"}, {"Accept", "a"}}));
  // Erased before the checks, so a failing assertion cannot leave the record registered.
  TavroQOVA::QOVAConnectionRegistry::Instance().Erase(connection.Id());

  EXPECT_TRUE(response.Succeeded());
  EXPECT_EQ(2u, vexio->Started().size());
  ASSERT_EQ(1u, gNotifications.size());
  EXPECT_EQ(TavroQOVA::NOTIFY_NETWORK_RETRY, gNotifications[0].Type());
  EXPECT_EQ("QOVA is retrying a failed network operation.", gNotifications[0].NotificationStr());
  // With DefaultRetryCnt 3, the notification reports 3 retries remaining.
  EXPECT_EQ(3, gNotifications[0].RetriesRemaining());
  EXPECT_EQ(&gNotifications, gNotifications[0].UserData());
  EXPECT_EQ(503u, gNotifications[0].Error().StatusCode());
  // The failed response's X-Request-Id becomes the seed for the next request id.
  EXPECT_EQ("server-id-1", generator->seed);
  // The caller's lower-case x-request-id reaches the generator under the name X-Request-Id with
  // its value; Accept does not.
  EXPECT_EQ((std::map<std::string, std::string>{{"X-Request-Id", "client-id"}}), generator->set);
  const auto retry = LogLines("qova.networking.Retry");
  ASSERT_EQ(1u, retry.size());
  EXPECT_NE(std::string::npos, retry[0].find("Retry after 2 seconds as a result of 503 response"));
}

// Credentials sit in request headers, parameters, the request body, the response cookie and an
// issued token body; none may appear in any log line, while the other values stay readable.
TEST_F(NetworkFixture, LogRecordsMaskEveryCredential) {
  vexio->script = [](ScriptedVexio& v, const ScriptedVexio::Transfer& t) {
    v.Headers(t,
              {{"Set-Cookie", "session=SECRET-COOKIE-OUT"}, {"Content-Type", "application/json"}});
    if (t.url.find("/token") != std::string::npos)
      v.Body(t, 0, "{\"access_token\":\"SECRET-ISSUED\"}");
    v.Complete(t, 200);
  };
  auto net = Network();
  Properties headers(std::map<std::string, std::string>{{"Authorization", "Bearer SECRET-A"},
                                                        {"x-user-token", "SECRET-B"},
                                                        {"Cookie", "SECRET-C"},
                                                        {"Proxy-Authorization", "SECRET-D"},
                                                        {"Accept", "visible-accept"}});
  Properties params(std::map<std::string, std::string>{{"password", "SECRET-E"},
                                                       {"client_secret", "SECRET-F"},
                                                       {"refresh_token", "SECRET-G"},
                                                       {"access_token", "SECRET-H"},
                                                       {"code", "SECRET-I"},
                                                       {"grant_type", "visible-grant"}});
  // The POST to the token URL gets the token body and the masked response record; the plain GET
  // gets an empty body.
  net->Post("body SECRET-J", "https://h/token", params, headers);
  net->Get("https://h/plain");

  const auto requests = LogLines("qova.networking.request");
  const auto responses = LogLines("qova.networking.response");
  ASSERT_EQ(2u, requests.size());
  ASSERT_EQ(2u, responses.size());
  std::lock_guard<std::mutex> lock(gLogMutex);
  // The checks below read the records gathered above without taking the lock again.
  for (const auto& line : gLog) EXPECT_EQ(std::string::npos, line.find("SECRET")) << line;
  EXPECT_NE(std::string::npos, requests[0].find("visible-accept"));
  EXPECT_NE(std::string::npos, requests[0].find("visible-grant"));
  // A masked value is replaced with eight asterisks and keeps its name.
  EXPECT_NE(std::string::npos, requests[0].find("\"Authorization\":\"********\""));
  EXPECT_NE(std::string::npos, responses[0].find("\"response\":\"********\""));
  EXPECT_NE(std::string::npos, responses[0].find("\"status_code\":200"));
  // An empty body writes no "response" member; no params, no "parameters".
  EXPECT_EQ(std::string::npos, responses[1].find("\"response\""));
  EXPECT_EQ(std::string::npos, requests[1].find("\"parameters\""));
  EXPECT_EQ(std::string::npos, requests[1].find("\"headers\""));
}

}  // namespace
