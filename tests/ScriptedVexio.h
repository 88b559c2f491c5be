/*
 * Stands in for the transfer engine. The kit registers its callbacks through the register
 * overrides, which only store the function pointers. Each download, upload or send call becomes a
 * Transfer record with a fresh id that is logged and handed to the test's script. The script calls
 * the driving helpers, which invoke the stored callbacks with handleValue and the transfer's
 * context, as the engine would. One mutex guards the started and cancelled lists, the per-id
 * cancel and end maps and the thread list; cancel() wakes any script blocked in AwaitCancel, and
 * the end map limits each transfer to one final callback.
 */
#pragma once
// A scripted IVexio for kit and network tests: no network. Every started
// transfer runs the test's script on a thread of its own (like vexio's
// callbacks, off the starting thread) unless `runInline` asks for the script
// to run inside the start call. The script drives the registered callbacks
// through the helpers below. Destroying the handle joins every script thread.

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "transfer/IVexio.h"

namespace qova_test {

class ScriptedVexio : public movra::IVexio {
 public:
  // One record per start call, copied into started_ and into the script's thread. Fields a given
  // kind does not use keep their defaults, for example path for "send" and compress for
  // "download".
  struct Transfer {
    unsigned long id = 0;
    std::string kind;  // "send", "download" or "upload"
    vexio_http_verb verb = vexio_get;
    std::string url;
    std::string path;
    vexio_transfer_type type = vexio_transfer_default;
    vexio_priority priority = vexio_priority_2;
    int compress = 0;
    unsigned int sendFlags = 0;  // VEXIO_SEND_* of a plain request's start call
    void* context = nullptr;
  };
  typedef std::function<void(ScriptedVexio&, const Transfer&)> Script;
  typedef std::vector<std::pair<std::string, std::string>> Entries;

  Script script;              // runs for every started transfer
  bool runInline = false;     // run the script inside the start call
  bool refuseStarts = false;  // start calls return 0 and run nothing
  // This value is returned by create() and passed as the handle to every callback, so the kit can
  // tell it apart from a foreign handle.
  void* handleValue = reinterpret_cast<void*>(0x5000);

  ~ScriptedVexio() override {
    // Scripts may start further transfers while being joined; JoinAll loops until none are left.
    JoinAll();
    for (auto& thread : threads_) thread.detach();  // only the thread running this
  }
  // Waits for every script to end; call it before dropping the engine so the
  // engine's last owner is the test, not a script thread.
  void WaitScripts() { JoinAll(); }

