/*
 * Provides EngineTest, a fixture for folder-sync engine tests. For each test it starts a
 * development server, opens a session as alice and a connection with overrides that point at that
 * server, and creates temporary local and state folders. The QOVAFolderSync under test is built on
 * the first call to Pair() from options_ as they stand at that moment, so a test must change
 * options_ before that first call. Helpers read and write the local side below Root() and, through
 * the same connection, the remote side below /Sync. Record appends each engine event to events_,
 * which SyncOnce clears before each pass, and onEvent_ lets a test act between two steps of a
 * pass.
 */
#pragma once
// Engine tests: a development server per test, one connection to it, a local
// folder and a state folder per test, and a QOVAFolderSync that records every
// event. The remote side is also written directly (the "third writer")
// through the same connection.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ConfigFolderEnvironment.h"
#include "DevServer.h"
#include "TestSupport.h"
#include "qova/QOVAAuthentication.h"
#include "qova/QOVAEng.h"
#include "qova/QOVAEngOverrides.h"
#include "qova/QOVAFolderSync.h"
#include "qova/QOVANetworkSettings.h"

namespace qovatest {

// As an inline variable, this is defined once however many test files include the header, so the
// environment is registered once, during static initialisation.
inline ::testing::Environment* const kEngineEnvironment =
    ::testing::AddGlobalTestEnvironment(new ConfigFolderEnvironment("qova_fsengine"));

// The event's fields are copied into strings so that they stay readable after the callback
// returns.
struct RecordedEvent {
  TavroQOVA::QOVAFolderSyncAction action;
  std::string path;
  std::string destPath;
  std::string detail;
};

class EngineTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so server_ already exists here and its CA file can be
  // put into QOVA_CA_FILE; caEnv_ is built from the variable's name before the setenv runs.
  EngineTest() : caEnv_("QOVA_CA_FILE") { ::setenv("QOVA_CA_FILE", server_.CaFile().c_str(), 1); }

  void SetUp() override {
    using namespace TavroQOVA;
    // A failed ASSERT ends SetUp, and TearDown then skips whichever of the connection and the
    // session was never created.
    ASSERT_EQ(QOVAAuthentication::CreateNewSession(server_.BaseUrl(), QOVANetworkSettings(),
                                                   nullptr, auth_)
                  .GetQOVAError(),
              QOVA_OK);
    std::string unused;
    ASSERT_EQ(
        QOVAAuthentication::SetUserCredentials(auth_, "alice", "alice-pw", unused).GetQOVAError(),
        QOVA_OK);
    // Points the sync base at the test server, forces POSIX paths and sets the journal check count
    // to 1.
    QOVAEngOverrides overrides;
    overrides.SyncBase(server_.BaseUrl());
    overrides.ForcePosixPaths(true);
    overrides.ForceCheckJournalCount(1);
    ASSERT_EQ(QOVAEng::CreateQOVAConnection(auth_, W("Root"), "device-engine", handle_, &overrides)
                  .GetQOVAError(),
              QOVA_OK);
    // The local root must exist before Pair() builds the sync pair on it.
    std::filesystem::create_directories(Root());
    options_.device = "laptop";
    options_.stateFolder = (state_.Path() / "state").string();
    options_.onEvent = &EngineTest::Record;
    options_.eventContext = this;
    // Short rescan and settle times keep each pass quick.
    options_.rescanSeconds = 1;
    options_.settleMilliseconds = 50;
  }

  void TearDown() override {
    // The pair is destroyed before the connection it holds is removed, and the connection before
    // the session.
    pair_.reset();
    if (!handle_.Id().empty()) TavroQOVA::QOVAEng::RemoveQOVAConnection(handle_);
    if (!auth_.AuthKey().empty()) TavroQOVA::QOVAAuthentication::TerminateSession(auth_);
  }

  // The pair under test, made with the options as they are now.
  TavroQOVA::QOVAFolderSync& Pair() {
    // The pair is built lazily and then kept, so later changes to options_ do not reach it.
    if (!pair_)
      pair_ = std::make_unique<TavroQOVA::QOVAFolderSync>(handle_, Root(), "/Sync", options_);
    return *pair_;
  }

