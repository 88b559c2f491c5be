#pragma once
// A sync service client for the fuzz targets that never touches the network:
// each request is answered by a function the target installs, the discovery
// document by a fixed one. The signed-in user is a real session of the
// authentication subsystem (the mount table looks its user up there) whose
// token the adapter hands out; the property store is opened on a file in a
// fresh temporary folder, so nothing outside that folder is read or written.
//
// Thread safety: the fuzz targets run one input at a time on one thread; the
// objects here carry no locks beyond what their base classes have.

#include <boost/make_shared.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "qova/Properties.h"
#include "qova/QOVAAuthAdapter.h"
#include "qova/QOVAAuthentication.h"
#include "qova/QOVANetwork.h"
#include "qova/QOVANetworkSettings.h"
#include "qova/QOVASyncServerInf.h"
#include "support/QOVAPropStore.h"

namespace qova_fuzz {

using TavroQOVA::Properties;
using TavroQOVA::QOVANetworkResponse;

const char kServiceBase[] = "https://svc.example/";
const char kDiscoveryUrl[] = "https://svc.example/api/v1/";

inline QOVANetworkResponse Answer(unsigned status, const std::string& body) {
  QOVANetworkResponse response;
  response.StatusCode(status);
  response.Response(body);
  if (status >= 200 && status < 300)
    response.Succeeded(true);
  else
    response.Error("HTTP " + std::to_string(status));
  return response;
}

inline std::string DiscoveryDocument() {
  return R"({"_links":{"self":{"href":"https://svc.example/api/v1/"},)"
         R"("notifications":{"href":"https://svc.example/api/v1/notifications"},)"
         R"("journal":{"href":"https://svc.example/api/v1/journal"},)"
         R"("resources#root":{"href":"https://svc.example/api/v1/resources/"}},)"
         R"("version":{"componentName":"sync","qualifier":"dev","major":0,"minor":3},)"
         R"("config":{}})";
}

// Answers a request for a URL.
typedef std::function<QOVANetworkResponse(const std::string& url)> Peer;

class FakeNetwork : public TavroQOVA::QOVANetwork {
 public:
  explicit FakeNetwork(const Peer& peer) : peer_(peer) {}

  void KillOutstandingRequests() override {}
  QOVANetworkResponse Get(const std::string& u, const Properties&, const Properties&) override {
    return Send(u);
  }
  QOVANetworkResponse Get(const std::string& u, const std::string&, const std::string&) override {
    return Send(u);
  }
  QOVANetworkResponse Get(const std::string& u) override { return Send(u); }
  QOVANetworkResponse Post(const std::string&, const std::string& u, const Properties&,
                           const Properties&) override {
    return Send(u);
  }
  QOVANetworkResponse Post(const std::string& u, const Properties&, const Properties&) override {
    return Send(u);
  }
  QOVANetworkResponse Post(const std::string& u, const std::string&, const std::string&) override {
    return Send(u);
  }
  QOVANetworkResponse Post(const std::string& u) override { return Send(u); }
  QOVANetworkResponse Put(const std::string& u, const Properties&, const Properties&) override {
    return Send(u);
  }
  QOVANetworkResponse Put(const std::string& u, const std::string&, const std::string&) override {
    return Send(u);
  }
  QOVANetworkResponse Put(const std::string& u) override { return Send(u); }
  QOVANetworkResponse Delete(const std::string& u, const Properties&, const Properties&) override {
    return Send(u);
  }
  QOVANetworkResponse Delete(const std::string& u, const std::string&,
                             const std::string&) override {
    return Send(u);
  }
  QOVANetworkResponse Delete(const std::string& u) override { return Send(u); }
  QOVANetworkResponse Head(const std::string& u, const Properties&, const Properties&) override {
    return Send(u);
  }
  QOVANetworkResponse Head(const std::string& u, const std::string&, const std::string&) override {
    return Send(u);
  }
  QOVANetworkResponse Head(const std::string& u) override { return Send(u); }
  QOVANetworkResponse Upload(const std::string&, const std::string& u, const Properties&,
                             const Properties&, TavroQOVA::QOVAProgressCallback, void*) override {
    return Send(u);
  }
  QOVANetworkResponse Upload(const std::string&, const std::string& u, const Properties&,
                             const Properties&) override {
    return Send(u);
  }
  QOVANetworkResponse Upload(const std::string&, const std::string& u) override { return Send(u); }
  QOVANetworkResponse Download(const std::string& u, const std::string&, const Properties&,
                               const Properties&, TavroQOVA::QOVAProgressCallback, void*) override {
    return Send(u);
  }
  QOVANetworkResponse Download(const std::string& u, const std::string&, const Properties&,
                               const Properties&) override {
    return Send(u);
  }
  QOVANetworkResponse Download(const std::string& u, const std::string&) override {
    return Send(u);
  }
  QOVANetworkResponse UploadFromMemory(const std::string&, const std::string& u, const Properties&,
                                       const Properties&, TavroQOVA::QOVAProgressCallback,
                                       void*) override {
    return Send(u);
  }
  QOVANetworkResponse UploadFromMemory(const std::string&, const std::string& u, const Properties&,
                                       const Properties&) override {
    return Send(u);
  }
  QOVANetworkResponse UploadFromMemory(const std::string&, const std::string& u) override {
    return Send(u);
  }

