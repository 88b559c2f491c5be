/*
 * Keeps every live handle in a process-wide map keyed by its address. Each handle admits transfers
 * up to its active limit and queues the rest by priority, then arrival. When a transfer ends, the
 * freed slot is handed to the head of the queue. Close refuses new transfers, cancels the existing
 * ones and waits on `idle_` until they have ended. The setters store settings under the handle's
 * mutex, and ApplySettings copies them into each new leg.
 */
#include "vexio/VexioHandle.h"

#include <algorithm>
#include <unordered_map>

#include "vexio/VexioDriver.h"
#include "vexio/VexioLog.h"
#include "vexio/VexioTransfer.h"
#include "vexio/VexioTrust.h"

namespace vexio {

namespace {

// Defaults for fields the create record leaves zero: 8 active transfers, 60 seconds, and parts of
// 10 << 20 = 10485760 bytes.
constexpr uint32_t kDefaultActiveLimit = 8;
constexpr uint32_t kDefaultTimeout = 60;
constexpr uint64_t kDefaultPartSize = 10u << 20;

std::mutex gRegistryMutex;  // guards gRegistry
std::unordered_map<void*, std::shared_ptr<VexioHandle>>& Registry() {
  // Allocated and never freed, so lookups still work while static objects are destroyed at exit.
  static auto* registry = new std::unordered_map<void*, std::shared_ptr<VexioHandle>>;
  return *registry;
}

// Join(5, 1) gives 4294967296 + 5 = 4294967301.
uint64_t Join(uint32_t low, uint32_t high) { return (static_cast<uint64_t>(high) << 32) | low; }

}  // namespace

VexioHandle::VexioHandle(const vexio_create_record& record)
    : activeLimit(record.activeTransferLimit ? record.activeTransferLimit : kDefaultActiveLimit),
      progressPeriodMs(record.progressPeriod),
      defaultTimeout(record.timeout ? record.timeout : kDefaultTimeout),
      partSize(Join(record.suggestedMinChunkSizeLow, record.suggestedMinChunkSizeHigh)
                   ? Join(record.suggestedMinChunkSizeLow, record.suggestedMinChunkSizeHigh)
                   : kDefaultPartSize),
      trust(VexioTrust::ForNewHandle()) {}

VexioHandle::~VexioHandle() = default;

std::shared_ptr<VexioHandle> VexioHandle::Create(const vexio_create_record& record) {
  VexioDriver::Instance();  // the first handle starts the driver
  std::shared_ptr<VexioHandle> handle(new VexioHandle(record));
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  Registry().emplace(handle->Key(), handle);
  return handle;
}

std::shared_ptr<VexioHandle> VexioHandle::Find(void* key) {
  if (!key) return nullptr;
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  auto found = Registry().find(key);
  return found == Registry().end() ? nullptr : found->second;
}

std::shared_ptr<VexioHandle> VexioHandle::Unregister(void* key) {
  if (!key) return nullptr;
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  auto found = Registry().find(key);
  if (found == Registry().end()) return nullptr;
  // Moving the reference out and erasing the entry means the registry no longer keeps the handle
  // alive; the caller's copy does.
  std::shared_ptr<VexioHandle> handle = std::move(found->second);
  Registry().erase(found);
  return handle;
}

// Lower priority values run first; equal ones in the order they came.
bool VexioHandle::Before(const std::shared_ptr<VexioTransfer>& a,
                         const std::shared_ptr<VexioTransfer>& b) {
  return a->Priority() != b->Priority() ? a->Priority() < b->Priority() : a->Id() < b->Id();
}

unsigned long VexioHandle::Admit(const std::shared_ptr<VexioTransfer>& transfer) {
  bool run = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A closing handle stores nothing and returns 0.
    if (closing_) return 0;
    transfers_.emplace(transfer->Id(), transfer);
    if (active_ < activeLimit) {
      ++active_;
      // `begun_` is set under the lock so that Ended knows this transfer holds an active slot.
      // Begin runs after the lock is released, because the handle's mutex is never held while
      // calling out.
      transfer->begun_ = run = true;
    } else {
      // upper_bound places the transfer after every queued one that does not sort after it. With
      // priorities [1, 3, 5], a new priority-3 transfer lands between the 3 and the 5.
      queue_.insert(std::upper_bound(queue_.begin(), queue_.end(), transfer, &VexioHandle::Before),
                    transfer);
    }
  }
  if (run) transfer->Begin(true);
  return transfer->Id();
}

