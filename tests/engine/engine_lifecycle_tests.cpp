// Engine lifecycle: start-up, connection creation and removal, the registry,
// the user string, the path and key rules and the per-thread call data.
//
// The initialised flag and the property store are process-wide. Start-up
// scenarios therefore run in death-test children (a fresh process each);
// every other test shares one engine initialised under a private
// XDG_CONFIG_HOME and uses its own user, so store keys never collide.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/QOVACallData.h"
#include "engine/QOVAConnectionRegistry.h"
#include "engine/QOVAEngLifecycle.h"
#include "engine/QOVAServerPath.h"
#include "engine/ScriptedSyncAPI.h"
#include "mondrix/Unicode.h"
#include "qova/JsonValue.h"
#include "qova/QOVAAuthentication.h"
#include "qova/QOVAEng.h"
#include "qova/QOVALogger.h"
#include "qova/QOVANetworkSettings.h"
#include "qova/QOVARemotePollInf.h"
#include "support/QOVAPropStore.h"

using namespace TavroQOVA;
using qovatest::ScriptedSyncAPI;
namespace fs = std::filesystem;

namespace {

// Tests the engine's entry points and the helpers behind them: start-up, connection creation and
// removal, the registry, user strings, server path and store key rules, and per-thread call data.
// Start-up scenarios are plain functions that return an error text; RunInChild runs one inside an
// EXPECT_EXIT child and turns that text into the exit code. EngineTest starts the engine once
// under SharedPrefs, signs in a fresh user per test and routes server calls to a ScriptedSyncAPI
// through the overrides. Log lines go to a mutex-guarded vector and are matched exactly.
// kVersionString is the expected engine version and also ends every user string.
const char kVersionString[] = "TavroQOVAEng/1.00 (QOAVEng Windows)";

// Engine arguments such as the sync root and batch paths are UTF-16 wide strings, so test text is
// converted from UTF-8 here.
QOVAWString W(const std::string& text) { return mondrix::utility::UTF8to16(text); }

// --- log capture -------------------------------------------------------------

std::mutex g_logMutex;
// Guarded by g_logMutex because the callback may be called from threads other than the test's.
std::vector<std::string> g_logLines;

// The level is ignored because Logged compares the whole formatted line, which already contains
// the level's name.
void CaptureLog(_QOVALogLevel, const std::string& line) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_logLines.push_back(line);
}

void ClearLog() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_logLines.clear();
}

// One line exactly as the logger hands it to the callback.
bool Logged(const std::string& channel, const std::string& level, const std::string& text) {
  // The whole line must match: channel and level in brackets, tab-separated, then the text and a
  // CRLF, so a line that only contains the text does not count.
  const std::string wanted = "[" + channel + "]\t[" + level + "]\t" + text + "\r\n";
  std::lock_guard<std::mutex> lock(g_logMutex);
  for (const std::string& line : g_logLines)
    if (line == wanted) return true;
  return false;
}

// --- folders -----------------------------------------------------------------

std::vector<fs::path> g_tempFolders;  // removed when the program (or a child) ends

