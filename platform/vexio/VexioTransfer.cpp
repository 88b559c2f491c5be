/*
 * Runs the lifecycle shared by every transfer: a task queue per transfer that the callback pool
 * drains one task at a time, the legs started on the driver, cancellation, throttled progress and
 * at most one outcome. Begin runs Start either inline or as a queued task. The subclass builds
 * legs with MakeLeg and starts them with Launch; each finished leg comes back through its done
 * function to OnLegDone and the subclass's LegDone, which ends the transfer through Complete,
 * FailHttp, Fail or EndCancelled. Once BeginFinal sets finishing_, later outcomes and progress
 * reports are dropped and a queued Start is skipped. mutex_ guards the queue, the leg list and the
 * flags, and callbacks run outside it.
 */
#include "vexio/VexioTransfer.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "vexio/VexioCallbackPool.h"
#include "vexio/VexioCallerRun.h"
#include "vexio/VexioCodes.h"
#include "vexio/VexioDriver.h"
#include "vexio/VexioHandle.h"
#include "vexio/VexioLog.h"

namespace vexio {

namespace {

// Transfer ids for log lines, starting at 1.
std::atomic<unsigned long> gNextId{1};
thread_local VexioHandle* tCurrentHandle = nullptr;

// Marks the handle whose transfer runs a task on this thread (for Close).
class CurrentScope {
 public:
  // Saves the previous value so that nested scopes on one thread restore it in order.
  explicit CurrentScope(VexioHandle* handle) : previous_(tCurrentHandle) {
    tCurrentHandle = handle;
  }
  ~CurrentScope() { tCurrentHandle = previous_; }

 private:
  VexioHandle* previous_;
};

}  // namespace

VexioTransfer::VexioTransfer(std::shared_ptr<VexioHandle> handle, int priority, void* context)
    : handle_(std::move(handle)),
      context_(context),
      id_(gNextId.fetch_add(1)),
      priority_(priority),
      created_(std::chrono::steady_clock::now()) {
  lastProgress_ = created_;
}

VexioTransfer::~VexioTransfer() = default;

VexioHandle* VexioTransfer::CurrentHandle() { return tCurrentHandle; }

const VexioCallbacks& VexioTransfer::Callbacks() const { return handle_->callbacks; }
void* VexioTransfer::HandleKey() const { return handle_->Key(); }
bool VexioTransfer::MayCall() const { return !handle_->Closed(); }

void VexioTransfer::Log(int level, const std::string& text) const {
  if (VexioLog::Enabled()) VexioLog::Write(level, "transfer " + std::to_string(id_) + ": " + text);
}

// Only a task that finds no drainer schedules a Drain; later tasks join the running one, so the
// tasks of one transfer run in order and never at the same time.
void VexioTransfer::Post(std::function<void()> task) {
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    if (!draining_) draining_ = schedule = true;
  }
  if (schedule) {
    // The pool task keeps the transfer alive until its queue is empty.
    std::shared_ptr<VexioTransfer> self = shared_from_this();
    VexioCallbackPool::Instance().Post([self] { self->Drain(); });
  }
}

void VexioTransfer::Drain() {
  CurrentScope scope(handle_.get());
  for (;;) {
    std::function<void()> task;
    std::shared_ptr<VexioLeg> start;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Clearing draining_ and taking the pending leg under one lock means a task posted right
      // afterwards schedules a fresh Drain, and the leg is taken only once.
      if (tasks_.empty()) {
        start = TakePendingLocked();
        draining_ = false;
      } else {
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
    }
    if (!task) {
      // Started after the lock is released, as TakePendingLocked explains; this Drain returns at
      // once because another may already own the queue.
      if (start) VexioDriver::Instance().Start(start);
      return;
    }
    task();
  }
}

// Makes the calling thread the drainer only when no one is draining and nothing is queued, so
// inline work never overtakes queued tasks.
bool VexioTransfer::ClaimQueue() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (draining_ || !tasks_.empty()) return false;
  draining_ = true;
  return true;
}

// Hands the queue back after inline work. If tasks were queued meanwhile, draining_ stays true and
// a pool Drain takes them over, starting the pending leg once the queue is empty. Otherwise the
// pending leg starts here, on the caller's thread when leaveToCaller is set and through the driver
// when it is not.
void VexioTransfer::ReleaseQueue(bool leaveToCaller) {
  bool released = false;
  std::shared_ptr<VexioLeg> start;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (tasks_.empty()) {
      start = TakePendingLocked();
      // Marked under the lock: a Cancel from now on finds the caller's run.
      if (start && leaveToCaller) start->MarkByCaller();
      draining_ = false;
      released = true;
    }
  }
  if (released) {
    if (start && leaveToCaller)
      VexioCallerRun::Leave(start);
    else if (start)
      VexioDriver::Instance().Start(start);
    return;
  }
  std::shared_ptr<VexioTransfer> self = shared_from_this();
  VexioCallbackPool::Instance().Post([self] { self->Drain(); });
}