void VexioHandle::Ended(const std::shared_ptr<VexioTransfer>& transfer) {
  std::shared_ptr<VexioTransfer> next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    transfers_.erase(transfer->Id());
    // A begun transfer passes its slot straight to the head of the queue, so `active_` never
    // exceeds `activeLimit`. A transfer that never began only has to leave the queue.
    if (transfer->begun_) {
      --active_;
      if (!queue_.empty() && !closing_) {
        next = queue_.front();
        queue_.erase(queue_.begin());
        ++active_;
        next->begun_ = true;
      }
    } else {
      queue_.erase(std::remove(queue_.begin(), queue_.end(), transfer), queue_.end());
    }
  }
  // Wakes Close, which waits for `transfers_` to shrink.
  idle_.notify_all();
  if (next) next->Begin(false);
}

int VexioHandle::Cancel(unsigned long id) {
  std::shared_ptr<VexioTransfer> transfer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = transfers_.find(id);
    if (found == transfers_.end()) return -1;
    transfer = found->second;
  }
  transfer->Cancel();
  return 0;
}

void VexioHandle::Close() {
  std::vector<std::shared_ptr<VexioTransfer>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Setting `closing_` first stops Admit from taking new transfers and stops Ended from starting
    // queued ones during the wait.
    closing_ = true;
    for (auto& entry : transfers_) all.push_back(entry.second);
  }
  for (auto& transfer : all) transfer->Cancel();
  all.clear();
  // A transfer of this handle whose callback runs on this very thread cannot
  // end before we return; it is the one we do not wait for.
  const bool insideOwnCallback = VexioTransfer::CurrentHandle() == this;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns once every transfer has called Ended, except the caller's own when Close runs inside
    // one of its callbacks.
    idle_.wait(lock, [&] { return transfers_.size() <= (insideOwnCallback ? 1u : 0u); });
  }
  closed_.store(true);
  if (VexioLog::Enabled()) VexioLog::Write(4, "handle closed");
}

void VexioHandle::SetRates(uint64_t up, uint64_t down) {
  std::lock_guard<std::mutex> lock(mutex_);
  upRate_ = up;
  downRate_ = down;
}

void VexioHandle::SetProxyType(int type) {
  std::lock_guard<std::mutex> lock(mutex_);
  proxy_.type = type;
}

void VexioHandle::SetPacUrl(const char* url) {
  std::lock_guard<std::mutex> lock(mutex_);
  pacUrl_ = url ? url : "";
}

void VexioHandle::SetProxy(const char* host, int port) {
  std::lock_guard<std::mutex> lock(mutex_);
  proxy_.host = host ? host : "";
  proxy_.port = port;
}

void VexioHandle::SetSecureProxy(const char* host, int port, const char* user,
                                 const char* password) {
  std::lock_guard<std::mutex> lock(mutex_);
  proxy_.secureHost = host ? host : "";
  proxy_.securePort = port;
  // A null user or password keeps the earlier value, whereas a null host becomes empty.
  if (user) proxy_.user = user;
  if (password) proxy_.password = password;
}

void VexioHandle::ApplySettings(VexioLegConfig& config) const {
  std::lock_guard<std::mutex> lock(mutex_);
  config.proxy = proxy_;
  config.upBytesPerSecond = upRate_;
  config.downBytesPerSecond = downRate_;
  config.trust = trust;
}

}  // namespace vexio