// mkdtemp replaces the XXXXXX in place, so the pattern is passed as a writable buffer and the
// result is read back from it; every folder is recorded for removal.
fs::path NewTempFolder() {
  std::string pattern = (fs::temp_directory_path() / "qova-eng-XXXXXX").string();
  if (!::mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp failed");
  g_tempFolders.push_back(pattern);
  return pattern;
}

// The error_code overload keeps a failed deletion from throwing during teardown or just before a
// child exits.
void RemoveTempFolders() {
  std::error_code ignored;
  for (const fs::path& folder : g_tempFolders) fs::remove_all(folder, ignored);
  g_tempFolders.clear();
}

// The environment's TearDown runs after all tests of the parent process; death-test children exit
// through std::exit and clean up in RunInChild.
class TempFolderCleanup : public ::testing::Environment {
 public:
  void TearDown() override { RemoveTempFolders(); }
};
const ::testing::Environment* const g_cleanup =
    ::testing::AddGlobalTestEnvironment(new TempFolderCleanup);

// Returns only the permission bits, and 0 when stat fails, so a missing folder can never pass the
// 0700 check.
unsigned Mode(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Yields an empty string both when the store cannot be opened and when the key is absent, and
// callers compare against a non-empty value.
std::string ReadStoreString(const fs::path& file, const std::string& key) {
  QOVAPropStore store;
  std::string value;
  if (store.Open(QOVAFilePath(file.string()), false)) store.Get(key, value);
  return value;
}

// --- start-up (each scenario in a fresh process) -----------------------------

// Returns "" when every step behaved, else what went wrong.
typedef std::string (*Scenario)();

// Runs in the death-test child: removes the child's temporary folders, prints the failure text to
// stderr so EXPECT_EXIT shows it, and exits with 0 only when the text is empty.
void RunInChild(Scenario scenario) {
  const std::string failure = scenario();
  RemoveTempFolders();
  std::fprintf(stderr, "%s\n", failure.c_str());
  std::fflush(stderr);
  std::exit(failure.empty() ? 0 : 1);
}

// A connection attempt that can only fail for reasons of the engine's state:
// the user is signed in and the client answers every check with success.
QOVAErrorType TryConnect(ScriptedSyncAPI& api) {
  // A sign-in failure returns QOVA_ERR_UNKNOWN, which no start-up check expects, so it cannot be
  // mistaken for the engine's own refusal.
  QOVAAuthHandle auth;
  if (QOVAAuthentication::CreateNewSession("https://id.example", QOVANetworkSettings(), nullptr,
                                           auth) != QOVA_OK ||
      QOVAAuthentication::SetUserToken(auth, "token", "user.1") != QOVA_OK)
    return QOVA_ERR_UNKNOWN;
  QOVAEngOverrides overrides;
  overrides.SyncAPI(&api);
  QOVAHandle handle;
  const QOVAErrorType result =
      QOVAEng::CreateQOVAConnection(auth, QOVAWString(), "device", handle, &overrides);
  // Removing a successful connection lets the same scenario try again later without leaving
  // registered handles behind.
  if (result == QOVA_OK) QOVAEng::RemoveQOVAConnection(handle);
  return result;
}

// A plain file takes the name of the first config folder, so creating the folder chain fails until
// the file is removed.
std::string BlockedConfigFolderIsRetried() {
  QOVALogger::SetLogCallback(CaptureLog);
  const fs::path prefs = NewTempFolder();
  ::setenv("XDG_CONFIG_HOME", prefs.c_str(), 1);
  // The temporary stream writes the text and closes at the end of the statement, so the file
  // exists before start-up runs.
  std::ofstream(prefs / "Tavro") << "a file where the folder belongs";
  ScriptedSyncAPI api;

  // Before any QOVAInitialize, connection creation is refused with QOVA_ERR_NOT_INITIALIZED.
  if (TryConnect(api) != QOVA_ERR_NOT_INITIALIZED)
    return "connection before start-up was not refused with 28";
  QOVAEng::QOVAInitialize();
  if (!Logged("qova", "ALWAYS", "Log Initted")) return "no \"Log Initted\" line";
  if (!Logged("qova", "CRITICAL", "Could not create or open config folder"))
    return "blocked folder not reported";
  // A failed start-up leaves the engine uninitialised, so connections are still refused and a
  // later QOVAInitialize runs the start-up again.
  if (TryConnect(api) != QOVA_ERR_NOT_INITIALIZED) return "failed start-up left the engine usable";

  fs::remove(prefs / "Tavro");
  QOVAEng::QOVAInitialize();
  // Each folder in the chain must be created with mode 0700, not only the innermost one.
  for (const char* folder : {"Tavro", "Tavro/QOVA", "Tavro/QOVA/config"})
    if (Mode(prefs / folder) != 0700) return std::string(folder) + " is not a private folder";
  const fs::path storeFile = prefs / "Tavro/QOVA/config/QOVAEng.cfg";
  if (!fs::exists(storeFile)) return "store file not created";
  if (ReadStoreString(storeFile, "QOVAPropStoreVersion") != "1.00")
    return "version key not written";
  if (TryConnect(api) != QOVA_OK) return "connection after start-up failed";

  // A successful start-up never runs again: another preference folder stays
  // untouched.
  const fs::path elsewhere = NewTempFolder();
  ::setenv("XDG_CONFIG_HOME", elsewhere.c_str(), 1);
  // The engine is already initialised, so the new XDG_CONFIG_HOME is ignored and no folder appears
  // there.
  QOVAEng::QOVAInitialize();
  if (fs::exists(elsewhere / "Tavro")) return "start-up ran a second time";
  return "";
}

// A store file whose content cannot be parsed makes start-up fail the same way as a blocked
// folder, until the file is removed.
std::string UnreadableStoreIsRetried() {
  QOVALogger::SetLogCallback(CaptureLog);
  const fs::path prefs = NewTempFolder();
  ::setenv("XDG_CONFIG_HOME", prefs.c_str(), 1);
  fs::create_directories(prefs / "Tavro/QOVA/config");
  const fs::path storeFile = prefs / "Tavro/QOVA/config/QOVAEng.cfg";
  // The content is not a complete XML document, so opening the store fails.
  std::ofstream(storeFile) << "<not a store";
  ScriptedSyncAPI api;

  QOVAEng::QOVAInitialize();
  if (!Logged("qova", "CRITICAL", "Could not create or open config file"))
    return "bad store not reported";
  if (TryConnect(api) != QOVA_ERR_NOT_INITIALIZED) return "failed start-up left the engine usable";

  fs::remove(storeFile);
  QOVAEng::QOVAInitialize();
  if (ReadStoreString(storeFile, "QOVAPropStoreVersion") != "1.00")
    return "version key not written";
  if (TryConnect(api) != QOVA_OK) return "connection after start-up failed";
  return "";
}

// The store file as a crash between creating and writing it leaves it.
std::string g_tornStore;

// A store that is empty, only whitespace, or valid XML followed by NUL bytes must not stop
// start-up; the version key is written and earlier keys survive.
std::string TornStoreStarts() {
  const fs::path prefs = NewTempFolder();
  ::setenv("XDG_CONFIG_HOME", prefs.c_str(), 1);
  fs::create_directories(prefs / "Tavro/QOVA/config");
  const fs::path storeFile = prefs / "Tavro/QOVA/config/QOVAEng.cfg";
  // Binary mode writes the NUL bytes of the third case unchanged.
  std::ofstream(storeFile, std::ios::binary) << g_tornStore;
  ScriptedSyncAPI api;

  QOVAEng::QOVAInitialize();
  if (TryConnect(api) != QOVA_OK) return "the torn store stopped the start-up";
  if (ReadStoreString(storeFile, "QOVAPropStoreVersion") != "1.00")
    return "version key not written";
  // Only the third case contains "<Keep>"; its key Keep.Me names the <Keep><Me> element of the
  // valid prefix, which must still read "1".
  if (g_tornStore.find("<Keep>") != std::string::npos &&
      ReadStoreString(storeFile, "Keep.Me") != "1")
    return "the keys before the zero-filled tail were lost";
  return "";
}

// XDG_CONFIG_HOME naming a folder that does not exist: start-up fails and
// creates nothing, whether its lines go to a callback or to the log file.
bool g_withLogCallback = false;

std::string MissingPreferenceFolderIsNotCreated() {
  if (g_withLogCallback) QOVALogger::SetLogCallback(CaptureLog);
  // The path lies below a real temporary folder but is never created, so XDG_CONFIG_HOME names a
  // folder that does not exist.
  const fs::path missing = NewTempFolder() / "mistyped";
  ::setenv("XDG_CONFIG_HOME", missing.c_str(), 1);
  ScriptedSyncAPI api;

  QOVAEng::QOVAInitialize();
  if (fs::exists(missing)) return "the preference folder was created";
  if (TryConnect(api) != QOVA_ERR_NOT_INITIALIZED)
    return "start-up without preference folder succeeded";
  if (g_withLogCallback && !Logged("qova", "CRITICAL", "Could not create or open config folder"))
    return "missing folder not reported";
  return "";
}

// With KeepDays set to 2 in the store, start-up deletes the log file dated three days back and
// keeps the one dated one day back.
std::string OldLogFilesAreRemovedAsTheStoreSays() {
  const fs::path prefs = NewTempFolder();
  ::setenv("XDG_CONFIG_HOME", prefs.c_str(), 1);
  fs::create_directories(prefs / "Tavro/QOVA/config");
  {
    QOVAPropStore store;
    if (!store.Open(QOVAFilePath((prefs / "Tavro/QOVA/config/QOVAEng.cfg").string()), true))
      return "could not prepare the store";
    // The store is written and saved before start-up, so the engine reads KeepDays from it.
    store.Put("QOVA.System.Log.KeepDays", 2);
    store.Save();
  }
  const fs::path logs = prefs / "Tavro/QOVA/logs";
  fs::create_directories(logs);
  // Creates a log file and moves its modification time back by the given number of 24-hour days,
  // because age is judged by that time and not by the name.
  const auto age = [&](const char* name, int days) {
    std::ofstream(logs / name) << "x";
    fs::last_write_time(logs / name,
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
  };
  age("QOVA_Log_2026-01-01_10-00-00.txt", 3);
  age("QOVA_Log_2026-01-02_10-00-00.txt", 1);

  QOVAEng::QOVAInitialize();
  if (fs::exists(logs / "QOVA_Log_2026-01-01_10-00-00.txt")) return "a 3-day-old log file stayed";
  if (!fs::exists(logs / "QOVA_Log_2026-01-02_10-00-00.txt")) return "a 1-day-old log file went";
  return "";
}

// The threadsafe style runs the test binary again for each EXPECT_EXIT, so each child starts with
// fresh process-wide engine state; the child repeats the loop up to the same statement, so
// g_tornStore is set there too.
TEST(EngineStartupDeathTest, TornStoreFileStillStarts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string valid = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Keep><Me>1</Me></Keep>\n";
  for (const std::string& text :
       {std::string(), std::string("  \n"), valid + std::string(4096, '\0')}) {
    g_tornStore = text;
    // The size printed with a failure tells which of the three contents failed.
    EXPECT_EXIT(RunInChild(TornStoreStarts), ::testing::ExitedWithCode(0), "")
        << text.size() << " bytes";
  }
}

TEST(EngineStartupDeathTest, MissingPreferenceFolderIsNotCreated) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The scenario checks the log only with a callback; without one it still requires that nothing
  // is created and that start-up fails.
  for (const bool callback : {true, false}) {
    g_withLogCallback = callback;
    EXPECT_EXIT(RunInChild(MissingPreferenceFolderIsNotCreated), ::testing::ExitedWithCode(0), "")
        << (callback ? "with" : "without") << " a log callback";
  }
}

TEST(EngineStartupDeathTest, OldLogFilesAreRemovedAsTheStoreSays) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunInChild(OldLogFilesAreRemovedAsTheStoreSays), ::testing::ExitedWithCode(0), "");
}

