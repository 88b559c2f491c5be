#pragma once
// The long-poll worker: the body of the thread that QOVASyncServerLongPoll
// starts for each registered entry. It long-polls the service, reads the
// journal when the service, the application (the "LONGPOLLEVENTGROUP" event
// group) or the forced-read count asks for it, hands each page to the
// application's change callback and stores the journal position only after
// the callback accepted the page. Errors are reported through the
// application's notification callback and answered with pauses; only an
// interruption request (boost::thread::interrupt) ends the worker.
//
// Thread safety: each worker works on its own copy of the entry. It shares
// the registry (Owner, read through FindLPEntry), the property store, the
// connection registry (FindNotificationCallback) and the event-group
// registry, each of which locks itself; it holds none of their locks while it
// calls the application or the service client. The change and notification
// callbacks run on the worker thread.
//
// Interruption points: before each long poll, inside the long poll's wait,
// and inside every pause. The catch-up read at start and every journal read
// with its delivery to the application run with interruption disabled, so a
// page is always either accepted (and its position stored) or not delivered.
// A page whose position cannot be stored (full disk, read-only folder) counts
// as not stored and is delivered again by the next read.

#include <string>

#include "qova/QOVAError.h"

namespace TavroQOVA {

class QOVALPEntry;
class QOVASyncServerLongPoll;

// The event group whose firing asks every worker for a journal read.
extern const char kLongPollEventGroup[];  // "LONGPOLLEVENTGROUP"

// Time seam. Every pause of every worker goes through the installed clock, so
// tests can see which pause was chosen and end it at once, without sleeping.
// Without an installed clock a pause is boost::this_thread::sleep in real
// seconds, an interruption point.
class LongPollClock {
 public:
  virtual ~LongPollClock();
  // Waits `seconds` on the calling worker thread. Must honour interruption:
  // throw boost::thread_interrupted when the thread's interruption has been
  // requested (sleep or wait through Boost.Thread, or call
  // boost::this_thread::interruption_point()).
  virtual void SleepInterruptible(int seconds) = 0;
};

// Installs `clock` for all workers of the process and returns the one it
// replaces (null: the real clock). Null restores the real clock. Not owned:
// the clock must outlive every worker that may still pause on it. For tests;
// any thread.
LongPollClock* InstallLongPollClock(LongPollClock* clock);

// The worker thread's body. Returns when interrupted, or at once (logged)
// when the entry has no service client.
void LongPollWorker(QOVALPEntry entry);

// One journal read from `journalPosition`, page by page, each page handed to
// the entry's Callback; the position is stored (and `journalPosition`
// updated) after each accepted page. QOVA_ERR_PROCESSING when the callback
// refused a page or its position could not be stored (the position stays
// before it, so the page is delivered again), QOVA_ERR_EXCEPTION when the
// callback threw, QOVA_ERR_INVALID_HANDLE when the user is no longer signed
// in, QOVA_ERR_INVALID_PARAM without service client or callback, otherwise
// the journal read's result. An exception of the service client passes
// through. Called by the worker with interruption disabled.
QOVAError ProcessEvents(QOVALPEntry entry, std::string& journalPosition);

// The registry serving connections whose overrides name none. Created on
// first use (thread-safe); destroyed at process exit after stopping its
// remaining workers, and before the process-wide objects its workers use.
QOVASyncServerLongPoll& DefaultSyncServerLongPoll();

}  // namespace TavroQOVA
