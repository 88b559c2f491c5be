/*
 * Drives the vexio C interface from tests: VexioClient creates a handle from a creation record and
 * registers one static callback per event, and each start call passes a Call as the transfer
 * context, which every callback casts back to read its inputs or record its outputs. A test fills
 * a Call's inputs, starts a transfer through VexioClient, then calls Wait() and inspects what was
 * recorded. Each final callback goes through Finish, which counts every final but keeps the
 * details of the first only, so a transfer ended twice shows up as finals above one. Fill writes
 * request entries into the library's slot buffer.
 */
#pragma once
// Test side of the vexio C interface: a handle with every callback
// registered, and one Call per transfer (the transfer's context) that answers
// the library's questions the way the transfer kit does and records what
// came back. Wait() blocks, bounded, for the final callback.
//
// Thread safety: Call's outputs are guarded by its mutex; its inputs are set
// before the transfer starts and only read by the callbacks.

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "vexio/VexioDriver.h"
#include "vexio/vexio.h"

namespace qova_test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Call {
  enum Final { kNone, kError, kCompletion, kCancellation };

  // Inputs.
  Pairs headers;
  Pairs params;
  std::map<int, Pairs> chunkHeaders;  // by chunk kind
  std::string body;                   // request body of vexioSendRequest
  int timeout = 0;
  int serverType = 0;
  std::function<int(int kind, uint32_t id, int code, uint32_t word)> chunkRetry;
  std::function<void(Call&, uint64_t done, uint64_t total)> onProgress;
  std::function<void(Call&)> onError;  // runs inside the error callback
  std::function<void(Call&)> onFinal;  // runs inside any final callback
  void* handle = nullptr;              // set by the client before the start
  // Atomic because the start call's thread stores it while the transfer's callbacks may already be
  // running on other threads.
  std::atomic<unsigned long> id{0};    // set when the start call returns

  // Outputs, guarded by mutex.
  std::mutex mutex;
  std::condition_variable changed;
  // Counts every final callback (error, completion or cancellation); anything above one means the
  // library ended the transfer more than once, and only the first one's kind, code and texts are
  // kept.
  int finals = 0;
  Final final = kNone;
  int code = 0;  // error code or completion status
  std::string textA;
  std::string textB;
  std::string received;
  int headerCalls = 0;
  Pairs responseHeaders;
  // Overwritten by each header callback, so it reflects whether the last header delivery came
  // before any final callback.
  bool headersBeforeFinal = false;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  std::vector<std::tuple<int, uint32_t, int, uint32_t>> retryAsks;
  std::set<std::thread::id> callbackThreads;
  std::thread::id prepareThread;  // where the add-header callback ran
  bool finalOnDriver = false;     // the final callback ran on the transfer thread
  unsigned int headerSlots = 0;
  unsigned int paramSlots = 0;
  // Rewound to zero by the kind-0 write callback that asks for the body size, so a body can be
  // pulled again from the start.
  size_t bodyOffset = 0;
  int bodyReads = 0;  // kind-1 write callbacks: the body is pulled in pieces

  // Returns true as soon as any final callback has run, or false once `seconds` pass without one;
  // it does not wait for a second final.
  bool Wait(int seconds = 20) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(seconds), [this] { return finals > 0; });
  }
  int Finals() {
    std::lock_guard<std::mutex> lock(mutex);
    return finals;
  }
  std::string Header(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& header : responseHeaders)
      if (strcasecmp(header.first.c_str(), name.c_str()) == 0) return header.second;
    return std::string();
  }
};

// Builds a creation record with fixed pool and cache settings; the 64-bit part size is split into
// low and high 32-bit halves, so the default 10485760 goes entirely into the low half and the high
// half is 0.
inline vexio_create_record MakeRecord(uint32_t progressMs = 2000, uint32_t timeout = 60,
                                      uint64_t partSize = 10485760, uint32_t activeLimit = 8) {
  vexio_create_record record{};
  record.policy = 0;
  record.activeTransferLimit = activeLimit;
  record.workerPoolLowerLimit = 2;
  record.workerPoolUpperLimit = 16;
  record.suggestedMinChunkSizeLow = static_cast<uint32_t>(partSize);
  record.suggestedMinChunkSizeHigh = static_cast<uint32_t>(partSize >> 32);
  record.cacheSizeLimitLow = 536870912;
  record.progressPeriod = progressMs;
  record.tryChunkingDownloads = 1;
  record.initialWorkerCount = 8;
  record.timeout = timeout;
  record.folder = "";
  return record;
}

