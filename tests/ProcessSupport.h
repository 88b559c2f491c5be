#pragma once
// Test support for child processes the tests start (servers): stopping one
// with a grace period. Stateless; callable from any thread for a child that
// no other thread waits for.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace qova_test {

// SIGTERM to `pid`, then SIGKILL once `grace` has passed, and reaps it.
// Returns the status as waitpid gives it (-1 when it could not be reaped).
inline int StopChild(pid_t pid, std::chrono::seconds grace) {
  ::kill(pid, SIGTERM);
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

}  // namespace qova_test
