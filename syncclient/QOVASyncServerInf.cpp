/*
 * Sets up the service client and the plumbing its operations share. The constructors pick the auth
 * adapters, falling back to defaults when none is given, and resolve the sync endpoint. Each
 * operation authenticates through ValidateAndAuthenticate, fills headers with SetCommonHeaders,
 * takes a network for the request from GetNetwork and sends through it; Send bundles these last
 * steps. GetNetwork copies the settings under settingsLock_, attaches a header generator, and
 * records the network as a weak pointer in outstanding_, so that KillOutstandingRequests can reach
 * live requests. ResourceURL switches to a mount's base only when that base's scheme may receive
 * the token.
 */
#include "qova/QOVASyncServerInf.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <cstdio>
#include <exception>

#include "engine/QOVAMountTable.h"
#include "engine/QOVAServerPath.h"
#include "qova/JsonValue.h"
#include "qova/Properties.h"
#include "qova/QOVAAuthAdapter.h"
#include "qova/QOVANetwork.h"
#include "qova/QOVANetworkSettings.h"
#include "support/QOVAPropStore.h"
#include "syncclient/QOVASyncHeaderGenerator.h"
#include "syncclient/QOVASyncSupport.h"

// The build passes it in; the fallback keeps a stray compile working.
#ifndef QOVA_DEFAULT_SYNC_URL
#define QOVA_DEFAULT_SYNC_URL ""
#endif

namespace TavroQOVA {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The format is "SyncClient-YYYYMMDDTHHMMSS" in local time, followed by ".ffffff" microseconds
// when those are not zero.
std::string GeneratedRequestId() {
  const boost::posix_time::ptime now = boost::posix_time::microsec_clock::local_time();
  const boost::gregorian::date day = now.date();
  const boost::posix_time::time_duration time = now.time_of_day();
  char text[64];
  std::snprintf(text, sizeof text, "SyncClient-%04d%02d%02dT%02d%02d%02d",
                static_cast<int>(day.year()), static_cast<int>(day.month()),
                static_cast<int>(day.day()), static_cast<int>(time.hours()),
                static_cast<int>(time.minutes()), static_cast<int>(time.seconds()));
  std::string id = text;
  // The microseconds since the day began, modulo one million, give the fraction of the current
  // second; exactly on a second, no suffix is added.
  const long long micros = time.total_microseconds() % 1000000;
  if (micros != 0) {
    std::snprintf(text, sizeof text, ".%06lld", micros);
    id += text;
  }
  return id;
}

}  // namespace

QOVASyncServerInf::QOVASyncServerInf()
    : QOVASyncAPI(std::string()),
      authAdapter_(boost::make_shared<QOVAAuthAdapterImpl>()),
      privAuthAdapter_(boost::make_shared<QOVAAuthPrivAdapterImpl>()) {
  // Every constructor ends here. An empty endpoint makes SetSyncEndPoint consult the property
  // store and then the build default.
  SharedBaseCtrInit(std::string());
}

QOVASyncServerInf::QOVASyncServerInf(const std::string& endpoint)
    : QOVASyncAPI(endpoint),
      authAdapter_(boost::make_shared<QOVAAuthAdapterImpl>()),
      privAuthAdapter_(boost::make_shared<QOVAAuthPrivAdapterImpl>()) {
  SharedBaseCtrInit(endpoint);
}

QOVASyncServerInf::QOVASyncServerInf(const std::string& endpoint,
                                     boost::shared_ptr<QOVAAuthAdapter> auth)
    : QOVASyncAPI(endpoint),
      authAdapter_(auth ? auth : boost::make_shared<QOVAAuthAdapterImpl>()),
      privAuthAdapter_(boost::make_shared<QOVAAuthPrivAdapterImpl>()) {
  SharedBaseCtrInit(endpoint);
}

QOVASyncServerInf::QOVASyncServerInf(const std::string& endpoint,
                                     boost::shared_ptr<QOVAAuthAdapter> auth,
                                     boost::shared_ptr<QOVAAuthPrivAdapter> privAuth)
    : QOVASyncAPI(endpoint),
      authAdapter_(auth ? auth : boost::make_shared<QOVAAuthAdapterImpl>()),
      privAuthAdapter_(privAuth ? privAuth : boost::make_shared<QOVAAuthPrivAdapterImpl>()) {
  SharedBaseCtrInit(endpoint);
}

QOVASyncServerInf::~QOVASyncServerInf() {
  // The list holds only weak pointers, so clearing it stops no request; it only drops the entries.
  std::lock_guard<std::mutex> guard(outstandingLock_);
  outstanding_.clear();
}

