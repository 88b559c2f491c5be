#pragma once
// A development server per test suite and the environment in which the tests
// run `qova` against it: the server's URL and CA, alice's password, and
// private configuration and state folders.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CliRunner.h"
#include "DevServer.h"
#include "TestSupport.h"

namespace qova_cli_test {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string Md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    const unsigned char byte = digest[i];
    out += hex[byte >> 4];
    out += hex[byte & 15];
  }
  return out;
}

// JSON string escaping for /_dev/change bodies.
inline std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

class CliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qova_test::DevServerOptions options;
    options.extraArgs = {"--long-poll-wait", "1"};
    server_ = new qova_test::DevServer(options);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // Each test works in its own sync root.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::string(info->name());
    env_ = {{"QOVA_PASSWORD", "alice-pw"},
            {"XDG_CONFIG_HOME", (home_.Path() / "config").string()},
            {"HOME", home_.Path().string()},
            {"PATH", "/usr/bin:/bin"}};
  }

  // Global options that reach the test server as alice.
  std::vector<std::string> Base(const std::string& user = "alice") const {
    return {"--server",    server_->BaseUrl(),
            "--identity",  server_->BaseUrl(),
            "--ca",        server_->CaFile(),
            "--user",      user,
            "--root",      root_,
            "--state-dir", (home_.Path() / "state").string()};
  }

  CliRun Qova(std::vector<std::string> args,
              std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::vector<std::string> all = Base();
    all.insert(all.end(), args.begin(), args.end());
    return RunCli(all, env_, timeout);
  }

  // A change made by another device, through the server's control resource.
  void Change(const std::string& op, const std::string& path, const std::string& extra = "") {
    server_->Control(
        "POST", "/_dev/change",
        "{\"user\":\"alice\",\"op\":\"" + op + "\",\"path\":" + Quote(root_ + path) + extra + "}");
  }

  std::string Local(const std::string& name) const { return (files_.Path() / name).string(); }

  static qova_test::DevServer* server_;
  qova_test::TempFolder home_{"qova_cli_home"};
  qova_test::TempFolder files_{"qova_cli_files"};
  std::string root_;
  Env env_;
};

inline qova_test::DevServer* CliTest::server_ = nullptr;

}  // namespace qova_cli_test