TEST(EngineStartupDeathTest, BlockedConfigFolderFailsWith28UntilFixed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunInChild(BlockedConfigFolderIsRetried), ::testing::ExitedWithCode(0), "");
}

TEST(EngineStartupDeathTest, UnreadableStoreFailsWith28UntilFixed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunInChild(UnreadableStoreIsRetried), ::testing::ExitedWithCode(0), "");
}

// GetQOVAEngVersionStr needs no start-up, so this runs in the shared process.
TEST(EngineStartup, VersionString) { EXPECT_EQ(kVersionString, QOVAEng::GetQOVAEngVersionStr()); }

// --- connections ----------------------------------------------------------------

const fs::path& SharedPrefs() {
  // The static initialiser runs once per process, so every EngineTest shares one folder and
  // XDG_CONFIG_HOME is set before the first QOVAInitialize in SetUp.
  static const fs::path prefs = [] {
    fs::path folder = NewTempFolder();
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    return folder;
  }();
  return prefs;
}

// The engine puts the store file under this folder at the same relative path that the start-up
// scenarios check.
fs::path GlobalStoreFile() { return SharedPrefs() / "Tavro/QOVA/config/QOVAEng.cfg"; }

class EngineTest : public ::testing::Test {
 protected:
  // SharedPrefs comes before QOVAInitialize so the engine uses the shared folder; later calls find
  // the engine started and change nothing. ClearLog follows so start-up lines cannot satisfy a
  // later Logged check.
  void SetUp() override {
    SharedPrefs();
    QOVALogger::SetLogCallback(CaptureLog);
    QOVAEng::QOVAInitialize();
    ASSERT_TRUE(QOVAEngineInitialized());
    ClearLog();
    auth = SignIn(userId);
    overrides.SyncAPI(&api);
  }

  void TearDown() override {
    // Removes the connections still listed in opened; tests that remove a connection themselves
    // pop it or clear the list first, so it is not removed twice.
    for (QOVAHandle& handle : opened) QOVAEng::RemoveQOVAConnection(handle);
  }

  // A new signed-in session for a user id unique to this test.
  static QOVAAuthHandle SignIn(std::string& id) {
    // The atomic counter keeps user ids, and so per-user store keys, unique across all tests of
    // the process.
    static std::atomic<int> users{0};
    id = "user." + std::to_string(++users);
    QOVAAuthHandle handle;
    EXPECT_EQ(QOVA_OK, QOVAAuthentication::CreateNewSession("https://id.example",
                                                            QOVANetworkSettings(), nullptr, handle)
                           .GetQOVAError());
    EXPECT_EQ(QOVA_OK, QOVAAuthentication::SetUserToken(handle, "token", id).GetQOVAError());
    return handle;
  }

  QOVAErrorType Create(const std::string& syncRoot, QOVAHandle& handle,
                       QOVAEngOverrides* with = nullptr, const QOVAAuthHandle* as = nullptr) {
    // By default the fixture's session and overrides are used; only successful creations are
    // listed for TearDown.
    const QOVAErrorType result = QOVAEng::CreateQOVAConnection(
        as ? *as : auth, W(syncRoot), "device-1", handle, with ? with : &overrides);
    if (result == QOVA_OK) opened.push_back(handle);
    return result;
  }

  // Find fills a copy of the stored record; a handle that is not registered fails the expectation
  // and yields a default record.
  static QOVAConnectionRecord Record(const QOVAHandle& handle) {
    QOVAConnectionRecord record;
    EXPECT_TRUE(QOVAConnectionRegistry::Instance().Find(handle.Id(), record));
    return record;
  }

  // Whether the last handle the engine gave this client is registered.
  bool LastHandleRegistered() {
    // The client keeps the handle the engine gave it even when creation then failed, so this shows
    // whether a failed connection was erased from the registry.
    QOVAHandle last = api.QOVAConnection();
    return !last.Id().empty() && QOVAEng::CheckHandle(last);
  }

  // The process-wide store is written while a QOVAPropStoreAccess exists for the whole Put.
  void PutInStore(const std::string& key, const std::string& value) {
    QOVAPropStore& store = QOVAPropStore::Instance();
    QOVAPropStoreAccess access(store);
    store.Put(key, value);
  }

  std::string userId;
  QOVAAuthHandle auth;
  // The client is rooted at "/R", so the default sync root becomes the server root
  // "/R/dromel.store".
  ScriptedSyncAPI api{"/R"};
  QOVAEngOverrides overrides;
  std::vector<QOVAHandle> opened;
};

// With an empty sync root the connection gets server root and journal filter "/R/dromel.store",
// records the overrides' flags, and uses the application's client without owning it.
TEST_F(EngineTest, NewConnectionIsRegisteredAndWiredToItsClient) {
  overrides.ForcePosixPaths(true);
  overrides.ForceCheckJournalCount(3);
  QOVAHandle handle;
  ASSERT_EQ(QOVA_OK, Create("", handle));

  // The handle id is 36 characters long.
  EXPECT_EQ(36u, handle.Id().size());
  EXPECT_EQ(auth.AuthKey(), handle.Auth().AuthKey());
  EXPECT_TRUE(QOVAEng::CheckHandle(handle));
  EXPECT_TRUE(handle.IsValid());

  const QOVAConnectionRecord record = Record(handle);
  EXPECT_EQ("/R/dromel.store", record.ServerRoot);
  EXPECT_EQ("/R/dromel.store", record.JournalFilter);
  EXPECT_EQ(auth.AuthKey(), record.Auth.AuthKey());
  EXPECT_EQ(handle.Id(), record.Handle.Id());
  EXPECT_TRUE(record.ForcePosixPaths);
  EXPECT_EQ(3, record.ForceCheckJournalCount);
  EXPECT_FALSE(record.OwnsSyncAPI);
  EXPECT_EQ(&api, record.SyncAPI.get());
  EXPECT_EQ(DefaultLongPoll(), record.LongPoll);  // no registry named: the built-in one
  EXPECT_NE(nullptr, record.LongPoll);
  EXPECT_EQ(nullptr, record.LongPollCallback);
  EXPECT_EQ(nullptr, record.NotificationCallback);

  EXPECT_EQ(handle.Id(), api.QOVAConnection().Id());
  EXPECT_EQ("device-1", api.DeviceId());
  EXPECT_EQ(kVersionString, api.UserString());
  // The application keeps ownership of its client.
  EXPECT_TRUE(api.StaticInstance());

  // The only server check is AssetExists, with the root split into its base "R" and its name
  // "dromel.store".
  const std::vector<ScriptedSyncAPI::Call> calls = api.Calls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("AssetExists", calls[0].Op);
  EXPECT_THAT(calls[0].Args, ::testing::ElementsAre(auth.AuthKey(), "R", "dromel.store"));
}

