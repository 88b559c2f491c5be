#include "auth/QOVASessionRegistry.h"

namespace TavroQOVA {

QOVASessionRegistry& QOVASessionRegistry::Instance() {
  static QOVASessionRegistry registry;
  return registry;
}

bool QOVASessionRegistry::Lookup(const std::string& key, QOVAAuthInfo& info) const {
  boost::mutex::scoped_lock guard(Mutex);
  const auto found = Sessions.find(key);
  if (found == Sessions.end()) return false;
  info = found->second;
  return true;
}

void QOVASessionRegistry::Store(const std::string& key, const QOVAAuthInfo& info) {
  boost::mutex::scoped_lock guard(Mutex);
  Sessions[key] = info;
}

void QOVASessionRegistry::Remove(const std::string& key) {
  boost::mutex::scoped_lock guard(Mutex);
  Sessions.erase(key);
}

}  // namespace TavroQOVA
