/*
 * A request made by the client under test goes from ScriptedClient::GetNetwork, which builds a
 * fresh FakeNetwork for each call, through one of FakeNetwork's many overloads into its private
 * Send. Send turns the request into a SentRequest and hands it to ServicePeer::Handle, whose
 * return value becomes the client's response. All FakeNetworks made by one client share that
 * client's ServicePeer, so its record holds their requests in the order Handle received them.
 * Answer builds the canned responses, and DiscoveryDocument builds the body returned for
 * kServiceBase plus "api/v1/". ScriptedClientTest wires a peer, a TestAuth and a client together
 * for TEST_F tests.
 */
#pragma once
// Test support for the sync service client without a network.
//
// ServicePeer plays the sync service: every request a client sends is
// recorded (method, URL, headers, body, the time-out and priority of its
// settings) and answered by the handler the test installed; the discovery
// document is answered by default. ScriptedClient is a QOVASyncServerInf
// whose network objects talk to a ServicePeer. TestAuth supplies a token
// without a sign-in; each TestAuth gets a token of its own, so the
// process-wide discovery cache is refreshed once per test.
//
// Thread safety: ServicePeer guards its record and handler with one mutex,
// released while the handler runs.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qova/JsonValue.h"
#include "qova/Properties.h"
#include "qova/QOVAAuthAdapter.h"
#include "qova/QOVANetwork.h"
#include "qova/QOVANetworkSettings.h"
#include "qova/QOVASyncServerInf.h"
#include "transfer/TransferHeaderGenerator.h"

namespace qovatest {

using TavroQOVA::Properties;
using TavroQOVA::QOVANetworkResponse;

// One request as FakeNetwork::Send saw it. The last three fields are copied from the network's
// settings at send time, so a test can check per-call overrides of timeout, priority and retries.
struct SentRequest {
  std::string Method;  // GET, POST, PUT, DELETE, HEAD, UPLOAD, DOWNLOAD
  std::string Url;
  std::string Body;
  // The file path given to UPLOAD or DOWNLOAD, empty for the other methods. Only POST requests
  // ever carry a Body.
  std::string LocalPath;
  Properties Headers;
  // An upload's commit headers from the request's header generator, as the
  // transfer layer asks for them once the parts have gone.
  Properties CommitHeaders;
  unsigned Timeout = 0;
  unsigned Priority = 0;
  unsigned RetryCnt = 0;
};

// Builds a canned response. Any 2xx status is marked succeeded, e.g. Answer(204, ""). Any other
// status gets the error text "HTTP <status>", e.g. "HTTP 503" for 503, and is not marked
// succeeded.
inline QOVANetworkResponse Answer(unsigned status, const std::string& body,
                                  const Properties& headers = Properties()) {
  QOVANetworkResponse response;
  response.StatusCode(status);
  response.Response(body);
  response.Header(headers);
  if (status >= 200 && status < 300) {
    response.Succeeded(true);
  } else {
    response.Error("HTTP " + std::to_string(status));
  }
  return response;
}

// Base URL handed to ScriptedClient. The discovery URL is this plus "api/v1/", which is also the
// self link DiscoveryDocument writes, so Handle and Calls match on that exact string.
const char kServiceBase[] = "https://svc.example/";

// config is pasted unquoted as the value of "config", so it must itself be JSON text. major is
// written as a number, while minor stays the string "3".
inline std::string DiscoveryDocument(const std::string& config = "{}", int major = 0) {
  return R"({"_links":{"self":{"href":"https://svc.example/api/v1/"},)"
         R"("notifications":{"href":"https://svc.example/api/v1/notifications"},)"
         R"("journal":{"href":"https://svc.example/api/v1/journal"},)"
         R"("batchDelete":{"href":"https://svc.example/api/v1/batch/delete"},)"
         R"("batchArchive":{"href":"https://svc.example/api/v1/batch/archive"},)"
         R"("resources#root":{"href":"https://svc.example/api/v1/resources/"},)"
         R"("curies":[1]},)"
         R"("version":{"componentName":"sync","qualifier":"dev","major":)" +
         std::to_string(major) + R"(,"minor":"3"},"config":)" + config + "}";
}

class ServicePeer {
 public:
  typedef std::function<QOVANetworkResponse(const SentRequest&)> Handler;

