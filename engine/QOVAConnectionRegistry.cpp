#include "engine/QOVAConnectionRegistry.h"

#include <atomic>

#include "qova/QOVASyncAPI.h"

namespace TavroQOVA {
namespace {

struct SyncAPIDeleter {
  // Reads the flag at release time, not at wrap time: whatever the last
  // owner of the object decided is what counts.
  void operator()(QOVASyncAPI* api) const {
    if (api && !api->StaticInstance()) delete api;
  }
};

// Constant-initialised, so it is usable before and after every static
// constructor and destructor.
std::atomic<bool> g_initialized{false};

std::string LastComponent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

boost::shared_ptr<QOVASyncAPI> WrapSyncAPI(QOVASyncAPI* api, bool engineOwned) {
  if (!api) return boost::shared_ptr<QOVASyncAPI>();
  api->StaticInstance(!engineOwned);
  return boost::shared_ptr<QOVASyncAPI>(api, SyncAPIDeleter());
}

QOVAConnectionRegistry& QOVAConnectionRegistry::Instance() {
  static QOVAConnectionRegistry registry;
  return registry;
}

bool QOVAConnectionRegistry::Find(const std::string& id, QOVAConnectionRecord& record) {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = records_.find(id);
    if (found == records_.end()) return false;
    record = found->second;
    return true;
  } catch (...) {
    return false;
  }
}

void QOVAConnectionRegistry::Set(const std::string& id, const QOVAConnectionRecord& record) {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    records_[id] = record;
  } catch (...) {
  }
}

void QOVAConnectionRegistry::Erase(const std::string& id) {
  // The erased record may hold the last reference to an engine-owned client;
  // destroy it after the mutex is released, so a client's destructor can
  // never run under it.
  QOVAConnectionRecord erased;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = records_.find(id);
    if (found == records_.end()) return;
    erased = found->second;
    records_.erase(found);
  } catch (...) {
  }
}

QOVAConnectionRecord QOVAConnectionRegistry::Take(const std::string& id) {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = records_.find(id);
    if (found == records_.end()) return QOVAConnectionRecord();
    QOVAConnectionRecord taken = found->second;
    records_.erase(found);
    return taken;
  } catch (...) {
    return QOVAConnectionRecord();
  }
}

bool QOVAConnectionRegistry::FindCached(const std::string& rootName, const QOVAAuthHandle& auth,
                                        QOVAConnectionRecord& record) {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : records_) {
      const QOVAConnectionRecord& candidate = entry.second;
      if (LastComponent(candidate.ServerRoot) == rootName &&
          candidate.Auth.AuthKey() == auth.AuthKey()) {
        record = candidate;
        return true;
      }
    }
    return false;
  } catch (...) {
    return false;
  }
}

std::recursive_mutex& QOVAEngineLock() {
  static std::recursive_mutex lock;
  return lock;
}

bool QOVAEngineInitialized() { return g_initialized.load(std::memory_order_acquire); }

void QOVAEngineInitialized(bool initialized) {
  g_initialized.store(initialized, std::memory_order_release);
}

}  // namespace TavroQOVA