// Roots made only of separators, or with more than one component, are refused before any server
// call and leave the handle id empty; leading and trailing separators are allowed.
TEST_F(EngineTest, SyncRootValidation) {
  struct Case {
    const char* syncRoot;
    QOVAErrorType expected;
    const char* serverRoot;  // for accepted roots
  };
  const Case cases[] = {
      {"/", QOVA_ERR_INVALID_PARAM, nullptr},
      {"\\", QOVA_ERR_INVALID_PARAM, nullptr},
      {"//", QOVA_ERR_INVALID_PARAM, nullptr},
      {"a/b", QOVA_ERR_INVALID_PARAM, nullptr},
      {"a\\b", QOVA_ERR_INVALID_PARAM, nullptr},
      {"//a", QOVA_ERR_INVALID_PARAM, nullptr},
      {"a//", QOVA_ERR_INVALID_PARAM, nullptr},
      {"Work", QOVA_OK, "/R/Work"},
      {"/Work", QOVA_OK, "/R/Work"},
      // Validated as "Work"; the later steps use the root as given.
      {"\\Work\\", QOVA_OK, "/R/Work\\"},
      {"", QOVA_OK, "/R/dromel.store"},
  };
  // The calls are cleared per case, so an empty call list shows that this case made no server
  // call.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("syncRoot '") + c.syncRoot + "'");
    api.ClearCalls();
    QOVAHandle handle;
    EXPECT_EQ(c.expected, Create(c.syncRoot, handle));
    if (c.expected == QOVA_OK) {
      EXPECT_EQ(c.serverRoot, Record(handle).ServerRoot);
    } else {
      EXPECT_TRUE(api.Calls().empty());
      EXPECT_TRUE(handle.Id().empty());
    }
  }
}

TEST_F(EngineTest, RefusedWithoutUsableSessionOrClient) {
  QOVAAuthHandle stranger;  // no session at all
  QOVAHandle handle;
  // The expected code comes from authentication itself, so the test does not fix a particular
  // value.
  const QOVAErrorType expected = QOVAAuthentication::VerifyAuthentication(stranger).GetQOVAError();
  ASSERT_NE(QOVA_OK, expected);
  EXPECT_EQ(expected, Create("", handle, nullptr, &stranger));
  EXPECT_TRUE(api.Calls().empty());

  // Overrides without a client make the engine use its own, which must
  // first discover the service: an unreachable one (a closed loopback port,
  // no retries) refuses the connection and registers nothing.
  QOVAEngOverrides withoutClient;
  // Port 1 on the loopback address normally has no listener, so service discovery fails quickly
  // once retries are set to 0.
  withoutClient.SyncBase("https://127.0.0.1:1");
  QOVANetworkSettings noRetries;
  noRetries.DefaultRetryCnt(0);
  withoutClient.NetworkSettings(noRetries);
  const QOVAErrorType unreachable = Create("", handle, &withoutClient);
  EXPECT_NE(QOVA_OK, unreachable);
  // Any failure other than QOVA_ERR_NOT_SUPPORTED shows that the engine built its own client and
  // tried to reach the service.
  EXPECT_NE(QOVA_ERR_NOT_SUPPORTED, unreachable);
  EXPECT_TRUE(handle.Id().empty());
}

// With UseCachedConnection, a second request for the same user whose root has the same last
// component returns the existing handle and ignores the new client, device and overrides.
TEST_F(EngineTest, CachedConnectionIsReusedForTheSameUserAndRoot) {
  overrides.UseCachedConnection(true);
  QOVAHandle first;
  ASSERT_EQ(QOVA_OK, Create("Work", first));
  api.ClearCalls();

  ScriptedSyncAPI otherClient("/Other");
  QOVAEngOverrides again;
  again.UseCachedConnection(true);
  again.SyncAPI(&otherClient);
  QOVAHandle second;
  // "\\Work\\" matches the cached "/R/Work" connection, though validation would turn it into
  // "/R/Work\\" for a new connection.
  ASSERT_EQ(QOVA_OK, QOVAEng::CreateQOVAConnection(auth, W("\\Work\\"), "device-2", second, &again)
                         .GetQOVAError());
  EXPECT_EQ(first.Id(), second.Id());
  // Nothing of the second call is applied to the reused connection.
  EXPECT_EQ(&api, Record(second).SyncAPI.get());
  EXPECT_EQ("device-1", api.DeviceId());
  EXPECT_TRUE(api.Calls().empty());
  EXPECT_TRUE(otherClient.Calls().empty());

  // Another user gets a connection of its own.
  std::string otherId;
  QOVAAuthHandle otherUser = SignIn(otherId);
  QOVAHandle third;
  ASSERT_EQ(QOVA_OK, Create("Work", third, nullptr, &otherUser));
  EXPECT_NE(first.Id(), third.Id());

  // An empty root matches nothing.
  QOVAHandle emptyA, emptyB;
  ASSERT_EQ(QOVA_OK, Create("", emptyA));
  ASSERT_EQ(QOVA_OK, Create("", emptyB));
  EXPECT_NE(emptyA.Id(), emptyB.Id());

  // Without the option the same root opens a new connection.
  overrides.UseCachedConnection(false);
  QOVAHandle fresh;
  ASSERT_EQ(QOVA_OK, Create("Work", fresh));
  EXPECT_NE(first.Id(), fresh.Id());
}

