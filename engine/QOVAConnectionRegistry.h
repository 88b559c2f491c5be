#pragma once
// The engine's process-wide connection state: the registry of open
// connections, the engine lock and the initialised flag.
//
// Lock order (outermost first): the engine lock, then the registry's mutex,
// then the property store's lock. The registry's mutex is held only inside
// its own operations, never across a call into anything else, and the
// registry hands out copies only: removing a connection neither waits for
// calls in progress nor invalidates their copies of the record.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "qova/QOVAAuthHandle.h"
#include "qova/QOVACallbacks.h"
#include "qova/QOVAHandle.h"

namespace TavroQOVA {

class QOVARemotePollInf;
class QOVASyncAPI;

// One connection. A value: copies share SyncAPI and copy everything else.
struct QOVAConnectionRecord {
  QOVAAuthHandle Auth;  // the user, as given at creation
  QOVAHandle Handle;    // identifier plus a copy of Auth; empty Id = no record
  // Server path of the sync root; application paths are joined to it.
  std::string ServerRoot;
  QOVALongPollCallback LongPollCallback = nullptr;
  void* LongPollData = nullptr;
  bool ForcePosixPaths = false;
  QOVARemotePollInf* LongPoll = nullptr;  // not owned; null when nothing can poll
  std::string JournalPosition;            // as read from the store at creation
  std::string JournalFilter;              // server path of the followed folder
  std::int32_t ForceCheckJournalCount = 0;
  QOVANotificationCallback NotificationCallback = nullptr;
  void* NotificationData = nullptr;
  bool OwnsSyncAPI = false;  // the engine created SyncAPI itself
  // Made by WrapSyncAPI: destroys the client with the last copy only when
  // the engine owns it.
  boost::shared_ptr<QOVASyncAPI> SyncAPI;
};

// Hands `api` to a shared pointer whose deleter destroys the object only if
// its StaticInstance flag is false, after setting that flag to !engineOwned.
// An application's client (engineOwned false) is thus never destroyed here.
// A null `api` gives an empty pointer.
boost::shared_ptr<QOVASyncAPI> WrapSyncAPI(QOVASyncAPI* api, bool engineOwned);

// Open connections by handle identifier. Every operation may be called from
// any thread; each takes mutex_ for its own duration only and swallows
// exceptions, reporting "not found".
class QOVAConnectionRegistry {
 public:
  // Created on first use (thread-safe), destroyed at process exit, which
  // releases every record and the clients the engine owns.
  static QOVAConnectionRegistry& Instance();

  bool Find(const std::string& id, QOVAConnectionRecord& record);
  void Set(const std::string& id, const QOVAConnectionRecord& record);
  void Erase(const std::string& id);
  // Removes and returns the record; a default record (empty Handle.Id) when
  // there was none.
  QOVAConnectionRecord Take(const std::string& id);
  // The first record, in identifier order, whose ServerRoot ends in the
  // component `rootName` (the whole ServerRoot when it has no "/") and whose
  // user has the same AuthKey as `auth`.
  bool FindCached(const std::string& rootName, const QOVAAuthHandle& auth,
                  QOVAConnectionRecord& record);

 private:
  std::mutex mutex_;
  std::map<std::string, QOVAConnectionRecord> records_;  // guarded by mutex_
};

// Serialises connection creation and removal, QOVAHandle::IsValid, the
// user-string update of SetAppInfo and RemoteAssetExists. Recursive, because
// creation calls RemoteAssetExists while holding it. Created on first use.
std::recursive_mutex& QOVAEngineLock();

// False until a start-up step of QOVAInitialize has succeeded. Any thread.
bool QOVAEngineInitialized();
void QOVAEngineInitialized(bool initialized);

}  // namespace TavroQOVA
