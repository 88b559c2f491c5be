#pragma once
// A vexio handle: the caller's callback registrations, per-handle settings
// (time-out, progress period, part size, data rates, proxy), its extra trust
// anchors, and the transfers it runs or queues.
//
// Handles live in a process-wide registry keyed by the pointer handed to the
// caller, so a call with an unknown or destroyed handle fails instead of
// touching freed memory. Transfers hold a shared reference to their handle.
//
// Thread safety: every member function may be called from any thread.
// Callback registrations are atomics, read at each call. `mutex_` guards the
// transfer map, the queue, the active count, the closing flag and the
// settings; it is never held while calling out, and the driver's command
// mutex is the only lock taken under it. Lock order: registry mutex, then a
// handle's mutex, then a transfer's mutex, then the driver's command mutex
// (never all at once on one path except in that order).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "vexio/VexioLeg.h"
#include "vexio/vexio.h"

namespace vexio {

class VexioTransfer;
class VexioTrust;

struct VexioCallbacks {
  std::atomic<vexio_error_callback> error{nullptr};
  std::atomic<vexio_completion_callback> completion{nullptr};
  std::atomic<vexio_cancellation_callback> cancellation{nullptr};
  std::atomic<vexio_read_callback> read{nullptr};
  std::atomic<vexio_write_callback> write{nullptr};
  std::atomic<vexio_progress_callback> progress{nullptr};
  std::atomic<vexio_monitor_callback> monitor{nullptr};
  std::atomic<vexio_response_header_callback> responseHeaders{nullptr};
  std::atomic<vexio_entries_callback> addHeaders{nullptr};
  std::atomic<vexio_entries_callback> addParameters{nullptr};
  std::atomic<vexio_chunk_header_callback> addChunkHeaders{nullptr};
  std::atomic<vexio_int_out_callback> setTimeout{nullptr};
  std::atomic<vexio_int_out_callback> setServerType{nullptr};
  std::atomic<vexio_ssl_policy_callback> sslPolicy{nullptr};
  std::atomic<vexio_chunk_error_retry_callback> chunkErrorRetry{nullptr};
  std::atomic<vexio_content_length_callback> contentLength{nullptr};
};

class VexioHandle {
 public:
  // Registers a new handle; never null.
  static std::shared_ptr<VexioHandle> Create(const vexio_create_record& record);
  // The live handle for a caller's pointer, or null.
  static std::shared_ptr<VexioHandle> Find(void* handle);
  // Takes the handle out of the registry (the caller then closes it).
  static std::shared_ptr<VexioHandle> Unregister(void* handle);

  ~VexioHandle();
  VexioHandle(const VexioHandle&) = delete;
  VexioHandle& operator=(const VexioHandle&) = delete;

  void* Key() { return this; }

  // Takes a new transfer: runs it now or queues it behind the active ones.
  // Its id, or 0 when the handle is closing.
  unsigned long Admit(const std::shared_ptr<VexioTransfer>& transfer);
  // A transfer delivered its final callback: forget it, start a queued one.
  void Ended(const std::shared_ptr<VexioTransfer>& transfer);
  // 0 when the id belongs to this handle.
  int Cancel(unsigned long id);
  // Cancels every transfer and waits until none of them can call back any
  // more. Called from a callback of one of this handle's own transfers, it
  // cannot wait for that one: it suppresses its further callbacks instead.
  void Close();
  // True once Close returned: no callback may reach the caller any more.
  bool Closed() const { return closed_.load(); }

  // Settings.
  void SetRates(uint64_t up, uint64_t down);
  void SetProxyType(int type);
  void SetPacUrl(const char* url);
  void SetProxy(const char* host, int port);
  void SetSecureProxy(const char* host, int port, const char* user, const char* password);
  // Copies the settings that a new leg applies.
  void ApplySettings(VexioLegConfig& config) const;

  VexioCallbacks callbacks;
  const uint32_t activeLimit;
  const uint32_t progressPeriodMs;
  const uint32_t defaultTimeout;  // seconds
  const uint64_t partSize;        // chunked uploads
  const std::shared_ptr<const VexioTrust> trust;

 private:
  explicit VexioHandle(const vexio_create_record& record);
  static bool Before(const std::shared_ptr<VexioTransfer>& a,
                     const std::shared_ptr<VexioTransfer>& b);

  mutable std::mutex mutex_;
  std::condition_variable idle_;                                       // transfers_ shrank
  std::map<unsigned long, std::shared_ptr<VexioTransfer>> transfers_;  // guarded by mutex_
  std::vector<std::shared_ptr<VexioTransfer>> queue_;                  // guarded by mutex_
  uint32_t active_ = 0;                                                // guarded by mutex_
  bool closing_ = false;                                               // guarded by mutex_
  VexioProxySettings proxy_;                                           // guarded by mutex_
  std::string pacUrl_;                                                 // guarded by mutex_
  uint64_t upRate_ = 0;                                                // guarded by mutex_
  uint64_t downRate_ = 0;                                              // guarded by mutex_
  std::atomic<bool> closed_{false};
};

}  // namespace vexio
