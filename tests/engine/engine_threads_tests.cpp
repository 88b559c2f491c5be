// Connections created and removed on many threads while other threads use
// them: no crash, no deadlock, only the answers a vanished handle may get,
// and removal never waits for calls in progress. Bounded by iteration counts.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/ScriptedSyncAPI.h"
#include "mondrix/Unicode.h"
#include "qova/QOVAAuthentication.h"
#include "qova/QOVAEng.h"
#include "qova/QOVALogger.h"
#include "qova/QOVANetworkSettings.h"

using namespace TavroQOVA;
using qovatest::ScriptedSyncAPI;
namespace fs = std::filesystem;

namespace {

// Discards every message; it is installed once per suite as the engine's log callback.
void DropLog(_QOVALogLevel, const std::string&) {}

// Declared after the futures that wait on a blocked call, so that a failed
// assertion releases the call before those futures wait for it.
struct ReleaseOnExit {
  // Holds only a reference, so the scripted API must outlive the guard; each test here uses the
  // fixture's member, which does.
  ScriptedSyncAPI& api;
  ~ReleaseOnExit() { api.ReleaseAll(); }
};

// The whole suite shares one temporary config directory and one engine initialisation. Each test
// gets two freshly signed-in users and overrides that route sync calls to its own scripted API.
class EngineThreadsTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the trailing XXXXXX in place, so it writes into the string's own buffer.
  // XDG_CONFIG_HOME then points at that unique directory before the engine is initialised, and the
  // initialisation runs once for all tests.
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "qova-threads-XXXXXX").string();
    ASSERT_NE(nullptr, ::mkdtemp(&pattern[0]));
    prefs = pattern;
    ::setenv("XDG_CONFIG_HOME", pattern.c_str(), 1);
    QOVALogger::SetLogCallback(DropLog);
    QOVAEng::QOVAInitialize();
  }

  static void TearDownTestSuite() {
    std::error_code ignored;
    // The error_code overload does not throw, so a failed cleanup is silently ignored.
    fs::remove_all(prefs, ignored);
  }

  void SetUp() override {
    // Alice and Bob each get a new session and then a token; the user name is chosen by comparing
    // the handle's address.
    for (QOVAAuthHandle* user : {&alice, &bob}) {
      ASSERT_EQ(QOVA_OK, QOVAAuthentication::CreateNewSession("https://id.example",
                                                              QOVANetworkSettings(), nullptr, *user)
                             .GetQOVAError());
      ASSERT_EQ(QOVA_OK,
                QOVAAuthentication::SetUserToken(*user, "token", user == &alice ? "alice" : "bob")
                    .GetQOVAError());
    }
    // From here on, every connection created with these overrides talks to the fixture's scripted
    // API.
    overrides.SyncAPI(&api);
  }

  QOVAErrorType Create(const QOVAAuthHandle& user, const std::string& root, QOVAHandle& handle,
                       bool cached = false) {
    // Works on a copy, so the cached flag of one call never leaks into the fixture's shared
    // overrides.
    QOVAEngOverrides with = overrides;
    with.UseCachedConnection(cached);
    return QOVAEng::CreateQOVAConnection(user, mondrix::utility::UTF8to16(root), "device", handle,
                                         &with);
  }

  static fs::path prefs;
  QOVAAuthHandle alice, bob;
  ScriptedSyncAPI api{"/R"};
  QOVAEngOverrides overrides;
};

fs::path EngineThreadsTest::prefs;

