// The facade's change-following and notification functions.
//
// Each registration changes the connection record by copying it out, changing
// the copy and storing it back. Like every such change it happens under the
// engine lock on a fresh copy, so two calls on one handle at the same moment
// keep both changes, and a connection removed meanwhile is not brought back.
// The engine lock is never held while a worker is started or stopped: a
// worker being joined may be inside an application callback that calls the
// facade.
//
// RegisterLongPoll calls are serialised with one another by RegistrationLock,
// held across the registry calls, so the stored long-poll entry, its worker
// and the record's callback always belong to the same registration.
// UpdateLongPollSleepTime needs no such lock: it changes the stored entry in
// one step. Lock order: RegistrationLock, then
// the engine lock, then the connection registry's and the store's.

#include <cstdint>
#include <limits>
#include <mutex>

#include "engine/QOVAConnectionRegistry.h"
#include "engine/QOVAEngFrame.h"
#include "longpoll/EventGroupRegistry.h"
#include "longpoll/LongPollWorker.h"
#include "qova/QOVAAuthentication.h"
#include "qova/QOVAEng.h"
#include "qova/QOVARemotePollInf.h"
#include "qova/QOVASyncAPI.h"

namespace TavroQOVA {
namespace {

using engframe::Guarded;

std::mutex& RegistrationLock() {
  static std::mutex lock;
  return lock;
}

std::int32_t ClampSeconds(long seconds) {
  if (seconds > std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  if (seconds < std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(seconds);
}

}  // namespace

QOVAError QOVAEng::RegisterLongPoll(QOVAHandle& handle, QOVALongPollCallback callback, void* data) {
  return Guarded("TavroQOVA::QOVAEng::RegisterLongPoll", [&] {
    std::lock_guard<std::mutex> registration(RegistrationLock());
    QOVAConnectionRegistry& registry = QOVAConnectionRegistry::Instance();
    QOVAConnectionRecord record;
    if (!registry.Find(handle.Id(), record)) return QOVAError(QOVA_ERR_INVALID_HANDLE);
    QOVAError verified = QOVAAuthentication::VerifyAuthentication(record.Auth);
    if (verified.GetQOVAError() != QOVA_OK) return verified;

    QOVARemotePollInf* const longPoll = record.LongPoll;
    bool removed = false;
    if (longPoll) {
      QOVALPEntry entry(record.Auth, handle.Id(), callback, data);
      entry.JournalFilter = record.JournalFilter;
      entry.ForcePosixPaths = record.ForcePosixPaths;
      entry.ForceCheckJournalCount = record.ForceCheckJournalCount;
      // The record's handle carries the auth part even when the caller's copy
      // has lost it; the identifier is the same.
      entry.Handle = record.Handle;
      entry.Owner = longPoll;
      if (callback) {
        entry.SyncAPI = record.SyncAPI;
        longPoll->SetLPEntry(entry);
      } else {
        // The record's auth: the entry was stored with it.
        removed = longPoll->RemoveLPEntry(record.Auth, handle.Id());
      }
    }

    {
      std::lock_guard<std::recursive_mutex> engine(QOVAEngineLock());
      QOVAConnectionRecord current;
      if (registry.Find(handle.Id(), current)) {
        current.LongPollCallback = callback;
        current.LongPollData = data;
        if (!callback && removed) current.LongPollData = nullptr;
        registry.Set(handle.Id(), current);
        return QOVAError(QOVA_OK);
      }
    }
    // Removed while the worker was starting: the removal may have found no
    // entry to stop yet, and nobody else could stop this one.
    if (longPoll && callback) longPoll->RemoveLPEntry(record.Auth, handle.Id());
    return QOVAError(QOVA_ERR_INVALID_HANDLE);
  });
}

QOVAError QOVAEng::UpdateLongPollSleepTime(QOVAHandle& handle, long seconds) {
  return Guarded("TavroQOVA::QOVAEng::UpdateLongPollSleepTime", [&] {
    // No registration lock: the change is one step inside the registry, so a
    // change callback may call this while another thread re-registers the
    // connection and waits for that callback's worker to end.
    QOVAConnectionRecord record;
    if (!QOVAConnectionRegistry::Instance().Find(handle.Id(), record))
      return QOVAError(QOVA_ERR_INVALID_HANDLE);
    QOVAError verified = QOVAAuthentication::VerifyAuthentication(record.Auth);
    if (verified.GetQOVAError() != QOVA_OK) return verified;
    if (!record.LongPoll || !record.LongPoll->UpdateLPSleepTime(handle.Id(), ClampSeconds(seconds)))
      return QOVAError(QOVA_ERR_INVALID_HANDLE);
    return QOVAError(QOVA_OK);
  });
}

QOVAError QOVAEng::ScheduleLongPollJournalRead(QOVAHandle& handle) {
  return Guarded("TavroQOVA::QOVAEng::ScheduleLongPollJournalRead", [&] {
    EventGroupRegistry::Instance().Fire(kLongPollEventGroup, 1);
    return QOVAError(QOVA_OK);
  });
}

QOVAError QOVAEng::RegisterNotificationCallback(QOVAHandle& handle,
                                                QOVANotificationCallback callback, void* data) {
  return Guarded("TavroQOVA::QOVAEng::RegisterNotificationCallback", [&] {
    std::lock_guard<std::recursive_mutex> engine(QOVAEngineLock());
    QOVAConnectionRegistry& registry = QOVAConnectionRegistry::Instance();
    QOVAConnectionRecord record;
    if (!registry.Find(handle.Id(), record)) return QOVAError(QOVA_ERR_INVALID_HANDLE);
    record.NotificationCallback = callback;
    record.NotificationData = data;
    registry.Set(handle.Id(), record);
    return QOVAError(QOVA_OK);
  });
}

QOVAError QOVAEng::FindNotificationCallback(QOVAHandle& handle, QOVANotificationCallback& callback,
                                            void*& data) {
  callback = nullptr;
  data = nullptr;
  return Guarded("TavroQOVA::QOVAEng::FindNotificationCallback", [&] {
    QOVAConnectionRecord record;
    if (!QOVAConnectionRegistry::Instance().Find(handle.Id(), record))
      return QOVAError(QOVA_ERR_INVALID_HANDLE);
    callback = record.NotificationCallback;
    data = record.NotificationData;
    return QOVAError(QOVA_OK);
  });
}

QOVAError QOVAEng::KillOutstandingRequests(QOVAHandle& handle) {
  return Guarded("TavroQOVA::QOVAEng::KillOutstandingRequests", [&] {
    QOVAConnectionRecord record;
    if (!QOVAConnectionRegistry::Instance().Find(handle.Id(), record))
      return QOVAError(QOVA_ERR_INVALID_HANDLE);
    if (record.SyncAPI) record.SyncAPI->KillOutstandingRequests();
    return QOVAError(QOVA_OK);
  });
}

QOVAError QOVAEng::RegisterLoggingCallback(QOVAHandle& handle, QOVALoggingCallback callback) {
  return QOVAError(QOVA_OK);
}

}  // namespace TavroQOVA
