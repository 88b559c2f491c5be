/*
 * Holds the process's one logging callback and passes messages to it; a relaxed flag lets Write
 * and Enabled skip the lock when no callback is set. SafeUrl strips the parts of a URL that may
 * carry credentials.
 */
#include "vexio/VexioLog.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace vexio {

namespace {

struct LogState {
  std::shared_mutex mutex;  // shared while calling out, exclusive to change
  vexio_logging_callback fn = nullptr;
  void* context = nullptr;
  std::atomic<bool> enabled{false};
};

LogState& State() {
  // Never deleted, so threads that log during static destruction still find it.
  static LogState* state = new LogState;  // outlives every thread that logs
  return *state;
}

}  // namespace

void VexioLog::Set(vexio_logging_callback fn, void* context) {
  LogState& state = State();
  std::unique_lock<std::shared_mutex> lock(state.mutex);
  state.fn = fn;
  // Clearing the callback drops its context too.
  state.context = fn ? context : nullptr;
  state.enabled.store(fn != nullptr);
}

bool VexioLog::Enabled() { return State().enabled.load(std::memory_order_relaxed); }

void VexioLog::Write(int level, const std::string& message) {
  LogState& state = State();
  // The flag may lag behind a concurrent Set, so the function is checked again under the lock.
  if (!state.enabled.load(std::memory_order_relaxed)) return;
  std::shared_lock<std::shared_mutex> lock(state.mutex);
  if (state.fn) state.fn(level, message.c_str(), state.context);
}

std::string VexioLog::SafeUrl(const std::string& url) {
  std::string out = url.substr(0, url.find_first_of("?#"));
  const std::string::size_type scheme = out.find("://");
  if (scheme != std::string::npos) {
    const std::string::size_type hostStart = scheme + 3;
    const std::string::size_type pathStart = out.find('/', hostStart);
    const std::string::size_type at =
        out.rfind('@', pathStart == std::string::npos ? out.size() : pathStart);
    // An '@' in the path, or one before "://", is left alone.
    if (at != std::string::npos && at >= hostStart) out.erase(hostStart, at + 1 - hostStart);
  }
  return out;
}

}  // namespace vexio
