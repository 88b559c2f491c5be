/*
 * Implements the long-poll entry record and a registry of entries keyed by Key and guarded by
 * mutex_. SetLPEntry starts a worker through StartPolling before storing the entry. RemoveLPEntry
 * erases the entry before StopPolling joins the worker. Lookups return copies, so neither callers
 * nor workers keep references into entries_. Every registry method catches exceptions and reports
 * failure as false or an empty entry.
 */
#include "qova/QOVARemotePollInf.h"

namespace TavroQOVA {

QOVALPEntry::QOVALPEntry()
    : Callback(nullptr),
      Owner(nullptr),
      UserData(nullptr),
      ForcePosixPaths(false),
      ForceCheckJournalCount(0),
      JournalReadRequested(0),
      SleepTime(0) {}

QOVALPEntry::QOVALPEntry(const QOVAAuthHandle& authHandle, const std::string& key,
                         QOVALongPollCallback callback, void* userData)
    : QOVALPEntry() {
  Key = key;
  AuthHandle = authHandle;
  Callback = callback;
  UserData = userData;
}

QOVALPEntry::QOVALPEntry(const QOVALPEntry& other) = default;
QOVALPEntry& QOVALPEntry::operator=(const QOVALPEntry& other) = default;
QOVALPEntry::~QOVALPEntry() = default;

// The default-constructed entry that FindLPEntry returns on a miss has an empty key, so it is
// invalid; this is how callers tell "not found".
bool QOVALPEntry::IsValid() const { return !Key.empty() && !AuthHandle.AuthKey().empty(); }

QOVARemotePollInf::QOVARemotePollInf() = default;
QOVARemotePollInf::~QOVARemotePollInf() = default;

bool QOVARemotePollInf::SetLPEntry(QOVALPEntry& entry) {
  try {
    if (!entry.IsValid()) return false;
    // Runs before the lock because StartPolling calls FindLPEntry, which takes the same
    // non-recursive mutex_. StartPolling sets entry.Thread, so the stored copy carries its worker.
    if (!StartPolling(entry)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[entry.Key] = entry;
    return true;
  } catch (...) {
    return false;
  }
}

bool QOVARemotePollInf::UpdateLPEntry(QOVALPEntry& entry) {
  try {
    if (!entry.IsValid()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // Stores the entry without starting a worker; a later StartPolling for this key gives it one.
    entries_[entry.Key] = entry;
    return true;
  } catch (...) {
    return false;
  }
}

bool QOVARemotePollInf::UpdateLPSleepTime(const std::string& key, std::int32_t seconds) {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end() || !found->second.IsValid()) return false;
    // A worker sleeping an application-set pause re-reads this through FindLPEntry after each
    // step, so setting 0 ends that pause early.
    found->second.SleepTime = seconds;
    return true;
  } catch (...) {
    return false;
  }
}

bool QOVARemotePollInf::RemoveLPEntry(QOVALPEntry& entry) {
  try {
    if (!entry.IsValid()) return false;
    QOVALPEntry erased;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = entries_.find(entry.Key);
      if (found != entries_.end()) {
        erased = found->second;
        entries_.erase(found);
      }
    }
    // Stopping joins the worker, which may itself be waiting for mutex_.
    if (!erased.IsValid()) return false;
    return StopPolling(erased);
  } catch (...) {
    // Typically a worker removing its own entry from its callback: the join
    // refuses, but the entry is gone and the interruption has been requested.
    return false;
  }
}

bool QOVARemotePollInf::RemoveLPEntry(QOVAAuthHandle& authHandle, const std::string key) {
  try {
    // Only the key and auth handle matter here; removal looks up the stored entry by key and stops
    // that entry's Thread.
    QOVALPEntry entry(authHandle, key, nullptr, nullptr);
    return RemoveLPEntry(entry);
  } catch (...) {
    return false;
  }
}

QOVALPEntry QOVARemotePollInf::FindLPEntry(const std::string key) {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(key);
    if (found != entries_.end()) return found->second;
  } catch (...) {
  }
  return QOVALPEntry();
}

bool QOVARemotePollInf::HasLPEntry(const std::string key) {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.find(key) != entries_.end();
  } catch (...) {
    return false;
  }
}

std::string QOVARemotePollInf::GetExtendedErrInfo() { return "No extended error info available"; }

}  // namespace TavroQOVA
