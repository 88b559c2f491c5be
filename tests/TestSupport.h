#pragma once
// Small helpers shared by several test programs.

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "mondrix/Trace.h"

namespace qova_test {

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