void QOVASyncServerInf::SharedBaseCtrInit(const std::string& endpoint) {
  SetSyncEndPoint(endpoint);
}

void QOVASyncServerInf::SetSyncEndPoint(std::string endpoint) {
  // Resolution order: the argument, then the "QOVA.System.EP.SS" property, then
  // QOVA_DEFAULT_SYNC_URL. A trailing separator is then ensured, so "a/b" becomes "a/b/" and an
  // empty result becomes "/".
  if (endpoint.empty()) {
    {
      QOVAPropStoreAccess access(QOVAPropStore::Instance());
      QOVAPropStore::Instance().Get("QOVA.System.EP.SS", endpoint);
    }
    if (endpoint.empty()) endpoint = QOVA_DEFAULT_SYNC_URL;
  }
  if (endpoint.empty() || !IsSeparator(endpoint.back())) endpoint.push_back('/');
  SetSyncBase(endpoint);
}

QOVANetworkSettings QOVASyncServerInf::NetworkSettings() const {
  std::lock_guard<std::mutex> guard(settingsLock_);
  // Returns a copy, so a caller never reads settings_ while another thread writes it.
  return settings_;
}

void QOVASyncServerInf::NetworkSettings(const QOVANetworkSettings& settings) {
  std::lock_guard<std::mutex> guard(settingsLock_);
  settings_ = settings;
}

bool QOVASyncServerInf::ValidateAndAuthenticate(QOVAAuthHandle auth, std::string& token,
                                                std::string& /*unused*/) {
  // Only a non-empty access token counts as authenticated; the third parameter is never written.
  const QOVAUserConnectInfo info = authAdapter_->GetQOVAConnectionInfo(auth);
  if (info.AccessToken.empty()) return false;
  token = info.AccessToken;
  return true;
}

void QOVASyncServerInf::SetCommonHeaders(const std::string& /*ignored*/, const std::string& token,
                                         Properties& headers, const std::string& userAgent) {
  // X-Request-Id is overwritten on each call with a fresh id from an empty seed, so each request
  // built this way carries its own id.
  if (!token.empty()) headers.set("X-User-Token", "Bearer " + token);
  headers.set("X-Request-Id", GetRequestID(std::string()));
  if (!userAgent.empty()) headers.set("User-Agent", userAgent);
  const std::string device = DeviceId();
  if (!device.empty()) headers.set("X-Device-ID", device);
}

std::string QOVASyncServerInf::GetRequestID(const std::string& seed) {
  std::string id;
  // Order: a one-shot "requestid" taken from the thread's call data wins. Next comes a registered
  // callback, whose rewritten proposal is used only when it returns true and leaves it non-empty.
  // The timestamp id is the fallback.
  if (syncclient::TakeCallDataString("requestid", id)) return id;
  QOVARequestIdCallback callback = nullptr;
  void* data = nullptr;
  GetRequestIdCallback(callback, data);
  if (callback) {
    std::string proposed = seed;
    try {
      if (callback(proposed, data) && !proposed.empty()) return proposed;
    } catch (...) {
      // A throwing callback counts as a refusal.
    }
  }
  return GeneratedRequestId();
}

std::shared_ptr<QOVANetwork> QOVASyncServerInf::GetNetwork(QOVANetworkSettings* settings) {
  {
    std::lock_guard<std::mutex> guard(outstandingLock_);
    // Expired entries are pruned on each call, so the list holds at most the requests finished
    // since the last call besides the live ones.
    outstanding_.remove_if([](const std::weak_ptr<QOVANetwork>& entry) { return entry.expired(); });
  }
  // The request works on a copy taken under the lock; an override written
  // into the client's own settings is written under the same lock, so
  // another thread copying them for its request never sees half an update.
  std::unique_ptr<QOVASyncNetworkSettings> requestSettings;
  if (!settings) {
    std::lock_guard<std::mutex> guard(settingsLock_);
    // With no settings, the call-data overrides are written into the client's own settings_, where
    // they persist for later requests. With the caller's settings, only that object changes, after
    // it borrows the client's engine when it has none.
    syncclient::ApplyNetworkCallData(settings_);
    requestSettings.reset(new QOVASyncNetworkSettings(settings_));
  } else {
    if (!settings->Engine()) {
      std::lock_guard<std::mutex> guard(settingsLock_);
      settings->Engine(settings_.Engine());
    }
    syncclient::ApplyNetworkCallData(*settings);
    requestSettings.reset(new QOVASyncNetworkSettings(*settings));
  }
  // Each request gets a generator of its own, unless the caller made one for
  // it (an upload whose digest follows later).
  auto* own = dynamic_cast<QOVASyncNetworkSettings*>(settings);
  // The cast yields null for null settings or a plain QOVANetworkSettings, and either gets a fresh
  // generator with no headers, no seed and this client as its back pointer.
  if (own && own->HeaderGenerator())
    requestSettings->HeaderGenerator(own->HeaderGenerator());
  else
    requestSettings->HeaderGenerator(
        boost::make_shared<QOVASyncHeaderGenerator>(Properties(), std::string(), this));
  requestSettings->Connection(QOVAConnection());

  std::shared_ptr<QOVANetwork> network = QOVANetwork::createInstance(requestSettings.get());
  // Only a network that was created is recorded, and only weakly, so finished requests free
  // themselves.
  if (network) {
    std::lock_guard<std::mutex> guard(outstandingLock_);
    outstanding_.push_back(network);
  }
  return network;
}

