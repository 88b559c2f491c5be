#pragma once
// Small helpers shared by several test programs.

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mondrix/Trace.h"

namespace qova_test {

// Polls `condition` every `step` until it holds or `limit` has passed, and
// returns whether it held at the end. For states a test can only observe by
// looking (a file's size, a peer's request count); where a condition variable
// exists, wait on that instead.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
               std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(step);
  }
  return true;
}

// Restores one environment variable when the test ends.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : name_(name) {
    const char* value = std::getenv(name);
    hadValue_ = value != nullptr;
    if (hadValue_) value_ = value;
  }
  ~ScopedEnv() {
    if (hadValue_)
      setenv(name_, value_.c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool hadValue_;
  std::string value_;
};

// A fresh folder under /tmp, removed with everything in it when the object
// goes away.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "_XXXXXX";
    if (!::mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A trace handler that keeps every line it receives; safe from any thread.
class RecordingHandler : public mondrix::debug::TraceHandler {
 public:
  void Trace(const unsigned char* line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(reinterpret_cast<const char*>(line));
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace qova_test
