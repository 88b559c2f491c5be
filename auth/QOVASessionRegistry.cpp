/*
 * A single lazily created registry whose Lookup, Store and Remove each hold the one mutex while
 * they copy whole entries in or out, so callers never touch the map directly.
 */
#include "auth/QOVASessionRegistry.h"

namespace TavroQOVA {

QOVASessionRegistry& QOVASessionRegistry::Instance() {
  static QOVASessionRegistry registry;
  return registry;
}

bool QOVASessionRegistry::Lookup(const std::string& key, QOVAAuthInfo& info) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = sessions_.find(key);
  if (found == sessions_.end()) return false;
  // The copy is made while the lock is held, so the caller gets a consistent snapshot of the
  // entry.
  info = found->second;
  return true;
}

void QOVASessionRegistry::Store(const std::string& key, const QOVAAuthInfo& info) {
  std::lock_guard<std::mutex> guard(mutex_);
  sessions_[key] = info;
}

void QOVASessionRegistry::Remove(const std::string& key) {
  std::lock_guard<std::mutex> guard(mutex_);
  sessions_.erase(key);
}

}  // namespace TavroQOVA
