#pragma once
// The library's client of the sync service's REST interface: the real
// QOVASyncAPI. Every request takes the user's access token from the auth
// adapter, carries the common headers ("X-User-Token", "X-Request-Id",
// "User-Agent", "X-Device-ID") and runs on a network object of its own.
//
// Thread safety: one client serves application threads and the long-poll
// worker at once.
//   - settingsLock_ guards the client's own network settings: requests copy
//     them under it, and a per-call override written into them (GetNetwork)
//     is written under it.
//   - outstandingLock_ guards the list of network objects in flight; it is
//     held only inside GetNetwork and KillOutstandingRequests, never while a
//     request runs.
//   - The adapters are fixed at construction.
//   - The service discovery cache is process-wide with a lock of its own;
//     discovery refreshes and journal reads additionally hold the user's
//     session lock (QOVAAuthPrivAdapter) for their whole duration.
// No lock of this class is held while calling the network, the adapters or
// the application. A journal read asks for a full listing's next page on a
// helper thread while it applies the current one, so a network object from
// GetNetwork may run its request on that thread (one at a time per read).

#include <boost/shared_ptr.hpp>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "qova/QOVAExport.h"
#include "qova/QOVANetworkSettingsBase.h"
#include "qova/QOVASyncAPI.h"

namespace TavroQOVA {

class Properties;
class QOVAAuthAdapter;
class QOVAAuthPrivAdapter;
class QOVANetwork;
class QOVASCSSConfig;

class QOVA_EXPORT QOVASyncServerInf : public QOVASyncAPI {
 public:
  // Link name -> URL, as the discovery document names them.
  typedef std::map<std::string, std::string> LinkMap;

  // An empty endpoint takes the stored "QOVA.System.EP.SS", else the build's
  // default. Missing adapters are replaced by the library's own
  // (QOVAAuthAdapterImpl, QOVAAuthPrivAdapterImpl).
  QOVASyncServerInf();
  explicit QOVASyncServerInf(const std::string& endpoint);
  QOVASyncServerInf(const std::string& endpoint, boost::shared_ptr<QOVAAuthAdapter> auth);
  QOVASyncServerInf(const std::string& endpoint, boost::shared_ptr<QOVAAuthAdapter> auth,
                    boost::shared_ptr<QOVAAuthPrivAdapter> privAuth);
  ~QOVASyncServerInf() override;

  QOVASyncServerInf(const QOVASyncServerInf&) = delete;
  QOVASyncServerInf& operator=(const QOVASyncServerInf&) = delete;

  // Request identifier for the next request: the thread's call data
  // "requestid", else the application's callback, else
  // "SyncClient-<local time, ISO basic form>".
  std::string GetRequestID(const std::string& seed) override;
  // Cancels every request of this client still in flight.
  void KillOutstandingRequests() override;

  QOVAError GetJournal(QOVAAuthHandle auth, std::string& position, const std::string& filterPath,
                       QOVAFileObjList& changes, std::string& nextPosition) override;
  QOVAError DoLongPoll(QOVAAuthHandle auth, std::string& journalLink,
                       std::string& nextLink) override;
  QOVAError UploadAsset(QOVAAuthHandle auth, QOVAFilePath localFile, const std::string& folder,
                        const std::string& name, const std::string& etag,
                        const std::string& creationTime, const std::string& modificationTime,
                        QOVAProgressCallback progress, void* context) override;
  QOVAError DownloadAsset(QOVAAuthHandle auth, const std::string& folder, const std::string& name,
                          QOVAFilePath destination, QOVAProgressCallback progress, void* context,
                          std::string& etag) override;
  QOVAError RemoveAsset(QOVAAuthHandle auth, const std::string& folder, const std::string& name,
                        const std::string& etag, QOVAProgressCallback progress,
                        void* context) override;
  QOVAError RenameAsset(QOVAAuthHandle auth, const std::string& folder, const std::string& name,
                        const std::string& newName, QOVAProgressCallback progress,
                        void* context) override;
  QOVAError MoveAsset(QOVAAuthHandle auth, const std::string& sourceFolder,
                      const std::string& sourceName, const std::string& destinationFolder,
                      const std::string& destinationName, QOVAProgressCallback progress,
                      void* context) override;
  QOVAError AssetInfo(QOVAAuthHandle auth, const std::string& folder, const std::string& name,
                      QOVAFileObj& info) override;
  QOVAError AssetExists(QOVAAuthHandle auth, const std::string& folder,
                        const std::string& name) override;
  QOVAError MakeCollection(QOVAAuthHandle auth, const std::string& parent, const std::string& name,
                           QOVAProgressCallback progress, void* context) override;
  QOVAError RemoveCollection(QOVAAuthHandle auth, const std::string& folder,
                             const std::string& etag, QOVAProgressCallback progress,
                             void* context) override;
  QOVAError RenameCollection(QOVAAuthHandle auth, const std::string& folder,
                             const std::string& newFolder, QOVAProgressCallback progress,
                             void* context) override;
  QOVAError MoveCollection(QOVAAuthHandle auth, const std::string& folder,
                           const std::string& newFolder, QOVAProgressCallback progress,
                           void* context) override;
  QOVAError ListCollection(QOVAAuthHandle auth, const std::string& folder, QOVAFileObjList& items,
                           std::string& etag, bool recursive) override;
  QOVAError BatchDelete(QOVAAuthHandle auth, QOVABatchJob& job) override;
  QOVAError BatchMove(QOVAAuthHandle auth, const std::string& targetFolder,
                      QOVABatchJob& job) override;
  QOVAError BatchArchive(QOVAAuthHandle auth, QOVABatchJob& job) override;
  QOVAError GetBatchDeleteSizeLimit(QOVAAuthHandle auth, long& limit) override;
  // The discovery document's links and configuration, from the process-wide
  // cache while the user's token is the one it was filled with.
  virtual QOVAError GetSyncInfs(QOVAAuthHandle auth, LinkMap& links, QOVASCSSConfig& config);