  // ---- what the kit did -------------------------------------------------
  std::vector<Transfer> Started() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock, so the test can inspect it while scripts keep running.
    return started_;
  }
  std::vector<unsigned long> CancelCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancels_;
  }
  vexio_create_record CreateRecord() const { return record_; }
  bool AnyCallbackRegistered() const {
    return error_ || completion_ || cancellation_ || read_ || write_ || progress_ ||
           responseHeader_ || addHeader_ || addParameters_ || addChunkHeader_ || setTimeout_ ||
           setServerType_ || sslPolicy_ || chunkRetry_ || logging_;
  }
  vexio_logging_callback LoggingCallback() const { return logging_; }
  void* LoggingContext() const { return loggingContext_; }
  bool Destroyed() const { return destroyed_; }

  // ---- driving callbacks from a script ------------------------------------
  void Complete(const Transfer& t, int status) {
    // The lambdas capture by reference, which works because End calls them before returning.
    End(t, [&] {
      if (completion_) completion_(handleValue, status, t.context);
    });
  }
  void Fail(const Transfer& t, int code, const char* textA, const char* textB) {
    End(t, [&] {
      if (error_) error_(handleValue, code, textA, textB, t.context);
    });
  }
  void Cancelled(const Transfer& t) {
    End(t, [&] {
      if (cancellation_) cancellation_(handleValue, t.context);
    });
  }
  void Headers(const Transfer& t, const Entries& pairs) {
    std::vector<vexio_header_pair> raw;
    for (const auto& p : pairs) raw.push_back({p.first.c_str(), p.second.c_str()});
    // The header pairs point into `pairs`' strings and stay valid only for this call.
    responseHeader_(handleValue, raw.data(), static_cast<unsigned>(raw.size()), t.context);
  }
  void Body(const Transfer& t, uint64_t offset, const std::string& bytes) {
    // The first read callback argument is passed as 0 on every call.
    read_(handleValue, 0, offset, bytes.data(), bytes.size(), t.context);
  }
  void Progress(const Transfer& t, uint64_t done, uint64_t total) {
    progress_(handleValue, done, total, t.context);
  }
  Entries RequestHeaders(const Transfer& t, unsigned slots = 64) {
    // Each collector passes a buffer of `slots` fixed-size slots and reads back how many the kit
    // filled.
    return Collect(slots, [&](char* b, unsigned s, unsigned* n) {
      addHeader_(handleValue, b, s, n, t.context);
    });
  }
  Entries Parameters(const Transfer& t, unsigned slots = 128) {
    return Collect(slots, [&](char* b, unsigned s, unsigned* n) {
      addParameters_(handleValue, b, s, n, t.context);
    });
  }
  Entries ChunkHeaders(const Transfer& t, int kind, unsigned slots = 64) {
    return Collect(slots, [&](char* b, unsigned s, unsigned* n) {
      // The chunk header call passes 0 and 1 for the arguments after `kind` on every call.
      addChunkHeader_(handleValue, kind, 0, 1, b, s, n, t.context);
    });
  }
  // The whole request body through the write callback, `step` bytes at a time.
  std::string RequestBody(const Transfer& t, uint64_t step = 7) {
    uint64_t length = 0;
    // The first call, with mode 0 and no buffer, asks the kit for the total body length. Mode 1
    // calls then pull data until one returns 0 bytes.
    write_(handleValue, 0, nullptr, 0, &length, t.context);
    std::string body;
    std::vector<char> buffer(step);
    for (;;) {
      uint64_t got = 0;
      write_(handleValue, 1, buffer.data(), step, &got, t.context);
      if (got == 0) break;
      body.append(buffer.data(), got);
    }
    // If the pulled bytes differ from the announced length, the test gets the text "length
    // mismatch" instead of the body. For example, an announced 10 with 14 bytes pulled fails any
    // comparison with the real body.
    return length == body.size() ? body : "length mismatch";
  }
  int Timeout(const Transfer& t) {
    // -1 is returned unchanged when the kit's callback leaves the value alone.
    int value = -1;
    setTimeout_(handleValue, &value, t.context);
    return value;
  }
  int ServerType(const Transfer& t) {
    int value = -1;
    setServerType_(handleValue, &value, t.context);
    return value;
  }
  int SslPolicy(const Transfer& t) {
    int value = -1;
    sslPolicy_(handleValue, 0, &value, t.context);
    return value;
  }
  bool ChunkRetry(const Transfer& t, int kind, uint32_t chunk, int code) {
    return chunkRetry_(handleValue, kind, chunk, code, 0, t.context) != 0;
  }
  // Blocks the script until the kit cancels this transfer (then reports it).
  void AwaitCancel(const Transfer& t) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The cancel map is never cleared, so a cancel that arrived before the script got here still
    // satisfies the wait at once.
    cancelCond_.wait(lock, [&] { return cancelRequested_.count(t.id) != 0; });
    lock.unlock();
    // The lock is released first because Cancelled takes the same mutex inside End.
    Cancelled(t);
  }
  // Calls a callback with a foreign handle (must be ignored by the kit).
  void CompleteWithHandle(const Transfer& t, void* handle, int status) {
    // This goes around End, so it neither marks the transfer ended nor blocks a later real final
    // callback.
    completion_(handle, status, t.context);
  }

  // ---- IVexio ---------------------------------------------------------------
  void* create(const vexio_create_record* record) override {
    // The record is copied by value so tests can read it after the caller's record is gone.
    record_ = *record;
    return handleValue;
  }
  int destroy(void** handle) override {
    // Destroy waits for all scripts. When a script itself calls destroy, JoinAll skips its own
    // thread.
    JoinAll();
    destroyed_ = true;
    *handle = nullptr;
    return 0;
  }
  int clearCache(void*) override { return 0; }
  int registerLoggingCallback(vexio_logging_callback fn, void* context) override {
    logging_ = fn;
    loggingContext_ = context;
    return 0;
  }
  int setTargetDataRates(void*, uint64_t, uint64_t) override { return 0; }
  int setPrefProxyType(void*, int type) override {
    // The proxy type and the two registration flags are public fields that tests read back.
    proxyType = type;
    return 0;
  }
  int setPrefProxyAutoconfigurePacURL(void*, const char*) override { return 0; }
  int setPrefProxyManualConfig(void*, const char*, int) override { return 0; }
  int setPrefSecureProxy(void*, const char*, int) override { return 0; }
  int setPrefSecureProxyManualConfig(void*, const char*, int, const char*, const char*) override {
    return 0;
  }
  int registerErrorCallback(void*, vexio_error_callback fn) override {
    error_ = fn;
    return 0;
  }
  int registerCompletionCallback(void*, vexio_completion_callback fn) override {
    completion_ = fn;
    return 0;
  }
  int registerReadCallback(void*, vexio_read_callback fn) override {
    read_ = fn;
    return 0;
  }
  int registerProgressCallback(void*, vexio_progress_callback fn) override {
    progress_ = fn;
    return 0;
  }
  int registerMonitorCallback(void*, vexio_monitor_callback) override {
    monitorRegistered = true;
    return 0;
  }
  int registerWriteCallback(void*, vexio_write_callback fn) override {
    write_ = fn;
    return 0;
  }
  int registerAddHeaderCallback(void*, vexio_entries_callback fn) override {
    addHeader_ = fn;
    return 0;
  }
  int registerAddParametersCallback(void*, vexio_entries_callback fn) override {
    addParameters_ = fn;
    return 0;
  }
  int registerResponseHeaderCallback(void*, vexio_response_header_callback fn) override {
    responseHeader_ = fn;
    return 0;
  }
  int registerCancellationCallback(void*, vexio_cancellation_callback fn) override {
    cancellation_ = fn;
    return 0;
  }
  int registerSetTimeoutCallback(void*, vexio_int_out_callback fn) override {
    setTimeout_ = fn;
    return 0;
  }
  int registerAddChunkHeaderCallback(void*, vexio_chunk_header_callback fn) override {
    addChunkHeader_ = fn;
    return 0;
  }
  int registerSetServerTypeCallback(void*, vexio_int_out_callback fn) override {
    setServerType_ = fn;
    return 0;
  }
  int registerSSLCertificatePolicyCallback(void*, vexio_ssl_policy_callback fn) override {
    sslPolicy_ = fn;
    return 0;
  }
  int registerChunkErrorRetryCallback(void*, vexio_chunk_error_retry_callback fn) override {
    chunkRetry_ = fn;
    return 0;
  }
  int registerContentLengthCallback(void*, vexio_content_length_callback) override {
    contentLengthRegistered = true;
    return 0;
  }

  unsigned long download(void*, const char* url, const char* path, vexio_transfer_type type,
                         vexio_priority priority, void* context) override {
    Transfer t;
    t.kind = "download";
    t.url = url;
    t.path = path;
    t.type = type;
    t.priority = priority;
    t.context = context;
    return Start(t);
  }
  unsigned long upload(void*, vexio_http_verb verb, const char* url, const char* path,
                       vexio_transfer_type type, vexio_priority priority, void* context) override {
    Transfer t;
    t.kind = "upload";
    t.verb = verb;
    t.url = url;
    t.path = path;
    t.type = type;
    t.priority = priority;
    t.context = context;
    return Start(t);
  }
  unsigned long sendRequest(void* handle, vexio_http_verb verb, const char* url,
                            vexio_priority priority, int compress, void* context) override {
    // A plain send is recorded with flags 0.
    return sendRequestWithFlags(handle, verb, url, priority, compress, 0, context);
  }
  // The flags are recorded only: scripts run as they always do.
  unsigned long sendRequestWithFlags(void*, vexio_http_verb verb, const char* url,
                                     vexio_priority priority, int compress, unsigned int flags,
                                     void* context) override {
    Transfer t;
    t.kind = "send";
    t.verb = verb;
    t.url = url;
    t.priority = priority;
    t.compress = compress;
    t.sendFlags = flags;
    t.context = context;
    return Start(t);
  }
  int cancel(void*, unsigned long id) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancels_.push_back(id);
      // Any id is recorded, including ones that were never started or have already ended.
      cancelRequested_[id] = true;
    }
    cancelCond_.notify_all();
    return 0;
  }

  int proxyType = -1;
  bool monitorRegistered = false;
  bool contentLengthRegistered = false;

 private:
  unsigned long Start(Transfer t) {
    // A refused start returns 0, records nothing and runs no script. Real ids start at 1, so 0 is
    // never a valid id.
    if (refuseStarts) return 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The ids come from ++nextId_ under the lock, so the first transfer gets 1 and concurrent
      // starts never share an id.
      t.id = ++nextId_;
      started_.push_back(t);
    }
    if (runInline) {
      // Inline scripts run on the kit's calling thread before the start call returns its id.
      if (script) script(*this, t);
    } else {
      // The thread is added under the mutex so a concurrent JoinAll swap either sees it or finds
      // it on its next pass.
      std::lock_guard<std::mutex> lock(mutex_);
      // The Transfer is captured by value, so the script's copy outlives this call's argument.
      threads_.emplace_back([this, t] {
        if (script) script(*this, t);
      });
    }
    return t.id;
  }
  template <class Call>
  void End(const Transfer& t, Call call) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Once a transfer is marked ended, later Complete, Fail or Cancelled calls for the same id
      // do nothing.
      if (ended_.count(t.id)) return;  // exactly one final callback
      ended_[t.id] = true;
    }
    call();
  }
  template <class Call>
  Entries Collect(unsigned slots, Call call) {
    // Prefilling with 'x' keeps a slot the kit did not write from reading as an empty string.
    std::vector<char> buffer(static_cast<size_t>(slots) * VEXIO_ENTRY_SLOT_SIZE, 'x');
    unsigned count = 0;
    call(buffer.data(), slots, &count);
    Entries entries;
    for (unsigned i = 0; i < count; ++i) {
      const char* slot = buffer.data() + static_cast<size_t>(i) * VEXIO_ENTRY_SLOT_SIZE;
      // Each slot holds the name at its start and the value at offset VEXIO_ENTRY_NAME_SIZE. Each
      // becomes one string, read up to its terminating zero.
      entries.emplace_back(slot, slot + VEXIO_ENTRY_NAME_SIZE);
    }
    return entries;
  }
  void JoinAll() {
    for (;;) {
      std::vector<std::thread> threads;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The swap lets the threads be joined without holding the mutex, which the scripts need
        // for their own calls.
        threads.swap(threads_);
      }
      std::vector<std::thread> own;  // a script that destroys the handle itself
      // A thread cannot join itself, so the calling script's thread is set aside.
      for (auto& thread : threads) {
        if (thread.get_id() != std::this_thread::get_id())
          thread.join();
        else
          own.push_back(std::move(thread));
      }
      std::lock_guard<std::mutex> lock(mutex_);
      // No new threads appeared while joining, so the work is done. Otherwise the loop runs again
      // for the newly started scripts.
      if (threads_.empty()) {
        for (auto& thread : own) threads_.push_back(std::move(thread));  // the destructor joins it
        return;
      }
      for (auto& thread : own) threads_.push_back(std::move(thread));
    }
  }

  std::mutex mutex_;
  std::condition_variable cancelCond_;
  std::vector<Transfer> started_;
  std::vector<unsigned long> cancels_;
  std::map<unsigned long, bool> cancelRequested_;
  // One entry per transfer that has had its final callback.
  std::map<unsigned long, bool> ended_;
  std::vector<std::thread> threads_;
  unsigned long nextId_ = 0;
  vexio_create_record record_{};
  // The flag is atomic because destroy() may run on a script thread while the test reads
  // Destroyed().
  std::atomic<bool> destroyed_{false};

  vexio_logging_callback logging_ = nullptr;
  void* loggingContext_ = nullptr;
  vexio_error_callback error_ = nullptr;
  vexio_completion_callback completion_ = nullptr;
  vexio_cancellation_callback cancellation_ = nullptr;
  vexio_read_callback read_ = nullptr;
  vexio_write_callback write_ = nullptr;
  vexio_progress_callback progress_ = nullptr;
  vexio_response_header_callback responseHeader_ = nullptr;
  vexio_entries_callback addHeader_ = nullptr;
  vexio_entries_callback addParameters_ = nullptr;
  vexio_chunk_header_callback addChunkHeader_ = nullptr;
  vexio_int_out_callback setTimeout_ = nullptr;
  vexio_int_out_callback setServerType_ = nullptr;
  vexio_ssl_policy_callback sslPolicy_ = nullptr;
  vexio_chunk_error_retry_callback chunkRetry_ = nullptr;
};

}  // namespace qova_test