// Each case scripts the answers to AssetExists in order and one MakeCollection result, and checks
// the outcome and how often each was called. A failed creation must leave the handle the client
// saw unregistered.
TEST_F(EngineTest, ServerChecksDecideAndFailedConnectionsAreErased) {
  struct Case {
    const char* name;
    std::vector<QOVAErrorType> exists;  // answers of AssetExists, in order
    bool skipDirCreation;
    const char* journalFilter;
    QOVAErrorType makeCollection;
    QOVAErrorType expected;
    size_t existsCalls;
    size_t makeCalls;
  };
  // A 412 answer counts as present; a missing root is created unless SkipDirCreation is set; the
  // filter is checked only when it is neither "/" nor equal to the root's name.
  const Case cases[] = {
      {"root exists", {QOVA_OK}, false, "", QOVA_OK, QOVA_OK, 1, 0},
      {"412 counts as present", {QOVA_ERR_PRECONDITION}, false, "", QOVA_OK, QOVA_OK, 1, 0},
      {"missing root is created", {QOVA_ERR_NOT_FOUND}, false, "", QOVA_OK, QOVA_OK, 1, 1},
      {"creation fails", {QOVA_ERR_NOT_FOUND}, false, "", QOVA_ERR_SERVER, QOVA_ERR_SERVER, 1, 1},
      {"creation skipped", {QOVA_ERR_NOT_FOUND}, true, "", QOVA_OK, QOVA_ERR_NOT_FOUND, 1, 0},
      {"check fails", {QOVA_ERR_UNAUTHORIZED}, false, "", QOVA_OK, QOVA_ERR_UNAUTHORIZED, 1, 0},
      {"filter checked", {QOVA_OK, QOVA_OK}, false, "Docs", QOVA_OK, QOVA_OK, 2, 0},
      {"filter missing",
       {QOVA_OK, QOVA_ERR_NOT_FOUND},
       false,
       "Docs",
       QOVA_OK,
       QOVA_ERR_NOT_FOUND,
       2,
       0},
      {"filter after 412",
       {QOVA_ERR_PRECONDITION, QOVA_ERR_NOT_FOUND},
       false,
       "Docs",
       QOVA_OK,
       QOVA_ERR_NOT_FOUND,
       2,
       0},
      {"filter / not checked", {QOVA_OK}, false, "/", QOVA_OK, QOVA_OK, 1, 0},
      {"filter equal to root", {QOVA_OK}, false, "dromel.store", QOVA_OK, QOVA_OK, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSyncAPI client("/R");
    // Answers are consumed in order, so the second one is the answer to the journal filter check.
    for (QOVAErrorType answer : c.exists) client.Script("AssetExists", answer);
    client.Script("MakeCollection", c.makeCollection);
    QOVAEngOverrides with;
    with.SyncAPI(&client);
    with.SkipDirCreation(c.skipDirCreation);
    with.JournalFilter(c.journalFilter);
    QOVAHandle handle;
    EXPECT_EQ(c.expected, Create("", handle, &with));
    EXPECT_EQ(c.existsCalls, client.CallCount("AssetExists"));
    EXPECT_EQ(c.makeCalls, client.CallCount("MakeCollection"));
    if (c.makeCalls) {
      EXPECT_THAT(client.CallsTo("MakeCollection")[0].Args,
                  ::testing::ElementsAre(auth.AuthKey(), "R", "dromel.store", "null", "null"));
    }
    if (c.existsCalls == 2) {
      EXPECT_THAT(client.CallsTo("AssetExists")[1].Args,
                  ::testing::ElementsAre(auth.AuthKey(), "R", c.journalFilter));
    }
    // The handle the engine passed to the client is registered only on success; a failure erases
    // it from the registry.
    QOVAHandle given = client.QOVAConnection();
    EXPECT_EQ(c.expected == QOVA_OK, QOVAEng::CheckHandle(given));
    if (c.expected == QOVA_OK) {
      EXPECT_EQ(given.Id(), handle.Id());
      // An empty filter falls back to the root's name, so the record's filter is "/R/dromel.store"
      // here and "/R/Docs" for the "Docs" cases.
      const std::string filter = *c.journalFilter ? c.journalFilter : "dromel.store";
      EXPECT_EQ(MakeServerPath("/R", filter), Record(handle).JournalFilter);
      EXPECT_EQ(QOVA_OK, QOVAEng::RemoveQOVAConnection(handle).GetQOVAError());
      // The connection was removed above, so it is taken off the list that TearDown works through.
      opened.pop_back();
    } else {
      EXPECT_TRUE(handle.Id().empty());
    }
  }
}

// SkipSvrCreationChecks sends no AssetExists call at all, so the scripted server error never comes
// up and creation succeeds.
TEST_F(EngineTest, SkippedServerChecksAskNothing) {
  overrides.SkipSvrCreationChecks(true);
  api.SetDefault("AssetExists", QOVA_ERR_SERVER);
  QOVAHandle handle;
  ASSERT_EQ(QOVA_OK, Create("Work", handle));
  EXPECT_TRUE(api.Calls().empty());
  EXPECT_EQ("/R/Work", Record(handle).ServerRoot);
}

// An exception thrown by the client during the check gives QOVA_ERR_EXCEPTION, and the half-made
// connection is erased.
TEST_F(EngineTest, ExceptionDuringServerCheckGives14AndErases) {
  api.ThrowOn("AssetExists");
  QOVAHandle handle;
  EXPECT_EQ(QOVA_ERR_EXCEPTION, Create("", handle));
  EXPECT_FALSE(LastHandleRegistered());
}

// The journal position key depends on the base, the user and the filter, and the exclusion key on
// the base and the user, so a second user with the same filter sees neither stored value.
TEST_F(EngineTest, JournalPositionAndExclusionsComeFromTheStore) {
  PutInStore(JournalPositionKey("/R", userId, "Docs"), "position-17");
  PutInStore(ExclusionKey("/R", userId), "^(R/dromel.store/Private)");
  overrides.JournalFilter("Docs");
  QOVAHandle handle;
  ASSERT_EQ(QOVA_OK, Create("", handle));
  const QOVAConnectionRecord record = Record(handle);
  EXPECT_EQ("position-17", record.JournalPosition);
  EXPECT_EQ("/R/Docs", record.JournalFilter);
  EXPECT_TRUE(api.AssetExcluded("R/dromel.store/Private/a"));
  EXPECT_FALSE(api.AssetExcluded("R/dromel.store/Public"));

  // Another user's keys are not this user's.
  std::string otherId;
  QOVAAuthHandle other = SignIn(otherId);
  ScriptedSyncAPI otherClient("/R");
  QOVAEngOverrides otherOverrides;
  otherOverrides.SyncAPI(&otherClient);
  otherOverrides.JournalFilter("Docs");
  QOVAHandle otherHandle;
  ASSERT_EQ(QOVA_OK, Create("", otherHandle, &otherOverrides, &other));
  EXPECT_EQ("", Record(otherHandle).JournalPosition);
  EXPECT_FALSE(otherClient.AssetExcluded("R/dromel.store/Private/a"));
  // Removed here rather than in TearDown, and taken off the list so it is not removed twice.
  QOVAEng::RemoveQOVAConnection(otherHandle);
  opened.pop_back();
}

// "(" is not a valid regular expression, so the stored exclusion list refuses the connection with
// QOVA_ERR_INVALID_PARAM before any server call and leaves nothing registered.
TEST_F(EngineTest, InvalidStoredExclusionPatternRefusesTheConnection) {
  PutInStore(ExclusionKey("/R", userId), "(");
  QOVAHandle handle;
  EXPECT_EQ(QOVA_ERR_INVALID_PARAM, Create("", handle));
  EXPECT_TRUE(Logged("qova.eng", "ERROR", "The exclusion list is not valid"));
  EXPECT_TRUE(api.Calls().empty());
  EXPECT_FALSE(LastHandleRegistered());
}

// A private store file keeps these values out of the process-wide store that other tests read.
TEST_F(EngineTest, RetrySettingsFromTheStoreShapeTheClientSettings) {
  const fs::path folder = NewTempFolder();
  QOVAPropStore store;
  ASSERT_TRUE(store.Open(QOVAFilePath((folder / "retry.cfg").string()), true));

  // Nothing stored: the client's own settings stand.
  QOVANetworkSettings clientSettings;
  clientSettings.DefaultRetryCnt(2);
  StoredRetrySettings none = ReadStoredRetrySettings(store);
  EXPECT_FALSE(none.HasRetryCnt);
  EXPECT_FALSE(none.HasRetryErrorList);
  // The Has flags are false, so composing keeps both the retry count 2 and the error list of the
  // client's settings.
  QOVANetworkSettings composed = ComposeClientNetworkSettings(clientSettings, nullptr, none);
  EXPECT_EQ(2u, composed.DefaultRetryCnt());
  EXPECT_EQ(clientSettings.RetryHandlerErrorList(), composed.RetryHandlerErrorList());

  {
    QOVAPropStoreAccess access(store);
    store.Put("QOVA.System.Network.RetryCnt", 7u);
    store.PutList("QOVA.System.Network.RetryErrorList", std::list<std::int32_t>{500, 29});
  }
  StoredRetrySettings stored = ReadStoredRetrySettings(store);
  ASSERT_TRUE(stored.HasRetryCnt);
  ASSERT_TRUE(stored.HasRetryErrorList);

  // The overrides' settings replace the client's; the stored values win over both.
  QOVAEngOverrides with;
  QOVANetworkSettings requested;
  requested.Timeout(99);
  requested.DefaultRetryCnt(1);
  with.NetworkSettings(requested);
  // The overrides' timeout 99 replaces the client's, and the stored count 7 beats the requested 1.
  composed = ComposeClientNetworkSettings(clientSettings, &with, stored);
  EXPECT_EQ(99u, composed.Timeout());
  EXPECT_EQ(7u, composed.DefaultRetryCnt());
  EXPECT_EQ((std::list<int>{500, 29}), composed.RetryHandlerErrorList());

  QOVAEngOverrides withoutSettings;
  // Overrides without network settings leave the client's timeout in place, while the stored retry
  // count still applies.
  composed = ComposeClientNetworkSettings(clientSettings, &withoutSettings, stored);
  EXPECT_EQ(clientSettings.Timeout(), composed.Timeout());
  EXPECT_EQ(7u, composed.DefaultRetryCnt());
}

// SyncStateDir moves the process-wide store into the given folder; a missing folder or an
// unreadable store there gives QOVA_ERR_STATE_DIR and keeps the current store.
TEST_F(EngineTest, StateDirectoryRepointsTheStore) {
  // A global store with content to lose.
  {
    QOVAPropStore global;
    ASSERT_TRUE(global.Open(QOVAFilePath(GlobalStoreFile().string()), true));
    QOVAPropStoreAccess access(global);
    global.Put("QOVA.Test.Keep", "kept");
  }

  QOVAHandle handle;
  // A folder that does not exist is refused before any server call and is not created.
  overrides.SyncStateDir((SharedPrefs() / "no-such-folder").string());
  EXPECT_EQ(QOVA_ERR_STATE_DIR, Create("", handle));
  EXPECT_TRUE(Logged("qova.eng", "ERROR", "The supplied state directory does not exist"));

  const fs::path broken = NewTempFolder();
  std::ofstream(broken / "QOVAEng.cfg") << "<broken";
  overrides.SyncStateDir(broken.string());
  EXPECT_EQ(QOVA_ERR_STATE_DIR, Create("", handle));
  EXPECT_TRUE(Logged("qova.eng", "ERROR",
                     "Could not create or open config file with client specified path"));
  // Nothing was opened instead, so the installation's store is left alone.
  EXPECT_EQ("kept", ReadStoreString(GlobalStoreFile(), "QOVA.Test.Keep"));
  EXPECT_TRUE(api.Calls().empty());

  // The state directory is the configuration folder itself: the store must
  // keep its content rather than be deleted and recreated empty.
  overrides.SyncStateDir(GlobalStoreFile().parent_path().string());
  ASSERT_EQ(QOVA_OK, Create("", handle));
  EXPECT_EQ("kept", ReadStoreString(GlobalStoreFile(), "QOVA.Test.Keep"));

  // After switching to a fresh folder, the store file exists there, the old global file is gone,
  // and later writes through the shared store reach the new file.
  const fs::path stateDir = NewTempFolder();
  overrides.SyncStateDir(stateDir.string());
  PutInStore("QOVA.Test.Marker", "before");
  ASSERT_EQ(QOVA_OK, Create("", handle));
  EXPECT_TRUE(fs::exists(stateDir / "QOVAEng.cfg"));
  EXPECT_FALSE(fs::exists(GlobalStoreFile()));
  PutInStore("QOVA.Test.Marker", "after");
  EXPECT_EQ("after", ReadStoreString(stateDir / "QOVAEng.cfg", "QOVA.Test.Marker"));
}

// --- removal --------------------------------------------------------------------

class RecordingPoll : public QOVARemotePollInf {
 public:
  // Every method reports success; StopPolling also records the key of each entry it is asked to
  // stop, so the test can check that removal stops polling for the connection.
  bool Setup() override { return true; }
  bool Teardown() override { return true; }
  bool StartPolling(QOVALPEntry&) override { return true; }
  bool StopPolling(QOVALPEntry& entry) override {
    stoppedKeys.push_back(entry.Key);
    return true;
  }
  std::vector<std::string> stoppedKeys;
};

// A long-poll change callback that accepts any list and reports success, used only so that an
// entry can be built.
QOVAError NoChanges(QOVAFileObjList&, void*) { return QOVAError(QOVA_OK); }

// The first removal succeeds and makes the handle invalid; removing it again, or removing a
// never-created handle, gives QOVA_ERR_INVALID_HANDLE without a pending-operations warning.
TEST_F(EngineTest, RemoveTwiceGives0Then11) {
  QOVAHandle handle;
  ASSERT_EQ(QOVA_OK, Create("", handle));
  // Cleared so TearDown does not try to remove the handle once more.
  opened.clear();
  EXPECT_EQ(QOVA_OK, QOVAEng::RemoveQOVAConnection(handle).GetQOVAError());
  EXPECT_FALSE(QOVAEng::CheckHandle(handle));
  EXPECT_FALSE(handle.IsValid());
  EXPECT_EQ(QOVA_ERR_INVALID_HANDLE, QOVAEng::RemoveQOVAConnection(handle).GetQOVAError());
  QOVAHandle never;
  EXPECT_EQ(QOVA_ERR_INVALID_HANDLE, QOVAEng::RemoveQOVAConnection(never).GetQOVAError());
  EXPECT_FALSE(Logged("qova.eng", "WARN", "QOVAEng connection closed with pending operations"));
}

// Removal stops polling for the connection's id through the poll interface given at creation, and
// warns when a copy of the record is still held elsewhere.
TEST_F(EngineTest, RemoveStopsPollingAndWarnsAboutPendingCopies) {
  RecordingPoll poll;
  overrides.LongPoll(&poll);
  QOVAHandle handle;
  ASSERT_EQ(QOVA_OK, Create("", handle));
  opened.clear();
  EXPECT_EQ(&poll, Record(handle).LongPoll);
  // The entry is keyed by the handle id, which is what StopPolling must report.
  QOVALPEntry entry(auth, handle.Id(), NoChanges, nullptr);
  ASSERT_TRUE(poll.SetLPEntry(entry));

  // A call in progress holds its own copy of the record.
  const QOVAConnectionRecord inProgress = Record(handle);
  // The caller's copy of the handle may have lost its auth part; the entry
  // is found all the same.
  QOVAHandle bare;
  // Only the id is set, so removal must find the record and the poll entry by id alone.
  bare.Id(handle.Id());
  EXPECT_EQ(QOVA_OK, QOVAEng::RemoveQOVAConnection(bare).GetQOVAError());
  EXPECT_FALSE(poll.HasLPEntry(handle.Id()));
  EXPECT_THAT(poll.stoppedKeys, ::testing::ElementsAre(handle.Id()));
  EXPECT_TRUE(Logged("qova.eng", "WARN", "QOVAEng connection closed with pending operations"));
  // The copy stays usable after the removal.
  EXPECT_EQ(&api, inProgress.SyncAPI.get());
  EXPECT_EQ("/R/dromel.store", inProgress.ServerRoot);
}

// An application's log callback that throws: the exception leaves the
// removal, which answers 14 and logs the entry point's name and the text.
void CaptureAndRefuseWarnings(_QOVALogLevel level, const std::string& line) {
  // Throws only at warning level, so the removal's pending-operations warning is the line that
  // raises the exception.
  CaptureLog(level, line);
  if (level == QOVA_LOG_WARN) throw std::runtime_error("callback refused a warning");
}

TEST_F(EngineTest, ExceptionEscapingAnEntryPointGives14AndIsLogged) {
  QOVAHandle handle;
  ASSERT_EQ(QOVA_OK, Create("", handle));
  const QOVAConnectionRecord inProgress = Record(handle);  // makes the removal warn
  QOVALogger::SetLogCallback(CaptureAndRefuseWarnings);
  const QOVAErrorType result = QOVAEng::RemoveQOVAConnection(handle).GetQOVAError();
  // The capturing callback is restored before the checks, so the error line and later tests' lines
  // are still recorded without throwing.
  QOVALogger::SetLogCallback(CaptureLog);
  EXPECT_EQ(QOVA_ERR_EXCEPTION, result);
  EXPECT_TRUE(
      Logged("qova.eng", "ERROR",
             "TavroQOVA::QOVAEng::RemoveQOVAConnection: exception: callback refused a warning"));
}

// --- user string ------------------------------------------------------------------

TEST_F(EngineTest, UserStringFromAppInfo) {
  // The user string is the product, then "/version" when the version is set, then " (info)" when
  // info is set, then a space and kVersionString; for example "App", "1.2" and "beta" give
  // "App/1.2 (beta) " plus the version string.
  struct Case {
    const char* product;
    const char* version;
    const char* info;
    std::string expected;
  };
  const std::string v = kVersionString;
  const Case cases[] = {
      {"", "", "", v},
      {"", "2.0", "", "/2.0 " + v},
      {"App", "", "", "App " + v},
      {"App", "1.2", "", "App/1.2 " + v},
      {"App", "1.2", "beta", "App/1.2 (beta) " + v},
      {"", "", "beta", " (beta) " + v},
  };
  QOVAHandle handle;
  ASSERT_EQ(QOVA_OK, Create("", handle));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.expected, BuildUserString(c.product, c.version, c.info));
    // SetAppInfo rebuilds the string and passes it to the connection's client, so the client must
    // report the same value as BuildUserString.
    QOVAEng::SetAppInfo(handle, c.product, c.version, c.info);
    EXPECT_EQ(c.expected, api.UserString());
  }

  // At creation the overrides' application info is used.
  ScriptedSyncAPI client("/R");
  QOVAEngOverrides with;
  with.SyncAPI(&client);
  with.AppInfo("Sync", "3.1", "linux");
  QOVAHandle second;
  ASSERT_EQ(QOVA_OK, Create("", second, &with));
  EXPECT_EQ("Sync/3.1 (linux) " + v, client.UserString());
  QOVAEng::RemoveQOVAConnection(second);
  opened.pop_back();

  // An unknown handle changes nothing.
  QOVAHandle unknown;
  unknown.Id("no-such-connection");
  QOVAEng::SetAppInfo(unknown, "X", "1", "");
  // The last value set is that of cases[5], and the unknown handle's call leaves it unchanged.
  EXPECT_EQ(cases[5].expected, api.UserString());
}

