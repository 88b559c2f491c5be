#pragma once
// SIGINT and SIGTERM for the whole program. Start() blocks both signals in
// the calling thread (call it before any other thread exists, so every later
// thread inherits the mask) and starts one thread that takes them with
// sigwait; nothing runs in signal-handler context.
//
// Two modes. Until a command asks for cooperative stopping the first signal
// restores the terminal (see SetTerminalRestore) and ends the process at
// once: nothing is half-written then. In cooperative mode the signal is
// recorded, the requests of the attached connection are cancelled
// (KillOutstandingRequests) and waiters are woken; the command cleans up and
// exits itself.
//
// Thread safety: every member may be called from any thread; mutex_ guards
// handle_, restore_ and wakeups_, signal_ is atomic.

#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <qova/QOVAHandle.h>

namespace qovacli {

class SignalWatcher {
 public:
  static SignalWatcher& Instance();

  void Start();

  // Cooperative mode from now on.
  void Cooperate();
  // The connection whose requests a signal cancels; a copy is kept.
  void Attach(const TavroQOVA::QOVAHandle& handle);
  void Detach();

  // A terminal state put back before an immediate exit (the password prompt
  // turns echo off).
  void SetTerminalRestore(int fd, const termios& state);
  void ClearTerminalRestore();

  // SIGINT or SIGTERM once one arrived, else 0.
  int Signal() const { return signal_.load(); }
  bool Interrupted() const { return signal_.load() != 0; }
  // The exit status that reports the signal (130 for SIGINT, 143 for
  // SIGTERM); 0 before one arrived.
  int ExitCode() const { return signal_.load() ? 128 + signal_.load() : 0; }

  // Waits until a signal arrives, Wake() is called, or `timeout` passes.
  // True when a signal or wake-up is pending.
  bool WaitFor(std::chrono::milliseconds timeout);
  void Wake();

 private:
  SignalWatcher() = default;
  void Run();

  std::atomic<int> signal_{0};
  std::atomic<bool> cooperative_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hasHandle_ = false;
  TavroQOVA::QOVAHandle handle_;
  bool hasRestore_ = false;
  int restoreFd_ = -1;
  termios restore_{};
  unsigned wakeups_ = 0;
  std::thread thread_;
};

}  // namespace qovacli
