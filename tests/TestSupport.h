#pragma once
// Small helpers shared by several test programs.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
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