// --- registry -----------------------------------------------------------------------

QOVAConnectionRecord MadeRecord(const std::string& id, const std::string& serverRoot,
                                const std::string& authKey) {
  // Fills only the fields the registry tests read: id, auth key and server root.
  QOVAConnectionRecord record;
  record.Handle.Id(id);
  record.Auth.AuthKey(authKey);
  record.ServerRoot = serverRoot;
  return record;
}

// Set stores a copy and Find returns a copy, so changing either afterwards leaves the stored
// record as it was.
TEST(ConnectionRegistry, OperationsWorkOnCopies) {
  QOVAConnectionRegistry& registry = QOVAConnectionRegistry::Instance();
  QOVAConnectionRecord record = MadeRecord("reg-1", "/R/a", "key-1");
  registry.Set("reg-1", record);
  record.ServerRoot = "/changed";  // the stored record is a copy
  QOVAConnectionRecord found;
  ASSERT_TRUE(registry.Find("reg-1", found));
  EXPECT_EQ("/R/a", found.ServerRoot);
  found.ServerRoot = "/changed";
  ASSERT_TRUE(registry.Find("reg-1", found));
  EXPECT_EQ("/R/a", found.ServerRoot);

  registry.Set("reg-1", MadeRecord("reg-1", "/R/b", "key-1"));
  // Take removes the record and returns it; taking an absent id returns a default record with an
  // empty id, and erasing one does nothing.
  QOVAConnectionRecord taken = registry.Take("reg-1");
  EXPECT_EQ("/R/b", taken.ServerRoot);
  EXPECT_FALSE(registry.Find("reg-1", found));
  EXPECT_TRUE(registry.Take("reg-1").Handle.Id().empty());
  registry.Erase("reg-1");  // absent: nothing happens

  // A default record has no poll interface or data, a count of 0 and no client.
  QOVAConnectionRecord empty;
  EXPECT_EQ(nullptr, empty.LongPoll);
  EXPECT_EQ(nullptr, empty.LongPollData);
  EXPECT_EQ(0, empty.ForceCheckJournalCount);
  EXPECT_FALSE(empty.OwnsSyncAPI);
  EXPECT_FALSE(empty.SyncAPI);
}

