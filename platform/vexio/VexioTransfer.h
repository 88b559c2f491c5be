#pragma once
// One started transfer of a handle (a request, a download or an upload) and
// the machinery all kinds share: a serial callback queue on the callback
// pool, cancellation, progress reporting and the single final callback.
//
// Threads: Start, LegDone and every callback except body bytes run in this
// transfer's queue, one at a time, on pool threads; legs run on the driver
// thread. Cancel may be called from any thread at any time, also from inside
// this transfer's callbacks. Two send flags let the queue run elsewhere while
// it is idle: VEXIO_SEND_PREPARE_IN_CALL runs Start on the thread of the start
// call (a final outcome reached there is deferred to the pool), and
// VEXIO_SEND_QUICK_COMPLETION ends a successful leg on the thread that ran it
// (the driver's, or with VEXIO_SEND_RUN_BY_CALLER the caller's, which runs the
// leg itself: see VexioCallerRun). The thread that runs the queue owns it
// (`draining_`), whichever it is.
//
// Exactly one of error, completion and cancellation reaches the caller:
// `finishing_` is set once, under `mutex_`, before the final callback runs.
// A cancel that arrives while legs run stops them all through the driver; one
// that arrives between legs or before the first is seen by Launch or by a
// queued cancellation task. A transfer may run several legs at once (the
// parts of a chunked upload); the final callback stops those still running.
//
// `mutex_` guards the task queue, the cancel and finishing flags, the running
// leg and the progress figures; it is never held while calling out. The
// driver's command mutex may be taken under it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vexio/VexioEntries.h"
#include "vexio/VexioLeg.h"

namespace vexio {

class VexioHandle;
struct VexioCallbacks;

class VexioTransfer : public std::enable_shared_from_this<VexioTransfer> {
 public:
  VexioTransfer(std::shared_ptr<VexioHandle> handle, int priority, void* context);
  virtual ~VexioTransfer();
  VexioTransfer(const VexioTransfer&) = delete;
  VexioTransfer& operator=(const VexioTransfer&) = delete;

  unsigned long Id() const { return id_; }
  int Priority() const { return priority_; }

  // Before the handle admits it: the VEXIO_SEND_* flags of the start call.
  void SetSendFlags(unsigned int flags) { sendFlags_ = flags; }
  // The handle lets the transfer run: inside the start call, or later when a
  // slot frees up.
  void Begin(bool inStartCall);
  // Any thread: ends the transfer with the cancellation callback unless its
  // final callback has already begun.
  void Cancel();

  // The handle whose transfer runs a callback on this thread, or null.
  static VexioHandle* CurrentHandle();

 protected:
  virtual const char* Name() const = 0;  // "GET", "download" ... for log lines
  // In the queue: prepares and launches the first leg (or fails).
  virtual void Start() = 0;
  // In the queue: a leg ended (not cancelled); launch the next or finish.
  virtual void LegDone(const std::shared_ptr<VexioLeg>& leg) = 0;
  // In the queue, before the final callback: release files and the like.
  virtual void Cleanup() {}

  // Asks the set-timeout, add-header and add-parameters callbacks.
  void AskBasics();
  // A leg with the handle's settings, the time-out and this transfer's done
  // function; `progress` maps the leg's figures to the transfer's. Null when
  // libcurl could not make one (the caller then fails with 27).
  std::shared_ptr<VexioLeg> MakeLeg(VexioLegConfig config, VexioLeg::ProgressFn progress);
  // Hands the leg to the driver (beside any already running); false when the
  // transfer was cancelled (the cancellation callback has then been delivered).
  bool Launch(const std::shared_ptr<VexioLeg>& leg);
  // Driver thread: the latest figures; reported at most every period, and
  // only when they changed since the last report.
  void NoteProgress(uint64_t done, uint64_t total);

  // Final outcomes, in the queue. EndWithLeg applies the outcome rules to a
  // leg's result: completion for 1xx/2xx, the HTTP error for 300 and above,
  // a transfer code otherwise.
  void EndWithLeg(const VexioLeg& leg, uint64_t bytesMoved);
  void Complete(const VexioLeg::Result& result, uint64_t bytesMoved);
  void FailHttp(const VexioLeg::Result& result);
  void Fail(int code, const std::string& message);
  void EndCancelled();

  // The chunk-error-retry callback; false when none is registered.
  bool AskChunkRetry(int kind, uint32_t chunkId, int code, uint32_t word);
  void Log(int level, const std::string& text) const;
  bool CancelRequested();

  const VexioCallbacks& Callbacks() const;
  void* HandleKey() const;
  // False once the handle was destroyed from one of its own callbacks.
  bool MayCall() const;

  const std::shared_ptr<VexioHandle> handle_;
  void* const context_;
  std::string logUrl_;  // without query or user information
  long timeout_ = 60;
  EntryList headers_;
  EntryList params_;

 private:
  friend class VexioHandle;
  void Post(std::function<void()> task);
  void Drain();
  // Takes the idle queue for the calling thread; false when it is busy.
  bool ClaimQueue();
  // Gives the queue back, handing what was posted meanwhile to the pool. A
  // pending leg goes to the driver, or with `leaveToCaller` is left for the
  // calling thread to run (VexioCallerRun).
  void ReleaseQueue(bool leaveToCaller);
  // With mutex_ held, as the queue goes idle: the pending leg to hand to
  // the driver after unlocking (null when none, or cancelled).
  std::shared_ptr<VexioLeg> TakePendingLocked();
  // A quick transfer's successful leg, ended on the thread that ran it;
  // false when it must go through the queue instead.
  bool FinishInPlace(const std::shared_ptr<VexioLeg>& leg);
  // Inside the start call: queues `final` for the pool and answers true.
  bool DeferFinal(std::function<void()> final);
  void OnLegDone(const std::shared_ptr<VexioLeg>& leg);
  void DeliverProgress();
  bool BeginFinal();
  void EndFinal(const std::string& outcome);

  const unsigned long id_;
  const int priority_;
  bool begun_ = false;          // guarded by the handle's mutex
  unsigned int sendFlags_ = 0;  // set before Admit, read-only after
  bool inStartCall_ = false;    // owned by the thread that runs the queue

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;      // guarded by mutex_
  bool draining_ = false;                        // guarded by mutex_
  bool cancelRequested_ = false;                 // guarded by mutex_
  bool finishing_ = false;                       // guarded by mutex_
  std::vector<std::shared_ptr<VexioLeg>> legs_;  // guarded by mutex_: running legs
  // guarded by mutex_: a quick transfer's launched leg, handed to the driver
  // when its queue is let go, so that its end finds the queue free.
  std::shared_ptr<VexioLeg> pendingStart_;
  uint64_t progressDone_ = 0;                           // guarded by mutex_
  uint64_t progressTotal_ = 0;                          // guarded by mutex_
  uint64_t reportedDone_ = 0;                           // guarded by mutex_: the last figures
  uint64_t reportedTotal_ = 0;                          //   delivered, (0, 0) before any
  bool progressQueued_ = false;                         // guarded by mutex_
  std::chrono::steady_clock::time_point lastProgress_;  // guarded by mutex_
  const std::chrono::steady_clock::time_point created_;
};

}  // namespace vexio