TEST_F(EngineThreadsTest, CreateAndRemoveWhileOthersUseTheConnections) {
  std::mutex poolMutex;
  std::vector<QOVAHandle> pool;
  // Starts at 3 to match the three creator threads started below; each creator lowers it once
  // after its 200 rounds, and user threads stop when it reaches 0.
  std::atomic<int> creatorsRunning{3};
  std::atomic<int> unexpected{0};
  std::atomic<int> listed{0};

  auto creator = [&](int seed) {
    std::mt19937 random(seed);
    // Seeds 1 and 3 create as Alice, seed 2 as Bob.
    const QOVAAuthHandle& user = seed % 2 ? alice : bob;
    for (int i = 0; i < 200; ++i) {
      QOVAHandle handle;
      // Every third round (i = 0, 3, 6, …) asks for a cached connection; odd rounds use the root
      // "Work", even ones the empty root.
      const bool cached = i % 3 == 0;
      const QOVAErrorType created = Create(user, i % 2 ? "Work" : "", handle, cached);
      if (created != QOVA_OK) {
        ++unexpected;
        continue;
      }
      QOVAHandle victim;
      {
        std::lock_guard<std::mutex> lock(poolMutex);
        pool.push_back(handle);
        // Caps the pool: once a push makes it 5, one random entry is taken out. For example, with
        // random() % 5 == 2 the third handle becomes the victim. Its removal runs after the lock
        // is dropped, so RemoveQOVAConnection never runs under poolMutex.
        if (pool.size() > 4) {
          const size_t index = random() % pool.size();
          victim = pool[index];
          pool.erase(pool.begin() + index);
        }
      }
      // A default handle has an empty Id, meaning no victim was picked this round.
      if (!victim.Id().empty()) {
        // A cached creation hands out a handle that may already be gone.
        const QOVAErrorType removed = QOVAEng::RemoveQOVAConnection(victim);
        if (removed != QOVA_OK && removed != QOVA_ERR_INVALID_HANDLE) ++unexpected;
      }
    }
    --creatorsRunning;
  };

  auto user = [&](int seed) {
    std::mt19937 random(seed);
    // Users sample whatever handles are in the pool until every creator has finished, yielding
    // while the pool is empty.
    while (creatorsRunning > 0) {
      QOVAHandle handle;
      {
        std::lock_guard<std::mutex> lock(poolMutex);
        if (!pool.empty()) handle = pool[random() % pool.size()];
      }
      if (handle.Id().empty()) {
        std::this_thread::yield();
        continue;
      }
      // These results are ignored: the calls only have to return without crashing or deadlocking
      // while another thread may be removing the same handle.
      QOVAEng::CheckHandle(handle);
      handle.IsValid();
      QOVAEng::SetAppInfo(handle, "App", std::to_string(seed), "");
      handle.SetCallData("requestid", "r");
      QOVAFileObjList items;
      std::string etag;
      const QOVAErrorType result =
          QOVAEng::ListFolder(handle, mondrix::utility::UTF8to16("a"), items, etag, false);
      // The handle may be removed between picking it and listing, so QOVA_OK and
      // QOVA_ERR_INVALID_HANDLE are the only acceptable answers.
      if (result == QOVA_OK)
        ++listed;
      else if (result != QOVA_ERR_INVALID_HANDLE)
        ++unexpected;
    }
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back(creator, i + 1);
  for (int i = 0; i < 3; ++i) threads.emplace_back(user, i + 100);
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(0, unexpected.load());
  // Ensures some listings really ran on live connections, not only on vanished ones.
  EXPECT_GT(listed.load(), 0);
  // At most four handles are left in the pool; after they are removed, none of them may still
  // check as valid.
  for (QOVAHandle& handle : pool) QOVAEng::RemoveQOVAConnection(handle);
  for (QOVAHandle& handle : pool) EXPECT_FALSE(QOVAEng::CheckHandle(handle));
}

TEST_F(EngineThreadsTest, RemovalDoesNotWaitForCallsInProgress) {
  QOVAHandle handle;
  ASSERT_EQ(QOVA_OK, Create(alice, "", handle));
  // The scripted ListCollection now stops until it is released, which holds the listing on its own
  // thread mid-call.
  api.Block("ListCollection");
  auto listing = std::async(std::launch::async, [&] {
    QOVAHandle mine = handle;
    QOVAFileObjList items;
    std::string etag;
    return QOVAEng::ListFolder(mine, QOVAWString(), items, etag, false).GetQOVAError();
  });
  ReleaseOnExit releaseListing{api};
  // Waits until exactly one call is parked in ListCollection, so the removal below overlaps a call
  // in progress.
  ASSERT_TRUE(api.WaitForBlocked("ListCollection", 1));

  // Release comes only afterwards, so if removal waited for the blocked listing this line would
  // never return.
  EXPECT_EQ(QOVA_OK, QOVAEng::RemoveQOVAConnection(handle).GetQOVAError());
  EXPECT_FALSE(QOVAEng::CheckHandle(handle));
  QOVAFileObjList items;
  std::string etag;
  EXPECT_EQ(QOVA_ERR_INVALID_HANDLE,
            QOVAEng::ListFolder(handle, QOVAWString(), items, etag, false).GetQOVAError());

  api.Release("ListCollection");
  // The call finishes on its own copy of the connection.
  EXPECT_EQ(QOVA_OK, listing.get());
}

TEST_F(EngineThreadsTest, CreationHoldsTheEngineLockButNotTheRegistry) {
  QOVAHandle existing;
  ASSERT_EQ(QOVA_OK, Create(alice, "", existing));

  // Stalls the creation inside its AssetExists call until the release below.
  api.Block("AssetExists");
  std::atomic<bool> creating{true};
  auto creation = std::async(std::launch::async, [&] {
    QOVAHandle handle;
    const QOVAErrorType result = Create(bob, "Work", handle);
    // Cleared only after Create returns, so the check further down shows the creation still
    // running.
    creating = false;
    return std::make_pair(result, handle);
  });
  ReleaseOnExit releaseCreation{api};
  ASSERT_TRUE(api.WaitForBlocked("AssetExists", 1));

  // Registry-only calls go on while a creation is in its server check, and
  // the half-created connection is already visible to the facade.
  EXPECT_TRUE(QOVAEng::CheckHandle(existing));
  QOVAHandle inCreation = api.QOVAConnection();
  EXPECT_TRUE(QOVAEng::CheckHandle(inCreation));
  QOVAFileObjList items;
  std::string etag;
  EXPECT_EQ(QOVA_OK,
            QOVAEng::ListFolder(existing, QOVAWString(), items, etag, false).GetQOVAError());

  // Engine-lock holders wait for the creation to finish.
  auto valid = std::async(std::launch::async, [&] { return existing.IsValid(); });
  auto removal = std::async(std::launch::async, [&] {
    QOVAHandle mine = existing;
    return QOVAEng::RemoveQOVAConnection(mine).GetQOVAError();
  });
  // Both waiters must still be pending while the creation is blocked. The removal gets only 1 ms
  // because the 50 ms wait has already passed by then.
  EXPECT_EQ(std::future_status::timeout, valid.wait_for(std::chrono::milliseconds(50)));
  EXPECT_EQ(std::future_status::timeout, removal.wait_for(std::chrono::milliseconds(1)));
  EXPECT_TRUE(creating);

  api.Release("AssetExists");
  // Releasing the creation lets it finish first, and then the waiters on the engine lock proceed.
  // valid's value is not checked, only that the call completes.
  const auto created = creation.get();
  EXPECT_EQ(QOVA_OK, created.first);
  valid.get();
  EXPECT_EQ(QOVA_OK, removal.get());
  QOVAHandle second = created.second;
  // The connection Bob created is removed so the test leaves no connection behind.
  EXPECT_EQ(QOVA_OK, QOVAEng::RemoveQOVAConnection(second).GetQOVAError());
}

}  // namespace