  // Sets the service base URL (always ending in a separator); an empty
  // endpoint as for the constructors.
  void SetSyncEndPoint(std::string endpoint);

  // A copy of the defaults of every request, and their replacement.
  QOVANetworkSettings NetworkSettings() const;
  void NetworkSettings(const QOVANetworkSettings& settings);

  QOVAError GetSCSSSConfig(QOVAAuthHandle auth, QOVASCSSConfig& config);
  // The discovered link `name`; QOVA_ERR_NOT_SUPPORTED (url unchanged) when
  // the service names no such link.
  QOVAError GetSyncResourceURL(QOVAAuthHandle auth, const std::string& name, std::string& url);

  // Test hooks of the service: a forced change notification, a journal reset.
  // Both report nothing.
  void ForceLongPoll(QOVAAuthHandle auth);
  void ResetJournal(QOVAAuthHandle auth);

 protected:
  // A network object for one request, made from `settings` (null: the
  // client's own) after the thread's network call data ("nettimeout",
  // "netErrorRetryCnt", "netRetryIntervalOverride") is applied to them; it
  // carries this client's header generator and connection and is tracked for
  // KillOutstandingRequests. A derived client may supply its own objects.
  virtual std::shared_ptr<QOVANetwork> GetNetwork(QOVANetworkSettings* settings);
  // "X-User-Token", "X-Request-Id", "User-Agent" and "X-Device-ID" into
  // `headers`, overwriting entries of those names. `ignored` plays no part.
  virtual void SetCommonHeaders(const std::string& ignored, const std::string& token,
                                Properties& headers, const std::string& userAgent);
  // Copies the user's access token into `token`; false (token untouched)
  // when the user has none. Never contacts the network.
  bool ValidateAndAuthenticate(QOVAAuthHandle auth, std::string& token, std::string& unused);

  const boost::shared_ptr<QOVAAuthAdapter>& AuthAdapter() const { return authAdapter_; }
  const boost::shared_ptr<QOVAAuthPrivAdapter>& PrivAuthAdapter() const { return privAuthAdapter_; }

 private:
  void SharedBaseCtrInit(const std::string& endpoint);
  QOVAError _DeleteOrArchive(QOVAAuthHandle auth, QOVABatchJob& job, bool archive);
  QOVAError _MoveAsset(QOVAAuthHandle auth, const std::string& sourceFolder,
                       const std::string& sourceName, const std::string& destinationFolder,
                       const std::string& destinationName);
  // The resource URL of a server path, after the user's mount translation.
  std::string ResourceURL(QOVAAuthHandle& auth, const std::string& serverPath, bool listing);
  // The answer to a user without a token: QOVA_ERR_UNAUTHORIZED carrying
  // the auth adapter's account text.
  QOVAError DeniedWithInfo(QOVAAuthHandle auth);
  // The frame every operation's request shares: adds the common headers for
  // `token` to `headers` (the operation's own), then runs `call` on a
  // network object made from `settings` (null: the client's own).
  // QOVA_ERR_EXCEPTION when no network object can be made. The object is
  // released before this returns, so answers are read without it.
  QOVAError Send(const std::string& token, Properties& headers, QOVANetworkSettings* settings,
                 const std::function<QOVAError(QOVANetwork&)>& call);
  // A test hook of the service: `call` with "<link `name`>/test" and the
  // common headers asking for text. Silent when the user has no token, the
  // link is unknown or the request fails.
  void SendTestHook(QOVAAuthHandle auth, const char* name,
                    const std::function<void(QOVANetwork&, const std::string& url,
                                             const Properties& headers)>& call);

  mutable std::mutex settingsLock_;
  QOVANetworkSettings settings_;  // guarded by settingsLock_

  std::mutex outstandingLock_;
  std::list<std::weak_ptr<QOVANetwork>> outstanding_;  // guarded by outstandingLock_

  const boost::shared_ptr<QOVAAuthAdapter> authAdapter_;
  const boost::shared_ptr<QOVAAuthPrivAdapter> privAuthAdapter_;
};

}  // namespace TavroQOVA