 private:
  QOVANetworkResponse Send(const std::string& url) { return peer_(url); }
  const Peer& peer_;
};

// The session's token, or a token that changes on demand so that the
// process-wide discovery cache misses.
class FuzzAuth : public TavroQOVA::QOVAAuthAdapterImpl {
 public:
  std::string token = "fuzz-token";
  TavroQOVA::QOVAUserConnectInfo GetQOVAConnectionInfo(TavroQOVA::QOVAAuthHandle&) override {
    TavroQOVA::QOVAUserConnectInfo info;
    info.AccessToken = token;
    info.UserId = "fuzzer";
    return info;
  }
};

class FuzzLock : public TavroQOVA::QOVAAuthPrivAdapter {
 public:
  boost::shared_ptr<boost::recursive_mutex> GetSessionLock(TavroQOVA::QOVAAuthHandle&) override {
    return lock_;
  }

 private:
  boost::shared_ptr<boost::recursive_mutex> lock_ = boost::make_shared<boost::recursive_mutex>();
};

class FuzzClient : public TavroQOVA::QOVASyncServerInf {
 public:
  explicit FuzzClient(boost::shared_ptr<FuzzAuth> auth)
      : QOVASyncServerInf(kServiceBase, auth, boost::make_shared<FuzzLock>()) {}

  // Requests other than discovery; discovery is answered with `discovery`.
  Peer answer = [](const std::string&) { return Answer(404, ""); };
  std::string discovery = DiscoveryDocument();

 protected:
  std::shared_ptr<TavroQOVA::QOVANetwork> GetNetwork(TavroQOVA::QOVANetworkSettings*) override {
    return std::make_shared<FakeNetwork>(route_);
  }

 private:
  Peer route_ = [this](const std::string& url) {
    return url == kDiscoveryUrl ? Answer(200, discovery) : answer(url);
  };
};

// One client, one session and a private property store for the whole run.
struct Fixture {
  boost::shared_ptr<FuzzAuth> auth = boost::make_shared<FuzzAuth>();
  FuzzClient client{auth};
  TavroQOVA::QOVAAuthHandle handle;

  std::string folder;

  Fixture() {
    char name[] = "/tmp/qova_fuzz_XXXXXX";
    if (!::mkdtemp(name)) std::abort();
    folder = name;
    if (!TavroQOVA::QOVAPropStore::Instance().Open(
            TavroQOVA::QOVAFilePath(std::string(folder) + "/QOVAEng.cfg"), true))
      std::abort();
    if (TavroQOVA::QOVAAuthentication::CreateNewSession("https://id.example",
                                                        TavroQOVA::QOVANetworkSettings(), nullptr,
                                                        handle) != TavroQOVA::QOVA_OK ||
        TavroQOVA::QOVAAuthentication::SetUserToken(handle, "fuzz-token", "fuzzer") !=
            TavroQOVA::QOVA_OK)
      std::abort();
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

}  // namespace qova_fuzz
