#pragma once
// A fixture base for tests against one nginx per test suite: `Suite` names
// the extra server configuration (static std::string ServerConfig()). Each
// test is skipped when nginx is not available, and sees QOVA_CA_FILE point
// at the server's CA while it runs. The server is made and removed on the
// test thread only.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "NginxServer.h"
#include "TestSupport.h"

namespace qova_test {

template <typename Suite>
class NginxSuiteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new NginxServer(Suite::ServerConfig()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_->Available()) GTEST_SKIP() << server_->SkipReason();
    setenv("QOVA_CA_FILE", server_->CaFile().c_str(), 1);
  }

  static inline NginxServer* server_ = nullptr;
  ScopedEnv env_{"QOVA_CA_FILE"};
};

}  // namespace qova_test
