#pragma once
// Test support: runs the `qova` binary as a child process with its own
// environment, stdin from /dev/null, stdout and stderr captured.
//
//   CliRun run = RunCli({"--user", "alice", "ls"}, env, 30s);
//   CliChild child({"watch"}, env);   // in the background
//   child.WaitForStderr("watching", 20s); child.Signal(SIGTERM); child.Wait(10s);
//   RunCliOnTerminal({"erase"}, env, "[y/N]", "y");   // answers a question
//
// Every wait is bounded: a child still running at its deadline is killed
// (SIGKILL) and reported with exit code -1. One thread drives a CliChild.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef QOVA_CLI_PATH
#error "QOVA_CLI_PATH must name the qova binary"
#endif

namespace qova_cli_test {

using Env = std::map<std::string, std::string>;

struct CliRun {
  int exitCode = -1;  // -1: killed at the deadline or by a signal
  int termSignal = 0;
  std::string out;
  std::string err;
};

// The tool's argument and environment vectors for execve, built before a fork
// so that the child only calls async-signal-safe functions.
struct ExecArgs {
  ExecArgs(const std::vector<std::string>& args, const Env& env) : strings{QOVA_CLI_PATH} {
    strings.insert(strings.end(), args.begin(), args.end());
    const size_t argCount = strings.size();
    for (const auto& [key, value] : env) strings.push_back(key + "=" + value);
    for (size_t i = 0; i < strings.size(); ++i)
      (i < argCount ? argv : envp).push_back(&strings[i][0]);
    argv.push_back(nullptr);
    envp.push_back(nullptr);
  }
  std::vector<std::string> strings;
  std::vector<char*> argv, envp;
};

class CliChild {
 public:
  CliChild(const std::vector<std::string>& args, const Env& env) {
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    ExecArgs exec(args, env);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int devNull = ::open("/dev/null", O_RDONLY);
      ::dup2(devNull, 0);
      ::dup2(outPipe[1], 1);
      ::dup2(errPipe[1], 2);
      ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
      ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
  }

  ~CliChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
  }

  CliChild(const CliChild&) = delete;
  CliChild& operator=(const CliChild&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  const std::string& Out() const { return run_.out; }
  const std::string& Err() const { return run_.err; }

  // Reads output until `needle` appears on stdout (or stderr); false at the
  // deadline or when the child closed its output first.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout,
                     bool onStderr = false) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string& text = onStderr ? run_.err : run_.out;
    while (text.find(needle) == std::string::npos) {
      if (!Pump(deadline)) return text.find(needle) != std::string::npos;
    }
    return true;
  }
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
    return WaitForOutput(needle, timeout, true);
  }

  // Reads what the child writes for up to `timeout`; false once it closed
  // its output (it ended).
  bool Drain(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Pump(deadline)) {
    }
    return outFd_ >= 0 || errFd_ >= 0;
  }

  // Waits for the end (SIGKILL at the deadline) and returns the result.
  CliRun Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Pump(deadline)) {
    }
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        run_.exitCode = -1;
        run_.termSignal = SIGKILL;
        return run_;
      }
      ::usleep(5000);
    }
    pid_ = -1;
    if (WIFEXITED(status)) run_.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run_.termSignal = WTERMSIG(status);
    return run_;
  }

  // SIGKILL now, reaped.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  // Reads what is available until the deadline; false once both pipes are
  // closed or the deadline passed.
  bool Pump(std::chrono::steady_clock::time_point deadline) {
    if (outFd_ < 0 && errFd_ < 0) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    const int wait = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
    if (::poll(fds, 2, std::min(wait, 200)) < 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        (i == 0 ? run_.out : run_.err).append(buffer, static_cast<size_t>(got));
      } else {
        ::close(fds[i].fd);
        (i == 0 ? outFd_ : errFd_) = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  CliRun run_;
};

// Runs `qova` on a pseudo-terminal (stdin, stdout and stderr), answers
// `answer` (a line) once `prompt` appears, and returns what the terminal
// showed (in `out`) and the exit code. Killed at the deadline.
inline CliRun RunCliOnTerminal(const std::vector<std::string>& args, const Env& env,
                               const std::string& prompt, const std::string& answer,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  ExecArgs exec(args, env);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
    ::_exit(127);
  }
  CliRun run;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool answered = false;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fd{master, POLLIN, 0};
    if (::poll(&fd, 1, 200) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got <= 0) break;  // EIO once the child has closed the terminal
    run.out.append(buffer, static_cast<size_t>(got));
    if (!answered && run.out.find(prompt) != std::string::npos) {
      const std::string line = answer + "\n";
      if (::write(master, line.data(), line.size()) < 0) break;
      answered = true;
    }
  }
  int status = 0;
  if (std::chrono::steady_clock::now() >= deadline) ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  ::close(master);
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.termSignal = WTERMSIG(status);
  return run;
}

inline CliRun RunCli(const std::vector<std::string>& args, const Env& env,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  CliChild child(args, env);
  return child.Wait(timeout);
}

}  // namespace qova_cli_test
