// Service discovery: the API root's HAL document, kept in one process-wide
// cache shared by every client.

#include <boost/thread/recursive_mutex.hpp>

#include <cmath>
#include <exception>
#include <mutex>

#include "engine/QOVAServerPath.h"
#include "qova/JsonHandler.h"
#include "qova/Properties.h"
#include "qova/QOVAAuthAdapter.h"
#include "qova/QOVALogger.h"
#include "qova/QOVANetwork.h"
#include "qova/QOVASCSSConfig.h"
#include "qova/QOVASyncServerInf.h"
#include "syncclient/QOVASyncSupport.h"

namespace TavroQOVA {
namespace {

const char kQueryFailure[] = "Sync Server API query failure.";

// The links, the configuration and the token they were fetched with, always
// replaced together under lock_, so a reader never sees the links of one
// refresh with the configuration or token of another, whichever users'
// threads refresh at the same time. The lock is held only to copy in or out;
// requests run outside it.
class DiscoveryCache {
 public:
  static DiscoveryCache& Instance() {
    static DiscoveryCache cache;
    return cache;
  }

  // The cached links (and configuration) when they were fetched with `token`.
  bool Hit(const std::string& token, QOVASyncServerInf::LinkMap& links, QOVASCSSConfig& config) {
    std::lock_guard<std::mutex> guard(lock_);
    if (links_.empty() || token != token_) return false;
    links = links_;
    config = config_;
    return true;
  }

  QOVASyncServerInf::LinkMap CopyLinks() {
    std::lock_guard<std::mutex> guard(lock_);
    return links_;
  }

  // Starts a refresh for `token`: the old links no longer answer anyone.
  void Begin(const std::string& token) {
    std::lock_guard<std::mutex> guard(lock_);
    links_.clear();
    token_ = token;
  }

  void Fill(const std::string& token, const QOVASyncServerInf::LinkMap& links,
            const QOVASCSSConfig& config) {
    std::lock_guard<std::mutex> guard(lock_);
    token_ = token;
    links_ = links;
    config_ = config;
  }

  // A failed refresh empties the cache, unless a refresh for another token
  // has filled it meanwhile: that content is still good for its user.
  void Fail(const std::string& token) {
    std::lock_guard<std::mutex> guard(lock_);
    if (token_ != token) return;
    links_.clear();
    config_.reset();
  }