  // Starts with the default discovery document (empty config, major 0), so a test that never calls
  // Discovery still gets a readable discovery answer.
  ServicePeer() : discovery_(DiscoveryDocument()) {}

  // Answers every request except discovery (unless `discoveryToo`).
  void OnRequest(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = handler;
  }
  // Replaces the body that later discovery requests get; requests already handled keep what they
  // were given.
  void Discovery(const std::string& document) {
    std::lock_guard<std::mutex> lock(mutex_);
    discovery_ = document;
  }

  // Records the request before deciding how to answer, so discovery requests appear in Requests
  // too. The handler and discovery body are copied under the lock, and the lock is dropped before
  // the handler runs, so a handler may itself call Requests, Clear or OnRequest without
  // deadlocking on the non-recursive mutex.
  QOVANetworkResponse Handle(const SentRequest& request) {
    Handler handler;
    std::string discovery;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
      handler = handler_;
      discovery = discovery_;
    }
    // Only a GET to the exact discovery URL is answered here; any other method, or that URL with a
    // query, goes to the handler.
    if (request.Method == "GET" && request.Url == std::string(kServiceBase) + "api/v1/")
      return Answer(200, discovery);
    // Without an installed handler, every other request gets 200 with an empty body.
    return handler ? handler(request) : Answer(200, "");
  }

  // Returns a copy, so the caller can read it while more requests arrive.
  std::vector<SentRequest> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // The requests other than discovery.
  std::vector<SentRequest> Calls() {
    std::vector<SentRequest> calls;
    // Filters by URL alone, whatever the method, whereas Handle also requires GET.
    for (const SentRequest& r : Requests())
      if (r.Url != std::string(kServiceBase) + "api/v1/") calls.push_back(r);
    return calls;
  }
  // Counts by subtraction: 3 recorded requests of which 2 are calls gives 1.
  size_t DiscoveryCount() { return Requests().size() - Calls().size(); }
  // Forgets the record only; the handler and the discovery document stay installed.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
  }

 private:
  std::mutex mutex_;
  Handler handler_;
  std::string discovery_;
  std::vector<SentRequest> requests_;
};

// A QOVANetwork whose transfers never leave the process. Every overload reduces to Send with a
// method word, so a test sees one uniform SentRequest whatever entry point the client used.
class FakeNetwork : public TavroQOVA::QOVANetwork {
 public:
  // The peer is held by reference and must outlive the network. Settings are copied into the
  // member, so later changes to the caller's object do not reach recorded requests.
  FakeNetwork(ServicePeer& peer, const TavroQOVA::QOVANetworkSettings& settings,
              boost::shared_ptr<movra::TransferHeaderGenerator> generator = nullptr)
      : peer_(peer), settings_(settings), generator_(std::move(generator)) {}

