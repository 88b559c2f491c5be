#pragma once
// The library's facade: static functions only. Call QOVAInitialize once, sign a
// user in (QOVAAuthentication), open a connection with CreateQOVAConnection and
// pass its handle to every other call; RemoveQOVAConnection ends it.
//
// Thread safety: every function may be called from any thread, concurrently,
// also while another thread removes the connection: a call works on its own
// copy of the connection record and its own reference to the service client.
// No function throws; failures come back as the QOVAError's type.
//
// Paths and names are UTF-16 and relative to the connection's sync root.

#include <string>
#include <vector>

#include "qova/QOVAAuthHandle.h"
#include "qova/QOVABatchJob.h"
#include "qova/QOVACallbacks.h"
#include "qova/QOVAEngOverrides.h"
#include "qova/QOVAError.h"
#include "qova/QOVAExport.h"
#include "qova/QOVAFileObj.h"
#include "qova/QOVAFilePath.h"
#include "qova/QOVAHandle.h"
#include "qova/QOVAWString.h"

namespace TavroQOVA {

class QOVA_EXPORT QOVAEng {
 public:
  // --- lifecycle -------------------------------------------------------------
  // Start-up: logger, MIME table, configuration folder and store. A failed
  // start-up is tried again by the next call; a successful one never reruns.
  static void QOVAInitialize();
  // "TavroQOVAEng/1.00 (QOAVEng Windows)"
  static std::string GetQOVAEngVersionStr();

  static QOVAError CreateQOVAConnection(QOVAAuthHandle auth, const QOVAWString& syncRoot,
                                        const std::string& deviceId, QOVAHandle& outHandle,
                                        QOVAEngOverrides* overrides);
  static QOVAError RemoveQOVAConnection(QOVAHandle& handle);
  static bool CheckHandle(QOVAHandle& handle);
  static void SetAppInfo(QOVAHandle& handle, const std::string& product, const std::string& version,
                         const std::string& info);

  // --- remote files and folders ---------------------------------------------
  static QOVAError ListFolder(QOVAHandle& handle, const QOVAWString& folder,
                              QOVAFileObjList& result, std::string& etag, bool recursive);
  static QOVAError UploadFile(QOVAHandle& handle, const QOVAFilePath& localFile,
                              const QOVAWString& folder, const QOVAWString& name,
                              const std::string& creationTime, const std::string& modificationTime,
                              QOVAProgressCallback progress, void* context,
                              QOVAFileTransferOpts options);
  static QOVAError UpdateFile(QOVAHandle& handle, const QOVAFilePath& localFile,
                              const QOVAWString& folder, const QOVAWString& name,
                              const std::string& etag, const std::string& creationTime,
                              const std::string& modificationTime, QOVAProgressCallback progress,
                              void* context, QOVAFileTransferOpts options);
  static QOVAError DownloadFile(QOVAHandle& handle, const QOVAWString& folder,
                                const QOVAWString& name, const QOVAFilePath& destination,
                                std::string& etag, QOVAProgressCallback progress, void* context,
                                QOVAFileTransferOpts options);
  static QOVAError GetRemoteAssetInfo(QOVAHandle& handle, const QOVAWString& folder,
                                      const QOVAWString& name, QOVAFileObj& result);
  static QOVAError RemoteAssetExists(QOVAHandle& handle, const QOVAWString& folder,
                                     const QOVAWString& name);
  static QOVAError DeleteSvrFile(QOVAHandle& handle, const QOVAWString& folder,
                                 const QOVAWString& name, const std::string& etag);
  static QOVAError DeleteFolder(QOVAHandle& handle, const QOVAWString& parent,
                                const QOVAWString& name, const std::string& etag);
  static QOVAError MakeFolder(QOVAHandle& handle, const QOVAWString& parent,
                              const QOVAWString& name);
  static QOVAError MoveSvrFile(QOVAHandle& handle, const QOVAWString& sourceFolder,
                               const QOVAWString& name, const QOVAWString& destinationFolder);
  static QOVAError MoveAsset(QOVAHandle& handle, const QOVAWString& sourceFolder,
                             const QOVAWString& sourceName, const QOVAWString& destinationFolder,
                             const QOVAWString& destinationName);
  static QOVAError MoveFolder(QOVAHandle& handle, const QOVAWString& sourceParent,
                              const QOVAWString& sourceName, const QOVAWString& destinationParent,
                              const QOVAWString& destinationName);
  static QOVAError RenameSvrFile(QOVAHandle& handle, const QOVAWString& folder,
                                 const QOVAWString& name, const QOVAWString& newName);
  static QOVAError RenameFolder(QOVAHandle& handle, const QOVAWString& parent,
                                const QOVAWString& name, const QOVAWString& newName);
  // Always "" (the service is not asked).
  static std::string GetRemoteFileHash(QOVAHandle& handle, const QOVAWString& folder,
                                       const QOVAWString& name);
  // MD5 of a local file: 32 hex digits appended to `hash`, or (encoded) Base64
  // replacing it.
  static bool GetFileHash(const QOVAFilePath& file, std::string& hash, bool encoded);