 private:
  std::mutex lock_;
  std::string token_;                 // guarded by lock_
  QOVASyncServerInf::LinkMap links_;  // guarded by lock_
  QOVASCSSConfig config_;             // guarded by lock_
};

void ReadInt(const JsonValue* object, const char* key, std::int32_t& field) {
  int value = 0;
  if (object && object->GetIntIfAvailable(key, value)) field = value;
}

// Reads the discovery document; raises std::invalid_argument (or the JSON
// layer's type error) for a required member that is missing or of the wrong
// kind.
void ReadDiscovery(const JsonValue& root, QOVASyncServerInf::LinkMap& links,
                   QOVASCSSConfig& config) {
  using namespace syncclient;
  const JsonValue& linkObject = Required(root, "_links", JsonValue::ObjectType, kQueryFailure);
  for (const auto& member : linkObject.GetMap()) {
    if (member.second.GetType() != JsonValue::ObjectType) continue;
    links[member.first] =
        Required(member.second, "href", JsonValue::StringType, kQueryFailure).GetString();
  }
  const JsonValue& version = Required(root, "version", JsonValue::ObjectType, kQueryFailure);
  config.componentName =
      Required(version, "componentName", JsonValue::StringType, kQueryFailure).GetString();
  config.qualifier =
      Required(version, "qualifier", JsonValue::StringType, kQueryFailure).GetString();
  ReadInt(&version, "major", config.major);
  ReadInt(&version, "minor", config.minor);
  ReadInt(&version, "micro", config.micro);

  const JsonValue& configObject = Required(root, "config", JsonValue::ObjectType, kQueryFailure);
  const JsonValue* resources = Member(configObject, "resources");
  if (resources && resources->GetType() == JsonValue::ObjectType) {
    ReadInt(resources, "multipartUploadThreshold", config.multipartUploadThreshold);
    double size = 0;
    // A negative or unbounded size cannot be a limit; it leaves the default.
    if (resources->GetDoubleIfAvailable("maxUploadSize", size) && std::isfinite(size) &&
        size >= 0 && size < 18446744073709551616.0)
      config.maxUploadSize = static_cast<std::uint64_t>(size);
  }
  const JsonValue* batchDelete = Member(configObject, "batchDelete");
  if (batchDelete && batchDelete->GetType() == JsonValue::ObjectType)
    ReadInt(batchDelete, "maxBatchDelete", config.maxBatchDelete);
}

}  // namespace

QOVAError QOVASyncServerInf::GetSyncInfs(QOVAAuthHandle auth, LinkMap& links,
                                         QOVASCSSConfig& config) {
  try {
    DiscoveryCache& cache = DiscoveryCache::Instance();
    AuthAdapter()->GetQOVAConnectionInfo(auth);
    std::string token, unused;
    if (!ValidateAndAuthenticate(auth, token, unused)) {
      links = cache.CopyLinks();
      return QOVAError(QOVA_OK);
    }
    if (cache.Hit(token, links, config)) return QOVAError(QOVA_OK);

    boost::shared_ptr<boost::recursive_mutex> userLock = PrivAuthAdapter()->GetSessionLock(auth);
    std::unique_lock<boost::recursive_mutex> held;
    if (userLock) held = std::unique_lock<boost::recursive_mutex>(*userLock);
    // Another thread of this user may have refreshed while this one waited.
    if (cache.Hit(token, links, config)) return QOVAError(QOVA_OK);
    cache.Begin(token);

    Properties headers;
    SetCommonHeaders(std::string(), token, headers, UserString());
    headers.set("Accept", "application/hal+json");
    const std::string url = MakeServerPath(GetSyncBase(), "api/v1/");

    QOVAError result(QOVA_OK);
    LinkMap fetchedLinks;
    QOVASCSSConfig fetchedConfig;
    bool filled = false;
    {
      std::shared_ptr<QOVANetwork> network = GetNetwork(nullptr);
      if (!network) return QOVAError(QOVA_ERR_EXCEPTION);
      result = network->Get(url, Properties(), headers);
    }
    if (!result.IsError()) {
      const JsonHandler json(result.Response());
      if (json.isValid()) {
        try {
          ReadDiscovery(json.GetValue(), fetchedLinks, fetchedConfig);
          filled = true;
        } catch (const std::exception&) {
          QOVALogger::LogAlways("QOVAEng", QOVA_LOG_CRITICAL, std::string(kQueryFailure));
          result = QOVA_ERR_PARSE;
          fetchedLinks.clear();
          fetchedConfig.reset();
        }
      }
    }
    // Only major version 0 of the API is understood.
    if (fetchedConfig.major > 0) {
      QOVALogger::LogAlways("QOVAEng", QOVA_LOG_CRITICAL,
                            std::string("Sync Server API version check failure."));
      result = QOVA_ERR_API_VERSION;
      filled = false;
      fetchedLinks.clear();
      fetchedConfig.reset();
    }
    if (filled && result.GetQOVAError() == QOVA_OK) {
      cache.Fill(token, fetchedLinks, fetchedConfig);
      links = fetchedLinks;
      config = fetchedConfig;
    } else {
      cache.Fail(token);
      if (result.GetQOVAError() == QOVA_OK) links.clear();
    }
    return result;
  } catch (...) {
    return QOVAError(QOVA_ERR_EXCEPTION);
  }
}

QOVAError QOVASyncServerInf::GetSCSSSConfig(QOVAAuthHandle auth, QOVASCSSConfig& config) {
  LinkMap scratch;
  return GetSyncInfs(auth, scratch, config);
}

QOVAError QOVASyncServerInf::GetSyncResourceURL(QOVAAuthHandle auth, const std::string& name,
                                                std::string& url) {
  LinkMap links;
  QOVASCSSConfig config;
  QOVAError result = GetSyncInfs(auth, links, config);
  if (result.GetQOVAError() != QOVA_OK) return result;
  const auto found = links.find(name);
  if (found == links.end()) return QOVAError(QOVA_ERR_NOT_SUPPORTED);
  url = found->second;
  return result;
}

QOVAError QOVASyncServerInf::GetBatchDeleteSizeLimit(QOVAAuthHandle auth, long& limit) {
  QOVASCSSConfig config;
  QOVAError result = GetSCSSSConfig(auth, config);
  if (result.GetQOVAError() == QOVA_OK) limit = config.maxBatchDelete;
  return result;
}

}  // namespace TavroQOVA