void QOVASyncServerInf::KillOutstandingRequests() {
  std::lock_guard<std::mutex> guard(outstandingLock_);
  // Each network still alive is killed; clearing afterwards leaves later requests registered
  // afresh and unaffected.
  for (const std::weak_ptr<QOVANetwork>& entry : outstanding_) {
    if (std::shared_ptr<QOVANetwork> network = entry.lock()) network->KillOutstandingRequests();
  }
  outstanding_.clear();
}

std::string QOVASyncServerInf::ResourceURL(QOVAAuthHandle& auth, const std::string& serverPath,
                                           bool listing) {
  std::string path = serverPath;
  std::string base = GetSyncBase();
  const std::string ownBase = base;
  std::string mountBase;
  std::string mountPath = serverPath;
  if (TranslateMountPath(auth, ownBase, mountPath, mountBase)) {
    // A mount's origin comes from a journal page; only a secure origin (or
    // one of the client's own scheme) may receive the user's token.
    const std::string::size_type mountScheme = mountBase.find("://");
    const std::string::size_type ownScheme = ownBase.find("://");
    const bool https = mountBase.compare(0, 8, "https://") == 0;
    const bool sameScheme = mountScheme != std::string::npos && ownScheme != std::string::npos &&
                            mountBase.compare(0, mountScheme, ownBase, 0, ownScheme) == 0;
    // Otherwise the untranslated path goes to the client's own base: the
    // mount's resource id means nothing there.
    if (https || sameScheme) {
      base = mountBase;
      path = mountPath;
    }
  }
  const std::string encoded = syncclient::Encoded(path, true);
  // A listing URL puts an extra '/' between the base and "api"; other URLs rely on the base's own
  // trailing separator. Both then pass through CollapseSlashes.
  const std::string url =
      listing ? base + "/api/v1/resources/" + encoded : base + "api/v1/resources/" + encoded;
  return syncclient::CollapseSlashes(url);
}

QOVAError QOVASyncServerInf::DeniedWithInfo(QOVAAuthHandle auth) {
  QOVAError denied(QOVA_ERR_UNAUTHORIZED);
  denied.Error(AuthAdapter()->GetInfoString(auth));
  return denied;
}

QOVAError QOVASyncServerInf::Send(const std::string& token, Properties& headers,
                                  QOVANetworkSettings* settings,
                                  const std::function<QOVAError(QOVANetwork&)>& call) {
  // Headers are set, with a fresh request id, before the network is taken; without a network, call
  // is never run and QOVA_ERR_EXCEPTION is returned.
  SetCommonHeaders(std::string(), token, headers, UserString());
  std::shared_ptr<QOVANetwork> network = GetNetwork(settings);
  if (!network) return QOVAError(QOVA_ERR_EXCEPTION);
  return call(*network);
}

void QOVASyncServerInf::SendTestHook(
    QOVAAuthHandle auth, const char* name,
    const std::function<void(QOVANetwork&, const std::string&, const Properties&)>& call) {
  try {
    AuthAdapter()->GetQOVAConnectionInfo(auth);
    std::string token, unused;
    if (!ValidateAndAuthenticate(auth, token, unused)) return;
    Properties headers;
    SetCommonHeaders(std::string(), token, headers, UserString());
    headers.set("Accept", "text/plain");
    std::string link;
    // The hook gives up silently on a failed authentication, a missing resource link, no network,
    // or any exception; the request goes to the resource's link joined with "/test" by
    // MakeServerPath.
    if (GetSyncResourceURL(auth, name, link).GetQOVAError() != QOVA_OK) return;
    std::shared_ptr<QOVANetwork> network = GetNetwork(nullptr);
    if (network) call(*network, MakeServerPath(link, "/test"), headers);
  } catch (...) {
  }
}

}  // namespace TavroQOVA
