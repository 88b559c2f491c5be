#pragma once
// End-to-end test support: one configuration folder per test program
// (XDG_CONFIG_HOME before QOVAInitialize), and a fixture that starts the
// development server, trusts its certificate and signs a user in through
// the library.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "ConfigFolderEnvironment.h"
#include "DevServer.h"
#include "TestSupport.h"
#include "qova/QOVAAuthentication.h"
#include "qova/QOVAEng.h"
#include "qova/QOVAEngOverrides.h"
#include "qova/QOVANetworkSettings.h"

namespace qovatest {

// The whole content of a local file ("" when it cannot be read).
inline std::string ReadAll(const std::string& path) {
  std::stringstream content;
  content << std::ifstream(path, std::ios::binary).rdbuf();
  return content.str();
}

inline ::testing::Environment* const kE2EEnvironment =
    ::testing::AddGlobalTestEnvironment(new ConfigFolderEnvironment("qova_e2e"));

class E2ETest : public ::testing::Test {
 protected:
  explicit E2ETest(qova_test::DevServerOptions options = {})
      : server(std::move(options)), caEnv("QOVA_CA_FILE") {
    ::setenv("QOVA_CA_FILE", server.CaFile().c_str(), 1);
  }

  void TearDown() override {
    if (!handle.Id().empty()) TavroQOVA::QOVAEng::RemoveQOVAConnection(handle);
    if (!auth.AuthKey().empty()) TavroQOVA::QOVAAuthentication::TerminateSession(auth);
  }

  TavroQOVA::QOVAError SignIn(TavroQOVA::QOVAAuthHandle& into, const std::string& user,
                              const std::string& password) {
    TavroQOVA::QOVAError created = TavroQOVA::QOVAAuthentication::CreateNewSession(
        server.BaseUrl(), TavroQOVA::QOVANetworkSettings(), nullptr, into);
    if (created.GetQOVAError() != TavroQOVA::QOVA_OK) return created;
    std::string unused;
    return TavroQOVA::QOVAAuthentication::SetUserCredentials(into, user, password, unused);
  }

  // A connection of the engine's own client at `root`.
  TavroQOVA::QOVAError Connect(TavroQOVA::QOVAAuthHandle& user, TavroQOVA::QOVAHandle& into,
                               const std::string& root = "Root") {
    TavroQOVA::QOVAEngOverrides overrides;
    overrides.SyncBase(server.BaseUrl());
    return TavroQOVA::QOVAEng::CreateQOVAConnection(user, W(root), "device-e2e", into, &overrides);
  }

  std::string WriteFile(const std::string& name, const std::string& content) {
    const std::string path = (files.Path() / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  qova_test::DevServer server;
  qova_test::ScopedEnv caEnv;
  qova_test::TempFolder files{"qova_e2e_files"};
  TavroQOVA::QOVAAuthHandle auth;
  TavroQOVA::QOVAHandle handle;
};

}  // namespace qovatest