class VexioClient {
 public:
  explicit VexioClient(const vexio_create_record& record = MakeRecord()) {
    handle_ = vexioCreate(&record);
    vexioRegisterErrorCallback(handle_, &OnError);
    vexioRegisterCompletionCallback(handle_, &OnCompletion);
    vexioRegisterCancellationCallback(handle_, &OnCancellation);
    vexioRegisterReadCallback(handle_, &OnRead);
    vexioRegisterWriteCallback(handle_, &OnWrite);
    vexioRegisterProgressCallback(handle_, &OnProgress);
    vexioRegisterResponseHeaderCallback(handle_, &OnHeaders);
    vexioRegisterAddHeaderCallback(handle_, &OnAddHeaders);
    vexioRegisterAddParametersCallback(handle_, &OnAddParameters);
    vexioRegisterAddChunkHeaderCallback(handle_, &OnChunkHeaders);
    vexioRegisterSetTimeoutCallback(handle_, &OnTimeout);
    vexioRegisterSetServerTypeCallback(handle_, &OnServerType);
    vexioRegisterChunkErrorRetryCallback(handle_, &OnChunkRetry);
    vexioSetPrefProxyType(handle_, 0);  // loopback only, whatever the environment says
  }
  ~VexioClient() {
    // vexioDestroy takes the handle's address, and a null handle is skipped.
    if (handle_) vexioDestroy(&handle_);
  }
  VexioClient(const VexioClient&) = delete;
  VexioClient& operator=(const VexioClient&) = delete;

  void* Handle() const { return handle_; }
  // Gives a test the handle slot itself, so it can call vexioDestroy on it directly before the
  // client's destructor runs.
  void*& HandleRef() { return handle_; }

  // The handle is stored in the Call before the start call because callbacks may arrive before
  // that call returns; the returned id is stored once it returns.
  unsigned long Send(Call& call, vexio_http_verb verb, const std::string& url, int compress = 0,
                     vexio_priority priority = vexio_priority_2) {
    call.handle = handle_;
    call.id = vexioSendRequest(handle_, verb, url.c_str(), priority, compress, &call);
    return call.id;
  }
  unsigned long SendWithFlags(Call& call, vexio_http_verb verb, const std::string& url,
                              unsigned int flags) {
    call.handle = handle_;
    call.id =
        vexioSendRequestWithFlags(handle_, verb, url.c_str(), vexio_priority_2, 0, flags, &call);
    return call.id;
  }
  unsigned long Download(Call& call, const std::string& url, const std::string& path,
                         vexio_transfer_type type = vexio_transfer_default) {
    call.handle = handle_;
    call.id = vexioDownload(handle_, url.c_str(), path.c_str(), type, vexio_priority_2, &call);
    return call.id;
  }
  unsigned long Upload(Call& call, vexio_http_verb verb, const std::string& url,
                       const std::string& path, vexio_transfer_type type = vexio_transfer_default) {
    call.handle = handle_;
    call.id = vexioUpload(handle_, verb, url.c_str(), path.c_str(), type, vexio_priority_2, &call);
    return call.id;
  }

 private:
  static Call& Of(void* context) { return *static_cast<Call*>(context); }

