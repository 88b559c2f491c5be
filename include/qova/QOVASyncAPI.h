#pragma once
// The abstract service client through which the engine reaches the sync
// service. Each connection holds one object of a derived class: the library's
// own QOVASyncServerInf, or the application's class handed in through
// QOVAEngOverrides::SyncAPI. The base class carries what every implementation
// needs: the connection handle, device id, sync base, user string, request-id
// callback, the ownership flag and the exclusion filter.
//
// Thread safety: the engine calls the operations from application threads and
// from the long-poll worker at the same time; implementations must allow that.
// The base-class data is guarded by one small mutex (lock_) held only inside
// each accessor, never while calling out: getters return copies, and the
// exclusion filter is matched outside the lock on a reference taken under it,
// so the application may replace the filter, the user string (SetAppInfo) or
// any other field while other threads read them.

#include <boost/regex_fwd.hpp>
#include <boost/shared_ptr.hpp>

#include <mutex>
#include <string>

#include "qova/QOVAAuthHandle.h"
#include "qova/QOVABatchJob.h"
#include "qova/QOVACallbacks.h"
#include "qova/QOVAError.h"
#include "qova/QOVAExport.h"
#include "qova/QOVAFileObj.h"
#include "qova/QOVAFilePath.h"
#include "qova/QOVAHandle.h"

namespace TavroQOVA {

class QOVA_EXPORT QOVASyncAPI {
 public:
  explicit QOVASyncAPI(const std::string& syncBase);
  // Copy every field; the compiled exclusion filter is shared, not recompiled.
  QOVASyncAPI(const QOVASyncAPI& other);
  QOVASyncAPI& operator=(const QOVASyncAPI& other);
  virtual ~QOVASyncAPI();

  // Server paths below are UTF-8, without leading or trailing separators.
  // Progress callbacks run on a thread of the HTTP layer; null with a null
  // context means "no progress wanted". No operation throws.
  virtual std::string GetRequestID(const std::string& seed) = 0;
  // Cancels this client's requests in flight.
  virtual void KillOutstandingRequests() = 0;
  // QOVA_MORE_DATA asks the caller to read again from `nextPosition`.
  virtual QOVAError GetJournal(QOVAAuthHandle auth, std::string& position,
                               const std::string& filterPath, QOVAFileObjList& changes,
                               std::string& nextPosition) = 0;
  // `journalLink` is written only when the answer names one; `nextLink` is the
  // link to poll (empty the first time) and receives the answer's next link.
  virtual QOVAError DoLongPoll(QOVAAuthHandle auth, std::string& journalLink,
                               std::string& nextLink) = 0;
  // `etag` names the version replaced (empty for a new asset); the two times
  // are optional texts.
  virtual QOVAError UploadAsset(QOVAAuthHandle auth, QOVAFilePath localFile,
                                const std::string& folder, const std::string& name,
                                const std::string& etag, const std::string& creationTime,
                                const std::string& modificationTime, QOVAProgressCallback progress,
                                void* context) = 0;
  virtual QOVAError DownloadAsset(QOVAAuthHandle auth, const std::string& folder,
                                  const std::string& name, QOVAFilePath destination,
                                  QOVAProgressCallback progress, void* context,
                                  std::string& etag) = 0;
  virtual QOVAError RemoveAsset(QOVAAuthHandle auth, const std::string& folder,
                                const std::string& name, const std::string& etag,
                                QOVAProgressCallback progress, void* context) = 0;
  virtual QOVAError RenameAsset(QOVAAuthHandle auth, const std::string& folder,
                                const std::string& name, const std::string& newName,
                                QOVAProgressCallback progress, void* context) = 0;
  virtual QOVAError MoveAsset(QOVAAuthHandle auth, const std::string& sourceFolder,
                              const std::string& sourceName, const std::string& destinationFolder,
                              const std::string& destinationName, QOVAProgressCallback progress,
                              void* context) = 0;
  virtual QOVAError AssetInfo(QOVAAuthHandle auth, const std::string& folder,
                              const std::string& name, QOVAFileObj& info) = 0;
  // QOVA_OK when the asset exists, QOVA_ERR_NOT_FOUND when not.
  virtual QOVAError AssetExists(QOVAAuthHandle auth, const std::string& folder,
                                const std::string& name) = 0;
  virtual QOVAError MakeCollection(QOVAAuthHandle auth, const std::string& parent,
                                   const std::string& name, QOVAProgressCallback progress,
                                   void* context) = 0;
  virtual QOVAError RemoveCollection(QOVAAuthHandle auth, const std::string& folder,
                                     const std::string& etag, QOVAProgressCallback progress,
                                     void* context) = 0;
  virtual QOVAError RenameCollection(QOVAAuthHandle auth, const std::string& folder,
                                     const std::string& newFolder, QOVAProgressCallback progress,
                                     void* context) = 0;
  virtual QOVAError MoveCollection(QOVAAuthHandle auth, const std::string& folder,
                                   const std::string& newFolder, QOVAProgressCallback progress,
                                   void* context) = 0;
  // Appends to `items`; QOVA_MORE_DATA is not a failure.
  virtual QOVAError ListCollection(QOVAAuthHandle auth, const std::string& folder,
                                   QOVAFileObjList& items, std::string& etag, bool recursive) = 0;
  virtual QOVAError BatchDelete(QOVAAuthHandle auth, QOVABatchJob& job) = 0;
  virtual QOVAError BatchMove(QOVAAuthHandle auth, const std::string& targetFolder,
                              QOVABatchJob& job) = 0;
  virtual QOVAError BatchArchive(QOVAAuthHandle auth, QOVABatchJob& job) = 0;
  virtual QOVAError GetBatchDeleteSizeLimit(QOVAAuthHandle auth, long& limit) = 0;

