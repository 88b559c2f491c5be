#pragma once
// Test support for the facade's connection-level operations: one temporary
// configuration folder per test program (XDG_CONFIG_HOME, set before
// QOVAInitialize, removed at the end) and a fixture that opens a connection
// on a ScriptedSyncAPI without server checks.
//
// The client's sync base is "/R", so a connection's ServerRoot is
// "/R/dromel.store". Every fixture signs in a user of its own, so values
// stored under the per-user keys never leak from one test into the next.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "ConfigFolderEnvironment.h"
#include "ScriptedSyncAPI.h"
#include "engine/QOVAServerPath.h"
#include "qova/QOVAAuthentication.h"
#include "qova/QOVAEng.h"
#include "qova/QOVANetworkSettings.h"
#include "support/QOVAPropStore.h"

namespace qovatest {

inline ::testing::Environment* const kEngineEnvironment =
    ::testing::AddGlobalTestEnvironment(new ConfigFolderEnvironment("qova_engine"));

class EngineConnectionTest : public ::testing::Test {
 protected:
  static constexpr const char* kSyncBase = "/R";
  static constexpr const char* kRoot = "R/dromel.store";  // ServerRoot, normalised

  void SetUp() override {
    static std::atomic<int> users{0};
    UserId = "user" + std::to_string(++users) + ".name";
    ASSERT_EQ(TavroQOVA::QOVAAuthentication::CreateNewSession(
                  "https://id.example", TavroQOVA::QOVANetworkSettings(), nullptr, Auth),
              TavroQOVA::QOVA_OK);
    ASSERT_EQ(TavroQOVA::QOVAAuthentication::SetUserToken(Auth, "token", UserId),
              TavroQOVA::QOVA_OK);
    ASSERT_EQ(Connect(Client, Handle), TavroQOVA::QOVA_OK);
    Client.ClearCalls();
  }
  void TearDown() override {
    TavroQOVA::QOVAEng::RemoveQOVAConnection(Handle);
    TavroQOVA::QOVAAuthentication::TerminateSession(Auth);
  }

  // Another connection of the same user on `client`, which must outlive it.
  TavroQOVA::QOVAError Connect(ScriptedSyncAPI& client, TavroQOVA::QOVAHandle& handle,
                               bool forcePosix = false) {
    TavroQOVA::QOVAEngOverrides overrides;
    overrides.SyncAPI(&client);
    overrides.SkipSvrCreationChecks(true);
    overrides.ForcePosixPaths(forcePosix);
    return TavroQOVA::QOVAEng::CreateQOVAConnection(Auth, TavroQOVA::QOVAWString(), "device",
                                                    handle, &overrides);
  }

  // Ends the session behind Auth, so the authentication check fails.
  void SignOut() {
    ASSERT_EQ(TavroQOVA::QOVAAuthentication::TerminateSession(Auth), TavroQOVA::QOVA_OK);
  }

  template <typename T>
  void Store(const std::string& key, const T& value) {
    TavroQOVA::QOVAPropStore& store = TavroQOVA::QOVAPropStore::Instance();
    TavroQOVA::QOVAPropStoreAccess access(store);
    store.Put(key, value);
  }
  std::string Stored(const std::string& key) {
    TavroQOVA::QOVAPropStore& store = TavroQOVA::QOVAPropStore::Instance();
    TavroQOVA::QOVAPropStoreAccess access(store);
    std::string value;
    store.Get(key, value);
    return value;
  }

  std::string UserId;
  ScriptedSyncAPI Client{kSyncBase};
  TavroQOVA::QOVAAuthHandle Auth;
  TavroQOVA::QOVAHandle Handle;
};

}  // namespace qovatest