  // Nothing is ever outstanding, because Send answers synchronously before returning.
  void KillOutstandingRequests() override {}
  QOVANetworkResponse Get(const std::string& uri, const Properties&, const Properties& h) override {
    return Send("GET", uri, "", "", h);
  }
  // This family of overloads drops its two string arguments and records the request with no
  // headers. The same holds for the matching Post, Put, Delete and Head overloads.
  QOVANetworkResponse Get(const std::string& uri, const std::string&, const std::string&) override {
    return Send("GET", uri, "", "", Properties());
  }
  QOVANetworkResponse Get(const std::string& uri) override { return Send("GET", uri, "", "", {}); }
  // Of the Post overloads, only this one records a body; the others send an empty one.
  QOVANetworkResponse Post(const std::string& body, const std::string& uri, const Properties&,
                           const Properties& h) override {
    return Send("POST", uri, body, "", h);
  }
  QOVANetworkResponse Post(const std::string& uri, const Properties&,
                           const Properties& h) override {
    return Send("POST", uri, "", "", h);
  }
  QOVANetworkResponse Post(const std::string& uri, const std::string&,
                           const std::string&) override {
    return Send("POST", uri, "", "", {});
  }
  QOVANetworkResponse Post(const std::string& uri) override {
    return Send("POST", uri, "", "", {});
  }
  QOVANetworkResponse Put(const std::string& uri, const Properties&, const Properties& h) override {
    return Send("PUT", uri, "", "", h);
  }
  QOVANetworkResponse Put(const std::string& uri, const std::string&, const std::string&) override {
    return Send("PUT", uri, "", "", {});
  }
  QOVANetworkResponse Put(const std::string& uri) override { return Send("PUT", uri, "", "", {}); }
  QOVANetworkResponse Delete(const std::string& uri, const Properties&,
                             const Properties& h) override {
    return Send("DELETE", uri, "", "", h);
  }
  QOVANetworkResponse Delete(const std::string& uri, const std::string&,
                             const std::string&) override {
    return Send("DELETE", uri, "", "", {});
  }
  QOVANetworkResponse Delete(const std::string& uri) override {
    return Send("DELETE", uri, "", "", {});
  }
  QOVANetworkResponse Head(const std::string& uri, const Properties&,
                           const Properties& h) override {
    return Send("HEAD", uri, "", "", h);
  }
  QOVANetworkResponse Head(const std::string& uri, const std::string&,
                           const std::string&) override {
    return Send("HEAD", uri, "", "", {});
  }
  QOVANetworkResponse Head(const std::string& uri) override {
    return Send("HEAD", uri, "", "", {});
  }
  // Uploads record the local path and never a body; the progress callback and its data are
  // ignored.
  QOVANetworkResponse Upload(const std::string& path, const std::string& uri, const Properties&,
                             const Properties& h, TavroQOVA::QOVAProgressCallback, void*) override {
    return Send("UPLOAD", uri, "", path, h);
  }
  QOVANetworkResponse Upload(const std::string& path, const std::string& uri, const Properties&,
                             const Properties& h) override {
    return Send("UPLOAD", uri, "", path, h);
  }
  QOVANetworkResponse Upload(const std::string& path, const std::string& uri) override {
    return Send("UPLOAD", uri, "", path, {});
  }
  QOVANetworkResponse Download(const std::string& uri, const std::string& path, const Properties&,
                               const Properties& h, TavroQOVA::QOVAProgressCallback,
                               void*) override {
    return Send("DOWNLOAD", uri, "", path, h);
  }
  QOVANetworkResponse Download(const std::string& uri, const std::string& path, const Properties&,
                               const Properties& h) override {
    return Send("DOWNLOAD", uri, "", path, h);
  }
  QOVANetworkResponse Download(const std::string& uri, const std::string& path) override {
    return Send("DOWNLOAD", uri, "", path, {});
  }
  // Memory uploads are recorded as POST with their body, so by method a test cannot tell them from
  // Post.
  QOVANetworkResponse UploadFromMemory(const std::string& body, const std::string& uri,
                                       const Properties&, const Properties& h,
                                       TavroQOVA::QOVAProgressCallback, void*) override {
    return Send("POST", uri, body, "", h);
  }
  QOVANetworkResponse UploadFromMemory(const std::string& body, const std::string& uri,
                                       const Properties&, const Properties& h) override {
    return Send("POST", uri, body, "", h);
  }
  QOVANetworkResponse UploadFromMemory(const std::string& body, const std::string& uri) override {
    return Send("POST", uri, body, "", {});
  }

 private:
  // Assembles the record and forwards it to the peer; the peer's answer is returned unchanged.
  QOVANetworkResponse Send(const std::string& method, const std::string& uri,
                           const std::string& body, const std::string& path,
                           const Properties& headers) {
    SentRequest request;
    request.Method = method;
    request.Url = uri;
    request.Body = body;
    request.LocalPath = path;
    request.Headers = headers;
    // Commit headers are taken only for UPLOAD and only when a generator came with the settings.
    // Calling chunkHeaders2 here uses up a pending request-id seed, just as it does in the header
    // generator test in client_core_tests.
    if (method == "UPLOAD" && generator_)
      for (const auto& header : generator_->chunkHeaders2())
        request.CommitHeaders.set(header.first, header.second);
    request.Timeout = settings_.Timeout();
    request.Priority = settings_.Priority();
    request.RetryCnt = settings_.DefaultRetryCnt();
    return peer_.Handle(request);
  }

