/*
 * Implements the request side shared by every transfer kind, acting as the engine's responder for
 * its own transfer. start and getResponse begin attempts through the subclass's startOn. Engine
 * callbacks fill per-attempt headers and body under dataLock_, and buildResponse moves them into
 * one response per final event. onError may hand that response to the retry policy, wait, reset
 * and start again. deliver passes the final response either to a thread blocked in getResponse
 * (synchronous_) or to the completion or error handler. cancel marks the request, cuts a retry
 * wait short and forwards to the engine once the transfer id is known.
 */
#include "transfer/AbstractTransferRequestImpl.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/interruption.hpp>
#include <cstring>

#include "transfer/TransferHeaderGenerator.h"
#include "transfer/TransferResponseImpl.h"
#include "transfer/TransferRetryPolicy.h"
#include "vexio/vexio.h"

namespace movra {
namespace {

// The request whose getResponse is starting it on this thread, where the
// thread itself may then run it (see waiterSendFlags).
thread_local const AbstractTransferRequestImpl* tWaitingStart = nullptr;

// Strict less-than because each slot field also needs room for the terminating NUL that WriteSlot
// copies.
bool Fits(const std::string& name, const std::string& value) {
  return name.size() < VEXIO_ENTRY_NAME_SIZE && value.size() < VEXIO_ENTRY_VALUE_SIZE;
}

// The name sits at the start of the slot and the value at VEXIO_ENTRY_NAME_SIZE past it, both
// copied with their NUL.
void WriteSlot(char* slot, const std::string& name, const std::string& value) {
  std::memcpy(slot, name.c_str(), name.size() + 1);
  std::memcpy(slot + VEXIO_ENTRY_NAME_SIZE, value.c_str(), value.size() + 1);
}

}  // namespace

AbstractTransferRequestImpl::AbstractTransferRequestImpl(const TransferBuilderFields& fields)
    : fields_(fields),
      started_(false),
      attempt_(0),
      transferId_(0),
      synchronous_(false),
      done_(false),
      response_(nullptr),
      retryCount_(0),
      cancelled_(false) {}

AbstractTransferRequestImpl::~AbstractTransferRequestImpl() { delete response_; }

void AbstractTransferRequestImpl::writeEntries(const std::map<std::string, std::string>& entries,
                                               char* buffer, unsigned int slotCount,
                                               unsigned int* outCount) {
  if (!outCount) return;
  *outCount = 0;
  // All-or-nothing on count: with 3 entries and 2 slots nothing is written and *outCount stays 0.
  // Entries that are too long are then skipped one by one without leaving a gap, so slots stay
  // packed.
  if (!buffer || entries.size() > slotCount) return;
  unsigned int written = 0;
  for (const auto& entry : entries) {
    if (!Fits(entry.first, entry.second)) continue;
    WriteSlot(buffer + static_cast<size_t>(written) * VEXIO_ENTRY_SLOT_SIZE, entry.first,
              entry.second);
    ++written;
  }
  *outCount = written;
}

std::map<std::string, std::string> AbstractTransferRequestImpl::merge(
    std::map<std::string, std::string> own, const std::map<std::string, std::string>& generated) {
  for (const auto& entry : generated) {
    // Removes every own key equal to the generated one in any case, for example "host" and "HOST".
    // The generated spelling is then the only one left.
    for (auto it = own.begin(); it != own.end();) {
      if (boost::algorithm::iequals(it->first, entry.first))
        it = own.erase(it);
      else
        ++it;
    }
    // Example: own {Accept:x, host:a} with generated {Host:b} gives {Accept:x, Host:b}.
    own[entry.first] = entry.second;
  }
  return own;
}

bool AbstractTransferRequestImpl::start() {
  boost::shared_ptr<TransferEngine> engine = fields_.engine.lock();
  if (!engine) return false;
  unsigned long attempt;
  {
    // Started before the call: the attempt's final callback may run before
    // the engine returns, and an error must not be dropped as "not started".
    std::lock_guard<std::mutex> lock(startedLock_);
    started_ = true;
    transferId_ = 0;
    // Each start gets a fresh attempt number, so the check after startOn can tell whether a nested
    // retry has already replaced this attempt.
    attempt = ++attempt_;
  }
  const unsigned long id = startOn(*engine);
  bool started;
  {
    std::lock_guard<std::mutex> lock(startedLock_);
    // A retry started from inside this call owns the state now.
    if (attempt != attempt_) return true;
    // An id of 0 means the engine did not start the transfer. Clearing started_ makes this call
    // report failure and lets getResponse be called again.
    if (id == 0) started_ = false;
    transferId_ = id;
    started = started_;
  }
  // A cancel that came while the id was unknown could not reach the transfer.
  if (started && cancelRequested()) engine->cancel(id);
  return started;
}

bool AbstractTransferRequestImpl::cancelRequested() {
  boost::mutex::scoped_lock lock(cancelLock_);
  return cancelled_;
}

TransferResponse* AbstractTransferRequestImpl::getResponse() {
  {
    std::lock_guard<std::mutex> lock(startedLock_);
    // A request already started, by start or by an earlier getResponse, cannot also be waited on,
    // so the caller gets nullptr.
    if (started_) return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(completionLock_);
    // Set before the start so that any final event, even one arriving during startOn, is stored
    // for this waiter instead of going to a handler.
    synchronous_ = true;
  }
  // A thread that Boost.Thread may interrupt must wait at an interruption
  // point, so it never runs the request itself.
  const bool mayRunHere = !boost::this_thread::interruption_enabled();
  {
    // Held from the start to the run: a request left for this thread must
    // be run before its engine can go.
    boost::shared_ptr<TransferEngine> engine = fields_.engine.lock();
    // Seen by waiterSendFlags while startOn runs on this thread, which adds
    // VEXIO_SEND_RUN_BY_CALLER to the flags.
    tWaitingStart = mayRunHere ? this : nullptr;
    const bool started = start();
    tWaitingStart = nullptr;
    if (!started) return nullptr;
    // After start returned, so that a cancel from another thread knows the
    // transfer; a successful end is delivered before this returns.
    if (mayRunHere && engine) engine->runLeftRequest();
  }
  std::unique_lock<std::mutex> lock(completionLock_);
  if (boost::this_thread::interruption_enabled()) {
    while (!done_) interruptibleWait_.wait(lock);  // interruption point
  } else {
    while (!done_) plainWait_.wait(lock);
  }
  // The caller takes ownership; clearing the field keeps the destructor from deleting the returned
  // response.
  TransferResponse* response = response_;
  response_ = nullptr;
  return response;
}

bool AbstractTransferRequestImpl::cancel() {
  try {
    {
      boost::mutex::scoped_lock lock(cancelLock_);
      // Repeated cancels return true without notifying or calling the engine again.
      if (cancelled_) return true;
      cancelled_ = true;
    }
    // Wakes a retry delay in onError early, so a cancelled request does not sit out the full wait.
    cancelCond_.notify_all();
    unsigned long id = 0;
    {
      std::lock_guard<std::mutex> lock(startedLock_);
      // When the id is still 0, start sees cancelled_ after startOn returns and forwards the
      // cancel itself.
      if (started_) id = transferId_;
    }
    if (id != 0) {
      if (boost::shared_ptr<TransferEngine> engine = fields_.engine.lock()) engine->cancel(id);
    }
    return true;
  } catch (...) {
    // Any exception from the lock or the engine turns into false for the caller.
    return false;
  }
}

void AbstractTransferRequestImpl::setCompletionHandler(const ResponseHandler& handler) {
  std::lock_guard<std::mutex> lock(handlerLock_);
  completionHandler_ = handler;
}
void AbstractTransferRequestImpl::setErrorHandler(const ResponseHandler& handler) {
  std::lock_guard<std::mutex> lock(handlerLock_);
  errorHandler_ = handler;
}
void AbstractTransferRequestImpl::setCancelHandler(const CancelHandler& handler) {
  std::lock_guard<std::mutex> lock(handlerLock_);
  cancelHandler_ = handler;
}
void AbstractTransferRequestImpl::setProgressHandler(const TransferProgressHandler& handler) {
  std::lock_guard<std::mutex> lock(handlerLock_);
  progressHandler_ = handler;
}
void AbstractTransferRequestImpl::clearHandlers() {
  std::lock_guard<std::mutex> lock(handlerLock_);
  completionHandler_.clear();
  errorHandler_.clear();
  cancelHandler_.clear();
}

// Called once per attempt, for its final event: what was received moves into
// the response (a retry starts from nothing anyway, see reset).
TransferResponseImpl* AbstractTransferRequestImpl::buildResponse(int status) {
  TransferResponseImpl* response = new TransferResponseImpl;
  {
    std::lock_guard<std::mutex> lock(dataLock_);
    // The length is read before the body is moved out, so it equals the bytes received by this
    // attempt.
    response->setContentLength(receivedBody_.size());
    response->setHeaders(std::move(receivedHeaders_));
    response->setBody(std::move(receivedBody_));
    // Leaves the moved-from buffers in a defined empty state for onRead of a later attempt.
    receivedHeaders_.clear();
    receivedBody_.clear();
  }
  response->setTag(fields_.tag);
  response->setProperties(fields_.properties);
  response->setRetryCount(retryCount_);
  response->setStatusCode(status);
  return response;
}

void AbstractTransferRequestImpl::deliver(TransferResponseImpl* response, bool isError) {
  bool waiter = false;
  {
    std::lock_guard<std::mutex> lock(completionLock_);
    if (synchronous_) {
      // A second final event replaces the stored one, and the older response is freed.
      delete response_;  // never more than one final response per request
      response_ = response;
      done_ = waiter = true;
    }
  }
  if (waiter) {
    // After letting the lock go, so the waiter does not wake into a held
    // lock. The request outlives this call: the transfer's context holds it.
    plainWait_.notify_all();
    interruptibleWait_.notify_all();
    return;
  }
  ResponseHandler handler;
  {
    std::lock_guard<std::mutex> lock(handlerLock_);
    // Copied under the lock and called without it, so a handler may set handlers again without
    // deadlocking.
    handler = isError ? errorHandler_ : completionHandler_;
  }
  try {
    if (handler) handler(response);
  } catch (...) {
  }
  // Freed once the handler returns; a handler must copy anything it needs instead of keeping the
  // pointer.
  delete response;
}

void AbstractTransferRequestImpl::onComplete(int httpStatus) {
  deliver(buildResponse(httpStatus), false);
}

void AbstractTransferRequestImpl::onCancel() {
  bool synchronous;
  {
    std::lock_guard<std::mutex> lock(completionLock_);
    synchronous = synchronous_;
  }
  if (synchronous) {
    // A waiter gets a response marked cancelled, with status VEXIO_E_CANCELLED, through the
    // non-error path. Handler users get only the cancel handler, with no response.
    TransferResponseImpl* response = buildResponse(VEXIO_E_CANCELLED);
    response->setCancelled(true);
    deliver(response, false);
    return;
  }
  CancelHandler handler;
  {
    std::lock_guard<std::mutex> lock(handlerLock_);
    handler = cancelHandler_;
  }
  try {
    if (handler) handler();
  } catch (...) {
  }
}

void AbstractTransferRequestImpl::onError(int code, const char* textA, const char* textB) {
  {
    std::lock_guard<std::mutex> lock(startedLock_);
    // Ignored when no attempt is active, for example after an engine start that returned 0.
    if (!started_) return;
  }
  TransferResponseImpl* response = buildResponse(code);
  response->setBody(textB ? textB : "");
  response->setErrorMessage(textA ? textA : "");
  if (fields_.retryPolicy) {
    // The retry wait, in seconds, defaults to 120 unless the policy writes another value. It is
    // turned into milliseconds through RetryDelayMillisPerSecond, so with a factor of 1000, 120
    // gives a 120000 ms wait.
    unsigned int wait = 120;
    bool retry = false;
    try {
      retry = fields_.retryPolicy->shouldRetry(response, &wait);
    } catch (...) {
      // A throwing decision must not unwind into the transfer layer's thread.
      retry = false;
    }
    if (retry) {
      if (wait != 0) {
        const boost::posix_time::milliseconds delay(static_cast<int64_t>(wait) *
                                                    RetryDelayMillisPerSecond());
        boost::unique_lock<boost::mutex> lock(cancelLock_);
        // Returns early once cancel sets cancelled_ and notifies cancelCond_, or when the delay
        // runs out.
        cancelCond_.timed_wait(lock, delay, [this] { return cancelled_; });
      }
      if (!cancelRequested()) {
        // Clears started_ and the received data before the next start. retryCount_ is raised first
        // so the next attempt's response carries the new count.
        reset();
        ++retryCount_;
        if (start()) {
          // The failed attempt's response is dropped because the retry now owns the outcome. When
          // start fails, or when the request was cancelled, the response falls through to the
          // error path.
          delete response;
          return;
        }
      }
    }
  }
  deliver(response, true);
}

void AbstractTransferRequestImpl::onRead(int kind, uint64_t offset, const char* data,
                                         uint64_t length) {
  // Only body reads are collected. A null pointer with a nonzero length is dropped rather than
  // copied.
  if (kind != VEXIO_READ_BODY || (!data && length)) return;
  std::lock_guard<std::mutex> lock(dataLock_);
  // Bytes come in order; a gap (never expected) is filled with NULs so every
  // byte still lands at its offset.
  if (offset + length > receivedBody_.size()) receivedBody_.resize(offset + length);
  if (length) std::memcpy(&receivedBody_[offset], data, length);
}

void AbstractTransferRequestImpl::addHeaders(char* buffer, unsigned int slotCount,
                                             unsigned int* outCount) {
  std::map<std::string, std::string> headers = fields_.headers;
  // Generated headers win over the builder's headers, case-insensitively (see merge).
  if (fields_.generator) headers = merge(headers, fields_.generator->requestHeaders());
  writeEntries(headers, buffer, slotCount, outCount);
}

void AbstractTransferRequestImpl::addParameters(char* buffer, unsigned int slotCount,
                                                unsigned int* outCount) {
  if (!outCount) return;
  *outCount = 0;
  if (!buffer) return;
  unsigned int written = 0;
  // Unlike writeEntries, the first slotCount parameters are used in order and the rest are left
  // out: 5 parameters and 3 slots consider only the first 3. Parameters that are too long still
  // consume one of those places.
  const size_t taken = std::min<size_t>(slotCount, fields_.parameters.size());
  for (size_t i = 0; i < taken; ++i) {
    const auto& parameter = fields_.parameters[i];
    if (!Fits(parameter.first, parameter.second)) continue;
    WriteSlot(buffer + static_cast<size_t>(written) * VEXIO_ENTRY_SLOT_SIZE, parameter.first,
              parameter.second);
    ++written;
  }
  *outCount = written;
}

void AbstractTransferRequestImpl::onWrite(int kind, char* buffer, uint64_t capacity,
                                          uint64_t* outLength) {
  // Plain requests override this. The base reports no bytes to send.
  if (outLength) *outLength = 0;
}

void AbstractTransferRequestImpl::onResponseHeaders(const vexio_header_pair* pairs,
                                                    unsigned int count) {
  if (!pairs) return;
  std::lock_guard<std::mutex> lock(dataLock_);
  for (unsigned int i = 0; i < count; ++i)
    receivedHeaders_.emplace_back(pairs[i].name ? pairs[i].name : "",
                                  pairs[i].value ? pairs[i].value : "");
}

void AbstractTransferRequestImpl::onProgress(uint64_t done, uint64_t total) {
  TransferProgressHandler handler;
  {
    std::lock_guard<std::mutex> lock(handlerLock_);
    handler = progressHandler_;
  }
  if (handler) handler(done, total);
}

void AbstractTransferRequestImpl::getTimeout(int* out) {
  if (out) *out = fields_.timeout;
}

void AbstractTransferRequestImpl::addChunkHeaders(int kind, uint32_t word1, uint32_t word2,
                                                  char* buffer, unsigned int slotCount,
                                                  unsigned int* outCount) {
  if (outCount) *outCount = 0;
}

void AbstractTransferRequestImpl::getServerType(int* out) {
  // No server type is set here; 0 is reported.
  if (out) *out = 0;
}

bool AbstractTransferRequestImpl::shouldRetryChunk(int kind, uint32_t chunkId, int code,
                                                   uint32_t word) {
  return false;
}

unsigned int AbstractTransferRequestImpl::waiterSendFlags() {
  {
    std::lock_guard<std::mutex> lock(completionLock_);
    // 0 for requests that deliver through handlers, so the engine runs them without caller-side
    // behaviour.
    if (!synchronous_) return 0;
  }
  std::lock_guard<std::mutex> lock(handlerLock_);
  // With a progress handler, only preparation moves onto the calling thread.
  if (progressHandler_) return VEXIO_SEND_PREPARE_IN_CALL;
  // Only the first attempt, started by the waiter itself: a retry starts on
  // a callback thread while the waiter waits.
  return VEXIO_SEND_PREPARE_IN_CALL | VEXIO_SEND_QUICK_COMPLETION |
         (tWaitingStart == this ? VEXIO_SEND_RUN_BY_CALLER : 0u);
}

bool AbstractTransferRequestImpl::askChunkRetry(std::map<uint32_t, uint32_t>& attempts, int kind,
                                                uint32_t chunkId, int code, uint32_t word) {
  if (!fields_.retryPolicy) return false;
  uint32_t sofar;
  {
    std::lock_guard<std::mutex> lock(dataLock_);
    // The counts map belongs to the subclass and is guarded by dataLock_. operator[] starts an
    // unseen chunk at 0, so a first failure of chunk 7 is reported to the policy as 0 earlier
    // tries.
    sofar = attempts[chunkId];
  }
  // Called without dataLock_, following the rule that no lock is held while the policy runs.
  const bool retry = fields_.retryPolicy->shouldRetryChunk(kind, chunkId, code, sofar, word);
  if (retry) {
    std::lock_guard<std::mutex> lock(dataLock_);
    // Counted only when the policy agrees to retry, so the next failure of the chunk reports one
    // more attempt.
    ++attempts[chunkId];
  }
  return retry;
}

void AbstractTransferRequestImpl::reset() {
  {
    std::lock_guard<std::mutex> lock(startedLock_);
    started_ = false;
  }
  std::lock_guard<std::mutex> lock(dataLock_);
  receivedHeaders_.clear();
  receivedBody_.clear();
}

}  // namespace movra
