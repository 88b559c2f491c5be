#pragma once
// The process-wide table of sign-in sessions, keyed by QOVAAuthHandle's
// AuthKey.
//
// Thread safety: every operation may be called from any thread. One mutex
// guards the map and is held only inside Lookup, Store and Remove, which copy
// whole entries; no other lock is taken while it is held, so it may be taken
// under any of the library's locks. Callers change a copy and Store it back:
// of two concurrent changes to one session the later Store wins.

#include <mutex>

#include <map>
#include <string>

#include "auth/QOVAConnectionInfo.h"

namespace TavroQOVA {

class QOVASessionRegistry {
 public:
  // Created on first use (thread-safe), destroyed at process exit.
  static QOVASessionRegistry& Instance();

  QOVASessionRegistry() = default;
  QOVASessionRegistry(const QOVASessionRegistry&) = delete;
  QOVASessionRegistry& operator=(const QOVASessionRegistry&) = delete;

  // Copies the entry into `info`; false (and `info` untouched) when absent.
  [[nodiscard]] bool Lookup(const std::string& key, QOVAAuthInfo& info) const;
  // Replaces the entry's handle and connection information, or adds it.
  void Store(const std::string& key, const QOVAAuthInfo& info);
  // Erases the entry if present.
  void Remove(const std::string& key);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, QOVAAuthInfo> sessions_;  // guarded by mutex_
};

}  // namespace TavroQOVA