  QOVAHandle QOVAConnection() const;
  void QOVAConnection(const QOVAHandle& connection);

  std::string DeviceId() const;
  void DeviceId(const std::string& deviceId);

  std::string GetSyncBase() const;

  // Sent as the user agent of requests.
  std::string UserString() const;
  void UserString(const std::string& userString);

  // The application's source of request identifiers; `data` is passed back to
  // it. The callback runs on the thread that issues the request.
  void RequestIdCallback(QOVARequestIdCallback callback, void* data);
  // Both values as one consistent pair.
  void GetRequestIdCallback(QOVARequestIdCallback& callback, void*& data) const;

  // True: the library never destroys this object (the application owns it).
  bool StaticInstance() const;
  void StaticInstance(bool isStatic);

  // Replaces the exclusion filter by `pattern` (Perl syntax). An invalid
  // pattern is logged, removes the previous filter and returns false, so
  // nothing is excluded until a valid one is set.
  bool SetExclusionFilter(const std::string& pattern);
  // Whether the filter has a non-empty match beginning at the first character
  // of `serverPath` (it need not reach the end). False without a filter, and
  // false (logged) when the match gives up on an over-complex expression.
  bool AssetExcluded(const std::string& serverPath) const;

 protected:
  // For derived clients whose discovery moves the service base.
  void SetSyncBase(const std::string& syncBase);
  // Whether a filter is installed: a client judging a whole list of paths
  // skips building them when none can be excluded.
  bool HasExclusionFilter() const;

 private:
  // Every member below is guarded by lock_, which is held only inside the
  // accessors above and taken after any lock of the caller.
  mutable std::mutex lock_;
  QOVAHandle connection_;
  std::string deviceId_;
  std::string syncBase_;
  std::string userString_;
  QOVARequestIdCallback requestIdCallback_;
  void* requestIdData_;
  bool staticInstance_;
  // Immutable once compiled, so copies and matching threads share it.
  boost::shared_ptr<const boost::regex> exclusionFilter_;
  bool exclusionFilterSet_;  // a valid filter is installed
};

}  // namespace TavroQOVA