std::shared_ptr<VexioLeg> VexioTransfer::TakePendingLocked() {
  // After a cancel the leg is already being ended by the driver. Started
  // once the lock is let go, so that the woken driver does not wait for it;
  // a cancel that slips in between reaches the driver first and the start
  // then finds the leg ended.
  std::shared_ptr<VexioLeg> start;
  if (pendingStart_ && !cancelRequested_) start = pendingStart_;
  // The slot is emptied even when a cancel keeps the leg from starting.
  pendingStart_.reset();
  return start;
}

void VexioTransfer::Begin(bool inStartCall) {
  std::shared_ptr<VexioTransfer> self = shared_from_this();
  // A transfer that is already finishing, for example one cancelled before its Start ran, never
  // starts.
  auto start = [self] {
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (self->finishing_) return;
    }
    self->Start();
  };
  // Runs inline only when called from the send call, asked for by the flag and the queue could be
  // claimed; otherwise Start is queued like any other task.
  if (inStartCall && (sendFlags_ & VEXIO_SEND_PREPARE_IN_CALL) && ClaimQueue()) {
    // The caller waits for this transfer anyway: preparing it here saves a
    // hand-off to the pool and back.
    CurrentScope scope(handle_.get());
    // While this is set, DeferFinal turns every outcome into a queued task, so no final callback
    // runs inside the send call.
    inStartCall_ = true;
    start();
    inStartCall_ = false;
    ReleaseQueue((sendFlags_ & VEXIO_SEND_RUN_BY_CALLER) != 0);
    return;
  }
  Post(std::move(start));
}

// For example, a bad verb found during an inline Start calls Fail, which posts itself. The queue
// is still claimed, so nothing is scheduled, and ReleaseQueue then finds the task and hands it to
// the pool.
bool VexioTransfer::DeferFinal(std::function<void()> final) {
  if (!inStartCall_) return false;
  std::shared_ptr<VexioTransfer> self = shared_from_this();
  Post([self, final = std::move(final)] { final(); });
  return true;
}

void VexioTransfer::Cancel() {
  std::shared_ptr<VexioTransfer> self = shared_from_this();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second Cancel, or one made after an outcome began, does nothing.
    if (finishing_ || cancelRequested_) return;
    cancelRequested_ = true;
    if (!legs_.empty()) {
      // The legs end as cancelled and the first done task delivers the callback.
      for (const std::shared_ptr<VexioLeg>& leg : legs_) VexioDriver::Instance().Cancel(leg);
      return;
    }
  }
  // With no leg running, the cancel is delivered as a task after any tasks already queued.
  Post([self] { self->EndCancelled(); });
}

bool VexioTransfer::CancelRequested() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelRequested_;
}

void VexioTransfer::AskBasics() {
  void* key = HandleKey();
  int timeout = 0;
  // A timeout of 0 or less from the callback, or no callback at all, selects the handle's default.
  if (auto fn = Callbacks().setTimeout.load(); fn && MayCall()) fn(key, &timeout, context_);
  timeout_ = timeout > 0 ? timeout : static_cast<long>(handle_->defaultTimeout);
  // A closed handle gets no calls; a null function is passed instead.
  headers_ = VexioEntries::Ask(MayCall() ? Callbacks().addHeaders.load() : nullptr, key,
                               kHeaderSlots, context_);
  params_ = VexioEntries::Ask(MayCall() ? Callbacks().addParameters.load() : nullptr, key,
                              kParameterSlots, context_);
}

std::shared_ptr<VexioLeg> VexioTransfer::MakeLeg(VexioLegConfig config,
                                                 VexioLeg::ProgressFn progress) {
  // The handle's settings go in first, the timeout from AskBasics then overrides them, and the
  // handle stays alive as the leg's owner.
  handle_->ApplySettings(config);
  config.timeoutSeconds = timeout_;
  config.owner = handle_;
  // The done function holds only a weak reference, so a leg does not keep its transfer alive; if
  // the transfer is already gone, the result is dropped.
  std::weak_ptr<VexioTransfer> weak = weak_from_this();
  return VexioLeg::Create(std::move(config), std::move(progress),
                          [weak](const std::shared_ptr<VexioLeg>& leg) {
                            std::shared_ptr<VexioTransfer> self = weak.lock();
                            // A finished leg is either concluded right here on the driver thread
                            // or queued as a task.
                            if (self && !self->FinishInPlace(leg))
                              self->Post([self, leg] { self->OnLegDone(leg); });
                          });
}

