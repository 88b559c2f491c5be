#pragma once
// Test support for programs that drive the engine: a temporary configuration
// folder per test program (XDG_CONFIG_HOME, set before QOVAInitialize so no
// thread reads the environment meanwhile; removed at the end), and the
// UTF-8/UTF-16 conversions the engine's wide paths call for.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "mondrix/Unicode.h"
#include "qova/QOVAEng.h"

namespace qovatest {

inline TavroQOVA::QOVAWString W(const std::string& utf8) {
  return mondrix::utility::UTF8to16(utf8);
}
inline std::string U(const TavroQOVA::QOVAWString& utf16) {
  return mondrix::utility::UTF16toUTF8String(utf16);
}

class ConfigFolderEnvironment : public ::testing::Environment {
 public:
  // `prefix` names the folder in the temporary directory.
  explicit ConfigFolderEnvironment(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix_ + "_XXXXXX")).string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);  // before any thread starts
    TavroQOVA::QOVAEng::QOVAInitialize();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::string prefix_;
  std::string dir_;
};

}  // namespace qovatest