// FindCached matches the given name against the last component of the server root and the auth
// key; among matches the smallest id wins, so cache-b beats cache-d, and cache-a belongs to
// another user.
TEST(ConnectionRegistry, FindCachedMatchesLastComponentAndUser) {
  QOVAConnectionRegistry& registry = QOVAConnectionRegistry::Instance();
  registry.Set("cache-b", MadeRecord("cache-b", "/R/Work", "key-1"));
  registry.Set("cache-a", MadeRecord("cache-a", "/R/Work", "key-2"));
  registry.Set("cache-c", MadeRecord("cache-c", "Plain", "key-1"));
  registry.Set("cache-d", MadeRecord("cache-d", "/R/Work", "key-1"));
  QOVAAuthHandle user1, user3;
  user1.AuthKey("key-1");
  user3.AuthKey("key-3");

  QOVAConnectionRecord found;
  ASSERT_TRUE(registry.FindCached("Work", user1, found));
  EXPECT_EQ("cache-b", found.Handle.Id());  // first in key order for that user
  ASSERT_TRUE(registry.FindCached("Plain", user1, found));
  EXPECT_EQ("cache-c", found.Handle.Id());
  // "R" is a component of "/R/Work", but not its last one, so it matches nothing.
  EXPECT_FALSE(registry.FindCached("R", user1, found));
  EXPECT_FALSE(registry.FindCached("Work", user3, found));
  for (const char* id : {"cache-a", "cache-b", "cache-c", "cache-d"}) registry.Erase(id);
  EXPECT_FALSE(registry.FindCached("Work", user1, found));
}