  // onFinal runs before the lock is taken, so it may call Finals() or Header(), which lock the
  // same non-recursive mutex and would deadlock if called while it is held.
  static void Finish(Call& call, Call::Final final, int code, const char* a, const char* b) {
    if (call.onFinal) call.onFinal(call);
    std::lock_guard<std::mutex> lock(call.mutex);
    call.callbackThreads.insert(std::this_thread::get_id());
    if (call.finals == 0) {
      // Records whether this first final callback ran on the library's transfer thread.
      call.finalOnDriver = vexio::VexioDriver::OnDriverThread();
      call.final = final;
      call.code = code;
      call.textA = a ? a : "";
      call.textB = b ? b : "";
    }
    ++call.finals;
    call.changed.notify_all();
  }
  // onError runs before Finish, so its effects happen before any waiter is woken.
  static void OnError(void*, int code, const char* a, const char* b, void* context) {
    Call& call = Of(context);
    if (call.onError) call.onError(call);
    Finish(call, Call::kError, code, a, b);
  }
  static void OnCompletion(void*, int status, void* context) {
    Finish(Of(context), Call::kCompletion, status, nullptr, nullptr);
  }
  static void OnCancellation(void*, void* context) {
    Finish(Of(context), Call::kCancellation, 0, nullptr, nullptr);
  }
  // Only kind 0 carries response body; the buffer grows to fit each piece, so pieces land at their
  // offsets in any order, for example offset 6 with length 5 grows an empty buffer to 11 bytes.
  static void OnRead(void*, int kind, uint64_t offset, const char* data, uint64_t length,
                     void* context) {
    Call& call = Of(context);
    std::lock_guard<std::mutex> lock(call.mutex);
    if (kind != 0) return;
    if (call.received.size() < offset + length) call.received.resize(offset + length);
    call.received.replace(offset, length, data, length);
  }
  // Kind 0 asks for the total body size and rewinds; every other kind copies up to `capacity`
  // bytes from the current offset, so a 10-byte body read with capacity 4 yields 4, 4, 2 and then
  // 0.
  static void OnWrite(void*, int kind, char* buffer, uint64_t capacity, uint64_t* out,
                      void* context) {
    Call& call = Of(context);
    if (kind == 0) {
      call.bodyOffset = 0;
      *out = call.body.size();
      return;
    }
    const size_t count = std::min<size_t>(capacity, call.body.size() - call.bodyOffset);
    std::memcpy(buffer, call.body.data() + call.bodyOffset, count);
    call.bodyOffset += count;
    ++call.bodyReads;
    *out = count;
  }
  // The sample is recorded under the lock, but the hook runs after it is released, so the hook may
  // use the Call's locking methods.
  static void OnProgress(void*, uint64_t done, uint64_t total, void* context) {
    Call& call = Of(context);
    {
      std::lock_guard<std::mutex> lock(call.mutex);
      call.progress.emplace_back(done, total);
      call.callbackThreads.insert(std::this_thread::get_id());
    }
    if (call.onProgress) call.onProgress(call, done, total);
  }
  // Appends rather than replaces, so several header deliveries accumulate in arrival order.
  static void OnHeaders(void*, const vexio_header_pair* pairs, unsigned int count, void* context) {
    Call& call = Of(context);
    std::lock_guard<std::mutex> lock(call.mutex);
    ++call.headerCalls;
    call.headersBeforeFinal = call.finals == 0;
    for (unsigned int i = 0; i < count; ++i)
      call.responseHeaders.emplace_back(pairs[i].name, pairs[i].value);
  }
  // Writes entries the way the transfer kit does: nothing at all when they do
  // not fit the slots offered.
  static unsigned int Fill(const Pairs& entries, char* buffer, unsigned int slots) {
    // The fit check counts all entries before oversize ones are skipped, so seven entries with two
    // oversize still need seven slots even though only five get written.
    if (entries.size() > slots) return 0;
    unsigned int count = 0;
    for (const auto& entry : entries) {
      // A name or value must leave room for its terminating NUL inside its part of the slot, so
      // lengths equal to the size are skipped too.
      if (entry.first.size() >= VEXIO_ENTRY_NAME_SIZE ||
          entry.second.size() >= VEXIO_ENTRY_VALUE_SIZE)
        continue;
      // Each slot holds the name at its start and the value at offset VEXIO_ENTRY_NAME_SIZE, and
      // only written entries advance the slot index.
      char* slot = buffer + static_cast<size_t>(count) * VEXIO_ENTRY_SLOT_SIZE;
      std::memcpy(slot, entry.first.c_str(), entry.first.size() + 1);
      std::memcpy(slot + VEXIO_ENTRY_NAME_SIZE, entry.second.c_str(), entry.second.size() + 1);
      ++count;
    }
    return count;
  }
  static void OnAddHeaders(void*, char* buffer, unsigned int slots, unsigned int* out,
                           void* context) {
    Call& call = Of(context);
    // Remembers the thread that prepared the request, so tests can check whether preparation ran
    // inside the start call.
    call.prepareThread = std::this_thread::get_id();
    call.headerSlots = slots;
    *out = Fill(call.headers, buffer, slots);
  }
  static void OnAddParameters(void*, char* buffer, unsigned int slots, unsigned int* out,
                              void* context) {
    Call& call = Of(context);
    call.paramSlots = slots;
    *out = Fill(call.params, buffer, slots);
  }
  static void OnChunkHeaders(void*, int kind, uint32_t, uint32_t, char* buffer, unsigned int slots,
                             unsigned int* out, void* context) {
    Call& call = Of(context);
    // A chunk kind with no entries set gets zero entries written.
    auto found = call.chunkHeaders.find(kind);
    *out = found == call.chunkHeaders.end() ? 0 : Fill(found->second, buffer, slots);
  }
  static void OnTimeout(void*, int* out, void* context) { *out = Of(context).timeout; }
  static void OnServerType(void*, int* out, void* context) { *out = Of(context).serverType; }
  static int OnChunkRetry(void*, int kind, uint32_t id, int code, uint32_t word, void* context) {
    Call& call = Of(context);
    {
      std::lock_guard<std::mutex> lock(call.mutex);
      call.retryAsks.emplace_back(kind, id, code, word);
    }
    // Without a chunkRetry hook the answer is 0, meaning no retry; every question is recorded
    // either way.
    return call.chunkRetry ? call.chunkRetry(kind, id, code, word) : 0;
  }

  void* handle_ = nullptr;
};

}  // namespace qova_test
