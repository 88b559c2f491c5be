#include "longpoll/LongPollWorker.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include <boost/algorithm/string/erase.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/lexical_cast/try_lexical_convert.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include "auth/QOVASessionRegistry.h"
#include "engine/QOVAConnectionRegistry.h"
#include "engine/QOVAFixUpPaths.h"
#include "engine/QOVAServerPath.h"
#include "longpoll/EventGroupRegistry.h"
#include "mondrix/Unicode.h"
#include "qova/QOVAAuthentication.h"
#include "qova/QOVAEng.h"
#include "qova/QOVALogger.h"
#include "qova/QOVANotification.h"
#include "qova/QOVARemotePollInf.h"
#include "qova/QOVASyncAPI.h"
#include "qova/QOVASyncServerLongPoll.h"
#include "support/QOVAPropStore.h"

namespace TavroQOVA {

const char kLongPollEventGroup[] = "LONGPOLLEVENTGROUP";

namespace {

const char kChannel[] = "QOVAEng";

// Pauses, in seconds.
const int kAuthFailurePause = 40;
const int kServerBusyPause = 120;
const int kOtherErrorPause = 5;
const int kSleepStep = 2;
// After an unexpected exception. Without it a client that throws at once
// would turn the worker into a busy loop flooding the application with
// notifications.
const int kExceptionPause = 5;

// Constant-initialised, so usable from any static constructor or destructor.
std::atomic<LongPollClock*> g_clock{nullptr};

void Pause(int seconds) {
  LongPollClock* clock = g_clock.load(std::memory_order_acquire);
  if (clock)
    clock->SleepInterruptible(seconds);
  else
    boost::this_thread::sleep(boost::posix_time::seconds(seconds));  // interruptible
}

std::string PositionKey(const QOVALPEntry& entry, const std::string& userId) {
  return JournalPositionKey(entry.SyncAPI->GetSyncBase(), userId, entry.JournalFilter);
}

std::string ReadPosition(const std::string& key) {
  QOVAPropStore& store = QOVAPropStore::Instance();
  QOVAPropStoreAccess access(store);
  std::string position;
  store.Get(key, position);
  return position;
}

// False when the position did not reach the file (a full disk, a read-only
// folder): the page then counts as not stored.
bool WritePosition(const std::string& key, const std::string& position) {
  QOVAPropStore& store = QOVAPropStore::Instance();
  QOVAPropStoreAccess access(store);
  store.Put(key, position);
  return store.Save();
}

// The application's callback must not end the worker: whatever it throws is
// logged and dropped, except an interruption, which ends the worker as the
// stop asked.
void Notify(QOVANotificationCallback callback, void* data, QOVANotificationType type,
            const QOVAError& error, const char* text) {
  if (!callback) return;
  try {
    callback(QOVANotification(type, error, text, data));
  } catch (const boost::thread_interrupted&) {
    throw;
  } catch (...) {
    QOVALogger::LogAlways(kChannel, QOVA_LOG_ERROR, "Exception in client notification callback");
  }
}

// "Retry-After" as delta seconds. False (the caller keeps its default) for
// anything else, an HTTP date included. Looser than the retry policy's parser
// on purpose (the two were specified with different rules); do not merge them.
bool ParseRetryAfter(std::string text, int& seconds) {
  boost::algorithm::erase_all(text, "Retry-After");
  boost::algorithm::erase_all(text, ":");
  boost::algorithm::erase_all(text, " ");
  std::int32_t value = 0;
  if (text.empty() || !boost::conversion::try_lexical_convert(text, value)) return false;
  seconds = value;
  return true;
}

// The pause after a long poll as the service's answer asks for it. Other
// failures pause kOtherErrorPause at once and then ask for no more.
int ServerPause(const QOVAError& result) {
  const Properties& headers = result.Header();
  const bool hasRetryAfter = headers.has("Retry-After", true);
  if (result.StatusCode() != 503 && !hasRetryAfter) {
    switch (result.GetQOVAError()) {
      case QOVA_OK:
        return 0;
      case QOVA_ERR_UNAUTHORIZED:
        return kAuthFailurePause;
      default:
        Pause(kOtherErrorPause);
        return 0;
    }
  }
  int pause = kServerBusyPause;
  if (hasRetryAfter) ParseRetryAfter(headers.get("Retry-After", "", true), pause);
  return pause;
}

void NotifyLongPollFailure(QOVANotificationCallback callback, void* data, const QOVAError& result) {
  switch (result.GetQOVAError()) {
    case QOVA_OK:
      return;
    case QOVA_ERR_UNAUTHORIZED:
      Notify(callback, data, NOTIFY_AUTH_FAILURE, result,
             "The sync server received an authorization failure");
      return;
    case QOVA_ERR_UNAVAILABLE:
      Notify(callback, data, NOTIFY_SERVER_BUSY, result,
             "The sync server is temporarily unavailable, long poll will sleep server specified "
             "wait time.");
      return;
    default:
      Notify(callback, data, NOTIFY_SERVER_UNAVAILABLE, result,
             "The sync server request timed out or the server was unavailable");
      return;
  }
}

// Sleeps `pause` seconds in steps; an application-set pause ends as soon as
// the application sets its sleep time back to 0.
void SleepBetweenPolls(const QOVALPEntry& entry, int pause, bool applicationSet) {
  if (pause <= 0) {
    boost::this_thread::interruption_point();
    return;
  }
  while (pause > 0) {
    Pause(kSleepStep);
    pause -= kSleepStep;
    if (applicationSet && entry.Owner->FindLPEntry(entry.Key).SleepTime == 0) return;
  }
}

}  // namespace

LongPollClock::~LongPollClock() = default;

LongPollClock* InstallLongPollClock(LongPollClock* clock) {
  return g_clock.exchange(clock, std::memory_order_acq_rel);
}

QOVAError ProcessEvents(QOVALPEntry entry, std::string& journalPosition) {
  if (!entry.SyncAPI || !entry.Callback) return QOVAError(QOVA_ERR_INVALID_PARAM);
  const QOVAUserConnectInfo info = QOVAAuthentication::GetQOVAConnectionInfo(entry.AuthHandle);
  if (info.UserId.empty()) {
    QOVALogger::LogAlways(kChannel, QOVA_LOG_CRITICAL, "Authentication info not found");
    return QOVAError(QOVA_ERR_INVALID_HANDLE);
  }
  const std::string key = PositionKey(entry, info.UserId);
  const QOVAWString base = mondrix::utility::UTF8to16(entry.JournalFilter);
  std::string previous = journalPosition;

  for (;;) {
    const std::string readFrom = journalPosition;
    QOVAFileObjList items;
    std::string next;
    QOVAError result = entry.SyncAPI->GetJournal(entry.AuthHandle, journalPosition,
                                                 entry.JournalFilter, items, next);
    if (!items.empty()) {
      FixUpPaths(base, items, entry.ForcePosixPaths);
      QOVAError accepted;
      try {
        accepted = entry.Callback(items, entry.UserData);
      } catch (...) {
        QOVALogger::LogAlways(kChannel, QOVA_LOG_CRITICAL,
                              "Exception in client long poll callback");
        return QOVAError(QOVA_ERR_EXCEPTION);
      }
      if (accepted.GetQOVAError() != QOVA_OK) {
        // "QOAVEng" (sic) is the channel log readers search for; keep the spelling.
        QOVALogger::LogAlways("QOAVEng", QOVA_LOG_ERROR,
                              "Client app could not process journal, reverting token");
        return QOVAError(QOVA_ERR_PROCESSING);
      }
    }
    const QOVAErrorType type = result.GetQOVAError();
    if (next != previous && (type == QOVA_OK || type == QOVA_MORE_DATA)) {
      // Moving on without the stored position would skip this page for good
      // after a restart; reading it again delivers it again instead.
      if (!WritePosition(key, next)) return QOVAError(QOVA_ERR_PROCESSING);
      journalPosition = next;
    }
    previous = next;
    if (type != QOVA_MORE_DATA) return result;
    // A "more follows" that does not move on would be read again for ever,
    // with interruption disabled, so no stop could end it.
    if (next.empty() || next == readFrom) {
      QOVALogger::LogAlways(kChannel, QOVA_LOG_ERROR, "Journal paging did not advance");
      return QOVAError(QOVA_ERR_PARSE);
    }
  }
}

void LongPollWorker(QOVALPEntry entry) {
  if (!entry.SyncAPI) {
    QOVALogger::LogAlways(kChannel, QOVA_LOG_ERROR, "Long poll handler has no Sync handler");
    return;
  }
  std::string key;
  std::string position;
  try {
    key = PositionKey(entry, QOVAAuthentication::GetQOVAConnectionInfo(entry.AuthHandle).UserId);
    position = ReadPosition(key);
    // Catch-up read of what changed while nobody polled; its failure is not
    // reported, the next signalled or forced read retries.
    boost::this_thread::disable_interruption whole;
    ProcessEvents(entry, position);
  } catch (...) {
    QOVALogger::LogAlways(kChannel, QOVA_LOG_CRITICAL,
                          "Unhandled exception on long poll processing");
  }

  const std::int32_t forceCount = entry.ForceCheckJournalCount;
  std::int32_t countdown = forceCount;
  bool forceRead = false;
  std::string nextLink;
  std::string journalLink;
  QOVAError lastError;
  // Shared with the slot: a firing thread may still be inside the slot after
  // the connection is released and this worker is gone.
  const auto readRequested = boost::make_shared<std::atomic<int>>(entry.JournalReadRequested);

  for (;;) {
    try {
      const boost::signals2::scoped_connection slot = EventGroupRegistry::Instance().Connect(
          kLongPollEventGroup,
          [readRequested](std::int32_t value) { readRequested->store(value); });
      QOVANotificationCallback notify = nullptr;
      void* notifyData = nullptr;
      QOVAEng::FindNotificationCallback(entry.Handle, notify, notifyData);
      boost::this_thread::interruption_point();

      lastError = entry.SyncAPI->DoLongPoll(entry.AuthHandle, journalLink, nextLink);
      if (lastError.GetQOVAError() != QOVA_OK) {
        NotifyLongPollFailure(notify, notifyData, lastError);
        // A failed link (expired, or garbage from a broken answer) would fail
        // again for ever; an empty one makes the next poll discover the
        // notifications URL afresh.
        nextLink.clear();
      }

      int pause = ServerPause(lastError);
      bool applicationSet = false;
      if (entry.Owner) {
        const QOVALPEntry current = entry.Owner->FindLPEntry(entry.Key);
        if (current.IsValid()) {
          pause = std::max<int>(pause, current.SleepTime);
          applicationSet = current.SleepTime == pause;
        }
      }
      SleepBetweenPolls(entry, pause, applicationSet);

      if (forceCount > 0 && journalLink.empty() && --countdown <= 0) {
        countdown = forceCount;
        forceRead = true;
      }
      if (readRequested->exchange(0) != 0) forceRead = true;

      if (forceRead || !journalLink.empty()) {
        // A page is delivered and its position stored, or neither.
        boost::this_thread::disable_interruption whole;
        position = ReadPosition(key);
        const QOVAError read = ProcessEvents(entry, position);
        if (read.GetQOVAError() != QOVA_OK)
          Notify(
              notify, notifyData, NOTIFY_LONGPOLL_ERROR, read,
              "The sync long poll thread was unable to read the journal, will continue to retry");
        forceRead = false;
        countdown = forceCount;
      }
      journalLink.clear();
    } catch (const boost::thread_interrupted&) {
      return;
    } catch (...) {
      try {
        QOVALogger::LogAlways(kChannel, QOVA_LOG_CRITICAL,
                              "Unhandled exception on long poll processing");
        QOVANotificationCallback notify = nullptr;
        void* notifyData = nullptr;
        QOVAEng::FindNotificationCallback(entry.Handle, notify, notifyData);
        Notify(notify, notifyData, NOTIFY_LONGPOLL_ERROR, lastError,
               "The sync long poll thread has encountered and exception, will retry until thread "
               "is terminated");
        Pause(kExceptionPause);
      } catch (const boost::thread_interrupted&) {
        return;
      } catch (...) {
      }
    }
  }
}

QOVASyncServerLongPoll& DefaultSyncServerLongPoll() {
  // Statics are destroyed in reverse order of construction: whatever the
  // workers use must be built first, so that it still exists while the
  // registry's destructor stops them.
  EventGroupRegistry::Instance();
  QOVAConnectionRegistry::Instance();
  QOVASessionRegistry::Instance();
  QOVAPropStore::Instance();
  static QOVASyncServerLongPoll registry;
  return registry;
}

}  // namespace TavroQOVA
