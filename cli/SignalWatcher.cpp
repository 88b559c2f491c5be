/*
 * Turns SIGINT and SIGTERM into state that other threads can poll or wait on. Start blocks both
 * signals and runs Run on a detached thread that takes them with sigwait. Before Cooperate, Run
 * exits the process at once. After it, Run records the first signal, wakes WaitFor callers and
 * cancels the attached connection's requests. Attach, Detach and the terminal-restore setters hand
 * Run what it needs under mutex_.
 */
#include "SignalWatcher.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <qova/QOVAEng.h>

#include "Options.h"

namespace qovacli {

SignalWatcher& SignalWatcher::Instance() {
  // Never destroyed: the signal thread runs until the process ends.
  static SignalWatcher* watcher = new SignalWatcher();
  return *watcher;
}

void SignalWatcher::Start() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The mask applies to the calling thread only; threads created after this inherit it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A closed pipe (stdout into `head`) is an ordinary write error, not death.
  ::signal(SIGPIPE, SIG_IGN);
  thread_ = std::thread([this] { Run(); });
  thread_.detach();
}

void SignalWatcher::Run() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    int expected = 0;
    // Only the first signal is stored: compare_exchange keeps a later signal from overwriting it.
    const bool first = signal_.compare_exchange_strong(expected, sig);
    if (!cooperative_.load() || !first) {
      // A second signal ends a program that did not stop on the first.
      std::lock_guard<std::mutex> lock(mutex_);
      if (hasRestore_) tcsetattr(restoreFd_, TCSANOW, &restore_);
      // The status reports the first signal: SIGINT (2) followed by SIGTERM exits with 130.
      if (!first) sig = signal_.load();
      ::_exit(128 + sig);
    }
    TavroQOVA::QOVAHandle handle;
    bool cancel = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancel = hasHandle_;
      if (cancel) handle = handle_;
      ++wakeups_;
    }
    changed_.notify_all();
    // Cancels outside the lock and on a copy, so Attach and Detach never wait on the library call.
    if (cancel) TavroQOVA::QOVAEng::KillOutstandingRequests(handle);
  }
}

void SignalWatcher::Cooperate() { cooperative_.store(true); }

void SignalWatcher::Attach(const TavroQOVA::QOVAHandle& handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  handle_ = handle;
  hasHandle_ = true;
}

void SignalWatcher::Detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  hasHandle_ = false;
  handle_ = TavroQOVA::QOVAHandle();
}

void SignalWatcher::SetTerminalRestore(int fd, const termios& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  restoreFd_ = fd;
  restore_ = state;
  hasRestore_ = true;
}

void SignalWatcher::ClearTerminalRestore() {
  std::lock_guard<std::mutex> lock(mutex_);
  hasRestore_ = false;
}

bool SignalWatcher::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (changed_.wait_for(lock, timeout, [this] { return wakeups_ > 0; })) {
    // Consumes all pending wake-ups at once, so several Wake calls before one wait yield a single
    // true.
    wakeups_ = 0;
    return true;
  }
  return false;
}

void SignalWatcher::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++wakeups_;
  }
  changed_.notify_all();
}

}  // namespace qovacli