// WrapSyncAPI marks an application-owned client as static and never deletes it; an engine-owned
// client is deleted when the last shared copy is released; a null client gives an empty pointer.
TEST(ConnectionRegistry, WrappedClientIsDestroyedOnlyWhenTheEngineOwnsIt) {
  std::atomic<int> destroyed{0};
  {
    ScriptedSyncAPI application;
    application.SetDestroyedFlag(&destroyed);
    // The flag is set false first, so seeing it true afterwards shows that wrapping set it.
    application.StaticInstance(false);
    {
      boost::shared_ptr<QOVASyncAPI> shared = WrapSyncAPI(&application, false);
      EXPECT_TRUE(application.StaticInstance());
    }
    EXPECT_EQ(0, destroyed.load());
  }
  EXPECT_EQ(1, destroyed.load());  // by its own scope

  destroyed = 0;
  ScriptedSyncAPI* owned = new ScriptedSyncAPI();
  owned->SetDestroyedFlag(&destroyed);
  boost::shared_ptr<QOVASyncAPI> first = WrapSyncAPI(owned, true);
  EXPECT_FALSE(owned->StaticInstance());
  boost::shared_ptr<QOVASyncAPI> second = first;
  first.reset();
  EXPECT_EQ(0, destroyed.load());
  second.reset();
  EXPECT_EQ(1, destroyed.load());

  EXPECT_FALSE(WrapSyncAPI(nullptr, true));
}

// --- path and key rules -------------------------------------------------------------

TEST(ServerPathRules, MakeServerPath) {
  // When neither side has a separator at the join a slash is added, when one side has one the
  // parts are simply joined, and when both do one is dropped; an empty name returns the base.
  struct Case {
    const char* base;
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"/r", "/a", "/r/a"},     {"/r/", "a", "/r/a"},  {"/r", "", "/r"},       {"", "a", "/a"},
      {"/r\\", "\\a", "/r\\a"}, {"/r", "a/", "/r/a/"}, {"/r", "//a", "/r//a"}, {"", "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, MakeServerPath(c.base, c.name)) << c.base << " + " << c.name;
}

// Backslashes become slashes and all leading and trailing separators are removed, so a path made
// only of separators becomes empty.
TEST(ServerPathRules, NormalizeServerPath) {
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"/R/dromel.store/", "R/dromel.store"},
      {"\\a\\b\\", "a/b"},
      {"//a//", "a"},
      {"/", ""},
      {"", ""},
      {"a/b", "a/b"},
      {"\\/a\\/", "a"},
      {"/a\\b/", "a/b"},
  };
  for (const Case& c : cases) {
    std::string path = c.path;
    NormalizeServerPath(path);
    EXPECT_EQ(c.expected, path) << c.path;
  }
}

// The host of the base, with dots turned into underscores and a trailing slash ignored, and the
// user id with dots turned into underscores, build the prefix. The journal key ends with the
// filter's last component, or "user_root" when that component is empty.
TEST(ServerPathRules, PerUserKeys) {
  struct Case {
    const char* base;
    const char* user;
    const char* filter;
    const char* journalKey;
  };
  const Case cases[] = {
      {"https://sync.example.com/", "u.1", "/",
       "QOVA.User.sync_example_com.u_1.SS.Journal.user_root.Next"},
      {"https://sync.example.com", "u", "/x/dromel.store",
       "QOVA.User.sync_example_com.u.SS.Journal.dromel_store.Next"},
      {"https://h", "u", "", "QOVA.User.h.u.SS.Journal.user_root.Next"},
      {"https://h", "u", "/x/", "QOVA.User.h.u.SS.Journal.user_root.Next"},
      {"https://h", "u", "Docs", "QOVA.User.h.u.SS.Journal.Docs.Next"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.journalKey, JournalPositionKey(c.base, c.user, c.filter)) << c.filter;
  EXPECT_EQ("QOVA.User.sync_example_com.u_1.SS.Excludes",
            ExclusionKey("https://sync.example.com/", "u.1"));
  EXPECT_EQ("QOVA.User.sync_example_com.u_1.SS.Mounts",
            MountTableKey("https://sync.example.com", "u.1"));
}

// --- call data ------------------------------------------------------------------------

TEST(CallData, BelongsToTheCallingThread) {
  // Call data belongs to the calling thread and not to the handle, so any handle sets it and the
  // free GetCallData reads it.
  QOVAHandle anyHandle;  // its contents are not used
  ASSERT_TRUE(anyHandle.SetCallData("requestid", "r-1"));
  ASSERT_TRUE(anyHandle.SetCallData("nettimeout", 30.0));
  ASSERT_TRUE(anyHandle.SetCallData("flag", true));
  ASSERT_TRUE(anyHandle.SetCallData("json", JsonValue(std::vector<JsonValue>{JsonValue(1.0)})));

  JsonValue value;
  ASSERT_TRUE(GetCallData("requestid", value));
  EXPECT_EQ(JsonValue::StringType, value.GetType());
  EXPECT_EQ("r-1", value.GetString());
  ASSERT_TRUE(GetCallData("nettimeout", value));
  EXPECT_EQ(30.0, value.GetNumber());
  ASSERT_TRUE(GetCallData("flag", value));
  EXPECT_TRUE(value.GetBool());
  ASSERT_TRUE(GetCallData("json", value));
  EXPECT_EQ(JsonValue::ArrayType, value.GetType());

  // Setting an existing name replaces the value instead of adding a second entry.
  ASSERT_TRUE(anyHandle.SetCallData("requestid", std::string("r-2")));  // replaces
  ASSERT_TRUE(GetCallData("requestid", value));
  EXPECT_EQ("r-2", value.GetString());

  // A new thread starts with no call data; what it sets is visible only to itself, and the main
  // thread still reads "r-2" afterwards.
  std::thread other([] {
    JsonValue seen;
    EXPECT_FALSE(GetCallData("requestid", seen));
    EXPECT_FALSE(EraseCallData("requestid"));
    QOVAHandle h;
    EXPECT_TRUE(h.SetCallData("requestid", "other"));
    EXPECT_TRUE(GetCallData("requestid", seen));
    EXPECT_EQ("other", seen.GetString());
  });
  other.join();
  ASSERT_TRUE(GetCallData("requestid", value));
  EXPECT_EQ("r-2", value.GetString());

  // Each erase succeeds once, and after the last one neither reading nor erasing finds anything.
  for (const char* name : {"requestid", "nettimeout", "flag", "json"})
    EXPECT_TRUE(EraseCallData(name));
  EXPECT_FALSE(EraseCallData("requestid"));
  EXPECT_FALSE(GetCallData("flag", value));
  // A map dropped when it became empty is created again on demand.
  ASSERT_TRUE(anyHandle.SetCallData("requestid", "r-3"));
  EXPECT_TRUE(EraseCallData("requestid"));
}

}  // namespace