  ServicePeer& peer_;
  TavroQOVA::QOVANetworkSettings settings_;
  boost::shared_ptr<movra::TransferHeaderGenerator> generator_;
};

// A signed-in user without a session: a token of its own (or none).
class TestAuth : public TavroQOVA::QOVAAuthAdapterImpl {
 public:
  // The counter is incremented before use, so the first TestAuth in the process gets "token-1" and
  // the next "token-2", counting on across tests.
  TestAuth() : token_("token-" + std::to_string(++Counter())) {}
  // Setting an empty token makes GetQOVAConnectionInfo hand out an empty access token, which the
  // client treats as not signed in.
  void Token(const std::string& token) { token_ = token; }
  std::string Token() const { return token_; }
  TavroQOVA::QOVAUserConnectInfo GetQOVAConnectionInfo(TavroQOVA::QOVAAuthHandle&) override {
    TavroQOVA::QOVAUserConnectInfo info;
    info.AccessToken = token_;
    info.UserId = "tester";
    return info;
  }
  // This text becomes the error message of some refused operations, as the token-less test checks.
  std::string GetInfoString(TavroQOVA::QOVAAuthHandle&) override { return "signed out"; }

 private:
  // A function-local static needs no separate definition in a header included by several test
  // files. The atomic keeps concurrent constructions from sharing a number.
  static std::atomic<int>& Counter() {
    static std::atomic<int> counter{0};
    return counter;
  }
  std::string token_;
};

// Gives every session the same recursive mutex, created with the TestLock, so nested locking on
// one thread does not deadlock.
class TestLock : public TavroQOVA::QOVAAuthPrivAdapter {
 public:
  boost::shared_ptr<boost::recursive_mutex> GetSessionLock(TavroQOVA::QOVAAuthHandle&) override {
    return lock_;
  }

 private:
  boost::shared_ptr<boost::recursive_mutex> lock_ = boost::make_shared<boost::recursive_mutex>();
};

// A QOVASyncServerInf pointed at kServiceBase, whose only override is where its network objects
// come from.
class ScriptedClient : public TavroQOVA::QOVASyncServerInf {
 public:
  ScriptedClient(ServicePeer& peer, boost::shared_ptr<TestAuth> auth)
      : QOVASyncServerInf(kServiceBase, auth, boost::make_shared<TestLock>()), peer_(peer) {}

  using QOVASyncServerInf::SetCommonHeaders;

 protected:
  // Makes a new FakeNetwork per call. Null settings fall back to the client's own
  // NetworkSettings(). Only QOVASyncNetworkSettings carries a header generator, and dynamic_cast
  // of a null pointer gives null, so plain or missing settings yield no commit headers.
  std::shared_ptr<TavroQOVA::QOVANetwork> GetNetwork(
      TavroQOVA::QOVANetworkSettings* settings) override {
    const TavroQOVA::QOVANetworkSettings used = settings ? *settings : NetworkSettings();
    auto* sync = dynamic_cast<TavroQOVA::QOVASyncNetworkSettings*>(settings);
    return std::make_shared<FakeNetwork>(peer_, used, sync ? sync->HeaderGenerator() : nullptr);
  }

 private:
  ServicePeer& peer_;
};

// A client on a scripted peer, signed in through the test adapter.
class ScriptedClientTest : public ::testing::Test {
 protected:
  // Declared before client, so peer and auth are constructed first and the client's references to
  // them are valid. Members are destroyed in reverse, so the client goes first.
  ServicePeer peer;
  boost::shared_ptr<TestAuth> auth = boost::make_shared<TestAuth>();
  ScriptedClient client{peer, auth};
  TavroQOVA::QOVAAuthHandle handle;
};

}  // namespace qovatest