namespace {

// The leg ends the transfer with the completion callback (see EndWithLeg).
bool Succeeded(const VexioLeg::Result& result) {
  // Qualifies only with a 1xx or 2xx status and no cancel, local failure or curl error.
  return !result.cancelled && result.localCode == 0 && result.curlCode == 0 &&
         result.status >= 100 && result.status < 300;
}

}  // namespace

bool VexioTransfer::FinishInPlace(const std::shared_ptr<VexioLeg>& leg) {
  // With a logging callback registered the closing log line would run the
  // caller's logger here; errors may sleep in the caller's retry decision.
  if (!(sendFlags_ & VEXIO_SEND_QUICK_COMPLETION) || VexioLog::Enabled() ||
      !Succeeded(leg->GetResult()))
    return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The same claim as ClaimQueue, also refused once a cancel or an outcome is under way, so the
    // outcome never overtakes queued work.
    if (draining_ || !tasks_.empty() || cancelRequested_ || finishing_) return false;
    draining_ = true;
  }
  {
    CurrentScope scope(handle_.get());
    // On this path the completion callback runs on the driver thread.
    OnLegDone(leg);
  }
  // Starts through the driver any leg that the completion launched.
  ReleaseQueue(false);
  return true;
}

// Returns false when the transfer was already cancelled; the leg then never starts and the
// cancellation callback follows.
bool VexioTransfer::Launch(const std::shared_ptr<VexioLeg>& leg) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cancelRequested_) {
      legs_.push_back(leg);
      // Under the lock, so a Cancel queues after it.
      if (sendFlags_ & VEXIO_SEND_QUICK_COMPLETION)
        pendingStart_ = leg;
      else
        VexioDriver::Instance().Start(leg);
      return true;
    }
  }
  // Called outside the lock, because BeginFinal takes it itself.
  EndCancelled();
  return false;
}

void VexioTransfer::OnLegDone(const std::shared_ptr<VexioLeg>& leg) {
  bool cancelled;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The finished leg leaves the list, so a later Cancel or BeginFinal does not cancel it again.
    legs_.erase(std::remove(legs_.begin(), legs_.end(), leg), legs_.end());
    cancelled = cancelRequested_ || finishing_;
  }
  // A transfer that is cancelled or already ending, or a leg that ended as cancelled, reports
  // cancellation; EndCancelled does nothing when another outcome came first.
  if (cancelled || leg->GetResult().cancelled) {
    EndCancelled();
    return;
  }
  LegDone(leg);
}

void VexioTransfer::NoteProgress(uint64_t done, uint64_t total) {
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The latest figures are always stored, so a report that is already queued delivers the newest
    // values.
    progressDone_ = done;
    progressTotal_ = total;
    // Nothing moved since the last report (a held long poll): reporting it
    // again would cost a thread hand-off per transfer and period for nothing.
    if (finishing_ || progressQueued_ || (done == reportedDone_ && total == reportedTotal_)) return;
    const auto now = std::chrono::steady_clock::now();
    // With a 100 ms period and the transfer created at 0, a report at 30 ms only stores its
    // figures; one at 120 ms queues a delivery and moves lastProgress_ to 120; one at 150 ms again
    // only stores.
    if (now - lastProgress_ >= std::chrono::milliseconds(handle_->progressPeriodMs)) {
      lastProgress_ = now;
      progressQueued_ = post = true;
    }
  }
  if (post) {
    std::shared_ptr<VexioTransfer> self = shared_from_this();
    Post([self] { self->DeliverProgress(); });
  }
}

void VexioTransfer::DeliverProgress() {
  uint64_t done, total;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared first, so reports that arrive while the callback runs can queue the next delivery.
    progressQueued_ = false;
    if (finishing_ || cancelRequested_) return;
    // Remembering what was sent lets NoteProgress skip identical figures.
    done = reportedDone_ = progressDone_;
    total = reportedTotal_ = progressTotal_;
  }
  if (auto fn = Callbacks().progress.load(); fn && MayCall())
    fn(HandleKey(), done, total, context_);
}

// The single gate for outcomes: only the first caller gets true and delivers callbacks.
bool VexioTransfer::BeginFinal() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (finishing_) return false;
  finishing_ = true;
  // Legs still running beside the one that decided the outcome (parallel
  // parts) stop now; their done tasks find the transfer finished.
  for (const std::shared_ptr<VexioLeg>& leg : legs_) VexioDriver::Instance().Cancel(leg);
  return true;
}