  TavroQOVA::QOVAErrorType SyncOnce() {
    // Clears events_ so that Count and Events describe this pass alone.
    events_.clear();
    return Pair().SyncOnce().GetQOVAError();
  }

  // --- the local side ------------------------------------------------------
  std::string Root() const { return (local_.Path() / "Sync").string(); }
  std::string Local(const std::string& relative) const { return Root() + "/" + relative; }
  void WriteLocal(const std::string& relative, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(Local(relative)).parent_path());
    // Parent folders are created first; the file is then truncated and written in binary mode.
    std::ofstream(Local(relative), std::ios::binary | std::ios::trunc) << content;
  }
  std::string ReadLocal(const std::string& relative) const {
    std::stringstream content;
    content << std::ifstream(Local(relative), std::ios::binary).rdbuf();
    return content.str();
  }
  bool LocalExists(const std::string& relative) const {
    struct stat info;
    // lstat does not follow links, so a symbolic link counts as present even when its target is
    // missing.
    return ::lstat(Local(relative).c_str(), &info) == 0;
  }
  // Every local path below the root (relative, sorted), part files included.
  std::vector<std::string> LocalPaths() const {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Root()))
      paths.push_back(entry.path().lexically_relative(Root()).generic_string());
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  // --- the remote side (the third writer) ---------------------------------
  static std::string RemoteFolderOf(const std::string& relative) {
    // Maps "a/b.txt" to "/Sync/a" and "b.txt" to "/Sync".
    const size_t slash = relative.rfind('/');
    return "/Sync" + (slash == std::string::npos ? "" : "/" + relative.substr(0, slash));
  }
  static std::string NameOf(const std::string& relative) {
    const size_t slash = relative.rfind('/');
    return slash == std::string::npos ? relative : relative.substr(slash + 1);
  }
  bool RemoteInfo(const std::string& relative, TavroQOVA::QOVAFileObj& item) {
    return TavroQOVA::QOVAEng::GetRemoteAssetInfo(handle_, W(RemoteFolderOf(relative)),
                                                  W(NameOf(relative)), item)
               .GetQOVAError() == TavroQOVA::QOVA_OK;
  }
  bool RemoteExists(const std::string& relative) {
    TavroQOVA::QOVAFileObj item;
    return RemoteInfo(relative, item);
  }
  // The item's id, as listings tell it ("" when it is not there).
  std::string RemoteId(const std::string& relative) {
    // Lists the folder non-recursively and matches on the name; a failed listing also leaves it
    // returning "".
    TavroQOVA::QOVAFileObjList items;
    std::string etag;
    TavroQOVA::QOVAEng::ListFolder(handle_, W(RemoteFolderOf(relative)), items, etag, false);
    for (const auto& item : items)
      if (U(item.Name) == NameOf(relative)) return item.Id;
    return "";
  }
  // Creates or replaces a remote file (its folder must exist).
  void WriteRemote(const std::string& relative, const std::string& content) {
    using namespace TavroQOVA;
    // The content is staged in upload.tmp in the state folder, which each call overwrites.
    const std::string source = (state_.Path() / "upload.tmp").string();
    std::ofstream(source, std::ios::binary | std::ios::trunc) << content;
    QOVAFileObj existing;
    // An existing item is updated with its current ETag; otherwise a new upload is made.
    const QOVAError result =
        RemoteInfo(relative, existing)
            ? QOVAEng::UpdateFile(handle_, QOVAFilePath(source), W(RemoteFolderOf(relative)),
                                  W(NameOf(relative)), existing.ETag, "", "", nullptr, nullptr,
                                  FILE_TRANSFER_DEFAULT)
            : QOVAEng::UploadFile(handle_, QOVAFilePath(source), W(RemoteFolderOf(relative)),
                                  W(NameOf(relative)), "", "", nullptr, nullptr,
                                  FILE_TRANSFER_DEFAULT);
    ASSERT_EQ(result.GetQOVAError(), QOVA_OK) << relative;
  }
  void MakeRemoteFolder(const std::string& relative) {
    ASSERT_EQ(
        TavroQOVA::QOVAEng::MakeFolder(handle_, W(RemoteFolderOf(relative)), W(NameOf(relative)))
            .GetQOVAError(),
        TavroQOVA::QOVA_OK);
  }
  std::string ReadRemote(const std::string& relative) {
    const std::string target = (state_.Path() / "download.tmp").string();
    // The old download.tmp is removed first; on any download error "<missing>" is returned instead
    // of file content.
    std::filesystem::remove(target);
    std::string etag;
    const auto result = TavroQOVA::QOVAEng::DownloadFile(
        handle_, W(RemoteFolderOf(relative)), W(NameOf(relative)), TavroQOVA::QOVAFilePath(target),
        etag, nullptr, nullptr, TavroQOVA::FILE_TRANSFER_DEFAULT);
    if (result.GetQOVAError() != TavroQOVA::QOVA_OK) return "<missing>";
    std::stringstream content;
    content << std::ifstream(target, std::ios::binary).rdbuf();
    return content.str();
  }
  // Every remote path below /Sync (relative, sorted).
  std::vector<std::string> RemotePaths() {
    TavroQOVA::QOVAFileObjList items;
    std::string etag;
    // A recursive listing of /Sync; a failed listing is recorded as a test failure and yields an
    // empty result.
    EXPECT_EQ(TavroQOVA::QOVAEng::ListFolder(handle_, W("/Sync"), items, etag, true).GetQOVAError(),
              TavroQOVA::QOVA_OK);
    std::vector<std::string> paths;
    for (const auto& item : items) {
      std::string parent = U(item.ParentPath);
      // Adds a trailing slash when it is missing, so that "/Sync/a" plus "b" becomes "/Sync/a/b"
      // and, with the six-character "/Sync/" removed, "a/b".
      if (parent.empty() || parent.back() != '/') parent += '/';
      paths.push_back((parent + U(item.Name)).substr(std::string("/Sync/").size()));
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  // --- events --------------------------------------------------------------
  static void Record(const TavroQOVA::QOVAFolderSyncEvent& event, void* context) {
    // The context is the fixture pointer that SetUp stored in options_.eventContext.
    auto* self = static_cast<EngineTest*>(context);
    self->events_.push_back({event.action, event.path, event.destPath, event.detail});
    // onEvent_ runs after the event has been stored, so events_.back() is the event it receives.
    if (self->onEvent_) self->onEvent_(self->events_.back());
  }
  size_t Count(TavroQOVA::QOVAFolderSyncAction action) const {
    return std::count_if(events_.begin(), events_.end(),
                         [&](const RecordedEvent& event) { return event.action == action; });
  }
  // The events as "action path[ -> dest]" lines, for failure messages.
  std::string Events() const {
    std::string out;
    for (const auto& event : events_)
      out += std::to_string(event.action) + " " + event.path +
             (event.destPath.empty() ? "" : " -> " + event.destPath) +
             (event.detail.empty() ? "" : " (" + event.detail + ")") + "\n";
    return out;
  }

  // Declared first so that it is built before caEnv_ and the constructor body that use its CA
  // file.
  qova_test::DevServer server_;
  qova_test::ScopedEnv caEnv_;
  qova_test::TempFolder local_{"qova_fsengine_local"};
  qova_test::TempFolder state_{"qova_fsengine_state"};
  TavroQOVA::QOVAAuthHandle auth_;
  TavroQOVA::QOVAHandle handle_;
  TavroQOVA::QOVAFolderSyncOptions options_;
  std::unique_ptr<TavroQOVA::QOVAFolderSync> pair_;
  std::vector<RecordedEvent> events_;
  // Runs inside the event callback, on the control thread: a seam to change
  // a side between two steps of a pass.
  std::function<void(const RecordedEvent&)> onEvent_;
};

}  // namespace qovatest
