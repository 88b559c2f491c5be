#pragma once
// Change following: the registry of long-poll entries (one per connection that
// follows remote changes) and the extension point through which the polling
// mechanism can be replaced. The library's own registry starts one worker
// thread per entry; an application may install a registry of its own through
// QOVAEngOverrides::LongPoll by deriving from QOVARemotePollInf.
//
// Thread safety: the registry's operations may be called from any thread,
// including the worker threads, which read their own entry back while they
// sleep. mutex_ guards entries_ and is held only for a look-up and copy, never
// while StartPolling or StopPolling runs: a stop joins a worker, and that
// worker may be waiting for the same mutex in FindLPEntry. Entries are copied
// in and out; nothing hands out references into the map. The mutex is taken
// on its own, never while the engine lock, the connection registry or the
// property store lock is needed.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "qova/QOVAAuthHandle.h"
#include "qova/QOVACallbacks.h"
#include "qova/QOVAExport.h"
#include "qova/QOVAHandle.h"

namespace boost {
class thread;
}  // namespace boost

namespace TavroQOVA {

class QOVARemotePollInf;
class QOVASyncAPI;

// One connection's long-poll registration. A value: copies share the service
// client and the worker thread object, everything else is copied.
class QOVA_EXPORT QOVALPEntry {
 public:
  QOVALPEntry();
  // The registration form; every other field as the default constructor
  // leaves it.
  QOVALPEntry(const QOVAAuthHandle& authHandle, const std::string& key,
              QOVALongPollCallback callback, void* userData);
  QOVALPEntry(const QOVALPEntry& other);
  QOVALPEntry& operator=(const QOVALPEntry& other);
  virtual ~QOVALPEntry();

  // Valid when both the key and the user's session key (AuthHandle.AuthKey)
  // are non-empty; every registry operation refuses an invalid entry.
  bool IsValid() const;

  std::string JournalFilter;               // server path limiting the journal read
  std::string Key;                         // the connection handle's identifier
  boost::shared_ptr<QOVASyncAPI> SyncAPI;  // the connection's service client
  QOVAAuthHandle AuthHandle;
  QOVAHandle Handle;              // finds the application's notification callback
  QOVALongPollCallback Callback;  // null: no polling asked for
  QOVARemotePollInf* Owner;       // the registry holding the entry; not owned
  void* UserData;                 // passed back to Callback unchanged
  bool ForcePosixPaths;
  std::int32_t ForceCheckJournalCount;      // > 0: read the journal after this many quiet polls
  std::int32_t JournalReadRequested;        // only the worker's own copy is used
  std::int32_t SleepTime;                   // seconds between long polls; 0 = none
  boost::shared_ptr<boost::thread> Thread;  // the worker; empty until polling starts
};

// The registry, keyed by the connection handle's identifier. No operation
// throws: a failure inside one yields false (FindLPEntry: a default entry).
class QOVA_EXPORT QOVARemotePollInf {
 public:
  QOVARemotePollInf();
  // Destroys the map without stopping workers: remove every entry first (the
  // engine does so when a connection is removed), since a running worker
  // reads its entry back through Owner.
  virtual ~QOVARemotePollInf();
  QOVARemotePollInf(const QOVARemotePollInf&) = delete;
  QOVARemotePollInf& operator=(const QOVARemotePollInf&) = delete;

  // The library never calls these two; they are for an application's own
  // registry.
  virtual bool Setup() = 0;
  virtual bool Teardown() = 0;
  // Begins polling for `entry` and may store the started thread in it. Called
  // without the registry's mutex held.
  virtual bool StartPolling(QOVALPEntry& entry) = 0;
  // Ends polling for `entry`. Called without the registry's mutex held.
  virtual bool StopPolling(QOVALPEntry& entry) = 0;

  // Starts polling through StartPolling, then stores the entry (inserting or
  // replacing the one with its key). False, and nothing stored, when the entry
  // is invalid or StartPolling refuses or throws.
  bool SetLPEntry(QOVALPEntry& entry);
  // Stores the entry without starting or stopping anything.
  bool UpdateLPEntry(QOVALPEntry& entry);
  // Erases the entry with that key and stops its polling. True only when an
  // entry was erased and StopPolling returned true; the entry stays erased
  // when the stop fails.
  bool RemoveLPEntry(QOVALPEntry& entry);
  bool RemoveLPEntry(QOVAAuthHandle& authHandle, const std::string key);
  // Sets the stored entry's SleepTime in one step under the registry's mutex,
  // leaving every other field as it is; false when no valid entry has that
  // key. Unlike FindLPEntry + UpdateLPEntry it cannot write back a stale copy
  // over a registration that happened in between, so callers need no lock of
  // their own (and so none that a worker being joined could be waiting for).
  bool UpdateLPSleepTime(const std::string& key, std::int32_t seconds);
  // A copy of the stored entry, or a default (invalid) entry.
  QOVALPEntry FindLPEntry(const std::string key);
  bool HasLPEntry(const std::string key);

 protected:
  virtual std::string GetExtendedErrInfo();

 private:
  std::mutex mutex_;
  std::map<std::string, QOVALPEntry> entries_;  // guarded by mutex_
};

}  // namespace TavroQOVA