void VexioTransfer::EndFinal(const std::string& outcome) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - created_);
  Log(3, outcome + " after " + std::to_string(elapsed.count()) + " ms");
  // Handed to the handle last, after this transfer's callbacks have run.
  handle_->Ended(shared_from_this());
}

namespace {

// The pairs point into `headers` and are valid only during the call.
void DeliverHeaders(const VexioCallbacks& callbacks, void* key, const EntryList& headers,
                    void* context) {
  auto fn = callbacks.responseHeaders.load();
  if (!fn) return;
  std::vector<vexio_header_pair> pairs;
  pairs.reserve(headers.size());
  for (const Entry& header : headers)
    pairs.push_back({header.first.c_str(), header.second.c_str()});
  fn(key, pairs.data(), static_cast<unsigned int>(pairs.size()), context);
}

}  // namespace

void VexioTransfer::Complete(const VexioLeg::Result& result, uint64_t bytesMoved) {
  // The lambda captures result by value, so the queued call does not depend on the leg.
  if (DeferFinal([this, result, bytesMoved] { Complete(result, bytesMoved); })) return;
  if (!BeginFinal()) return;
  Cleanup();
  void* key = HandleKey();
  // A closed handle gets no callbacks, but the transfer still ends and is logged.
  if (MayCall()) {
    DeliverHeaders(Callbacks(), key, result.headers, context_);
    // The closing progress report: everything moved.
    if (auto fn = Callbacks().progress.load()) fn(key, bytesMoved, bytesMoved, context_);
    if (auto fn = Callbacks().completion.load()) fn(key, static_cast<int>(result.status), context_);
  }
  EndFinal("completed with HTTP " + std::to_string(result.status) + ", " +
           std::to_string(bytesMoved) + " bytes");
}

void VexioTransfer::FailHttp(const VexioLeg::Result& result) {
  if (DeferFinal([this, result] { FailHttp(result); })) return;
  if (!BeginFinal()) return;
  Cleanup();
  // The server's reason phrase wins, and ReasonPhrase is the fallback; if both are empty, the text
  // is just "HTTP 404".
  std::string reason = result.reason.empty() ? ReasonPhrase(result.status) : result.reason;
  std::string text = "HTTP " + std::to_string(result.status);
  if (!reason.empty()) text += " " + reason;
  void* key = HandleKey();
  if (MayCall()) {
    DeliverHeaders(Callbacks(), key, result.headers, context_);
    if (auto fn = Callbacks().error.load())
      fn(key, static_cast<int>(result.status), text.c_str(), result.errorBody.c_str(), context_);
  }
  EndFinal("failed with " + text);
}

void VexioTransfer::Fail(int code, const std::string& message) {
  if (DeferFinal([this, code, message] { Fail(code, message); })) return;
  if (!BeginFinal()) return;
  Cleanup();
  // An empty message falls back to the code's standard text.
  const std::string text = message.empty() ? std::string(CodeText(code)) : message;
  if (MayCall())
    if (auto fn = Callbacks().error.load()) fn(HandleKey(), code, text.c_str(), "", context_);
  EndFinal("failed with code " + std::to_string(code) + " (" + CodeText(code) + ")");
}

void VexioTransfer::EndCancelled() {
  if (DeferFinal([this] { EndCancelled(); })) return;
  if (!BeginFinal()) return;
  Cleanup();
  if (MayCall())
    if (auto fn = Callbacks().cancellation.load()) fn(HandleKey(), context_);
  EndFinal("cancelled");
}

void VexioTransfer::EndWithLeg(const VexioLeg& leg, uint64_t bytesMoved) {
  const VexioLeg::Result& result = leg.GetResult();
  // Order matters here. A sink or source failure also leaves a curl write or read error, so
  // localCode is checked first; a status of 300 or more outranks a curl error; a finished exchange
  // with no status counts as a connection failure.
  if (result.localCode) {
    Fail(result.localCode, std::string());
  } else if (result.status >= 300) {
    // The status decides even when the error body was cut short.
    FailHttp(result);
  } else if (result.curlCode != 0) {
    Fail(CodeFromCurl(result.curlCode), result.message);
  } else if (result.status < 100) {
    Fail(kCodeConnection, "the server sent no HTTP status");
  } else {
    Complete(result, bytesMoved);
  }
}

// Returns false when there is no callback or the handle is closed, so the chunk is not retried;
// any nonzero answer means retry.
bool VexioTransfer::AskChunkRetry(int kind, uint32_t chunkId, int code, uint32_t word) {
  auto fn = Callbacks().chunkErrorRetry.load();
  if (!fn || !MayCall()) return false;
  return fn(HandleKey(), kind, chunkId, code, word, context_) != 0;
}

}  // namespace vexio