  // --- account, collection lists, exclusions --------------------------------
  static QOVAError PopulateAccount(QOVAHandle& handle, QOVAFileObjList& items, bool fromStart);
  static QOVAError GetCollectionList(QOVAHandle& handle, QOVAFileObjList& items,
                                     QOVACollectionListMode mode);
  static QOVAError GetCollectionExclusionList(QOVAHandle& handle, QOVAFileObjList& items);
  static QOVAError SetCollectionExclusionList(QOVAHandle& handle,
                                              const std::vector<QOVAWString>& folders);

  // --- batches ----------------------------------------------------------------
  static QOVAError PerformBatchCmd(QOVAHandle& handle, QOVABatchJob& job);
  static QOVAError GetBatchDeleteSizeLimit(QOVAHandle& handle, long& limit);

  // --- change following and notifications -----------------------------------
  // Starts following remote changes: `callback` receives each page of changed
  // items on the connection's long-poll worker thread, with `data`. The same
  // callback again keeps the running worker; another one replaces it; null
  // stops following. RegisterLongPoll calls are serialised with one another
  // and may wait for a worker to stop: do not call it from a change callback
  // while another thread registers on the same connection.
  // UpdateLongPollSleepTime is safe from a change callback.
  static QOVAError RegisterLongPoll(QOVAHandle& handle, QOVALongPollCallback callback, void* data);
  // Minimum pause between long polls; 0 ends a pause in progress within one
  // step. QOVA_ERR_INVALID_HANDLE when the connection does not poll.
  static QOVAError UpdateLongPollSleepTime(QOVAHandle& handle, long seconds);
  // Asks every long-poll worker of the process for a journal read at the end
  // of its current cycle. The handle is not examined; always QOVA_OK.
  static QOVAError ScheduleLongPollJournalRead(QOVAHandle& handle);
  // `callback` receives service notifications (types 100 to 104) with `data`,
  // on a worker or HTTP layer thread.
  static QOVAError RegisterNotificationCallback(QOVAHandle& handle,
                                                QOVANotificationCallback callback, void* data);
  // Both null and QOVA_ERR_INVALID_HANDLE for an unknown handle. Takes no
  // engine lock, so a long-poll worker may call it while its connection is
  // being removed.
  static QOVAError FindNotificationCallback(QOVAHandle& handle, QOVANotificationCallback& callback,
                                            void*& data);
  // Cancels the connection's requests in flight.
  static QOVAError KillOutstandingRequests(QOVAHandle& handle);
  // Does nothing and returns QOVA_OK; install a log callback with
  // QOVALogger::SetLogCallback.
  static QOVAError RegisterLoggingCallback(QOVAHandle& handle, QOVALoggingCallback callback);
};

}  // namespace TavroQOVA
