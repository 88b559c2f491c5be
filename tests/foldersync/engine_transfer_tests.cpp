// The engine's transfers side by side: a pass hands its uploads and
// downloads to several workers at once, still creates a folder before what
// goes into it, records every finished transfer, and on Stop breaks off the
// running ones without recording them.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "EngineFixture.h"
#include "foldersync/FolderSyncEngine.h"
#include "foldersync/SyncStateDb.h"

namespace qovatest {
namespace {

using namespace TavroQOVA;
using foldersync::FolderSyncEngine;

const int kWidth = 4;

class EngineTransferTest : public EngineTest {
 protected:
  EngineTransferTest() { options_.parallelTransfers = kWidth; }

  FolderSyncEngine& Engine() {
    if (!engine_) engine_ = std::make_unique<FolderSyncEngine>(handle_, Root(), "/Sync", options_);
    return *engine_;
  }

  QOVAErrorType Sync() {
    events_.clear();
    return Engine().SyncOnce().GetQOVAError();
  }

  foldersync::SyncTree RecordedBase() {
    std::string error;
    std::unique_ptr<foldersync::SyncStateDb> db =
        foldersync::SyncStateDb::Open(Engine().StateFile(), error);
    EXPECT_TRUE(db) << error;
    foldersync::SyncTree base;
    if (db) EXPECT_TRUE(db->Load(base, error)) << error;
    return base;
  }

  // The recorded base: path -> the entry's remote tag.
  std::map<std::string, std::string> Recorded() {
    std::map<std::string, std::string> recorded;
    for (const auto& [path, entry] : RecordedBase()) recorded[path] = entry.etag;
    return recorded;
  }

  // The remote file's facts as the record should hold them.
  foldersync::SyncEntry RemoteFacts(const std::string& relative) {
    TavroQOVA::QOVAFileObj item;
    EXPECT_TRUE(RemoteInfo(relative, item)) << relative;
    foldersync::SyncEntry entry;
    entry.etag = item.ETag;
    entry.md5 = item.MD5;
    for (char& c : entry.md5) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    entry.remoteId = RemoteId(relative);
    return entry;
  }

  // Before each transfer: notes one whose folder is not there yet (by
  // `folderThere`, on the worker), and lets the first kWidth transfers
  // through only once all of them have started, so that a pass which runs
  // them one at a time shows it.
  void WatchTransfers(std::function<bool(const std::string& folder)> folderThere) {
    Engine().SetBeforeTransferForTest([this, folderThere](const std::string& path) {
      const size_t slash = path.rfind('/');
      const bool orphan = slash != std::string::npos && !folderThere(path.substr(0, slash));
      std::unique_lock<std::mutex> lock(mutex_);
      if (orphan) orphans_.push_back(path);
      if (++started_ > kWidth) return;
      arrived_.notify_all();
      // Bounded: only a pass that does not run them together waits it out.
      if (arrived_.wait_for(lock, std::chrono::seconds(30), [this] { return started_ >= kWidth; }))
        ++together_;
    });
  }

  std::unique_ptr<FolderSyncEngine> engine_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  int started_ = 0;                   // guarded by mutex_
  int together_ = 0;                  // guarded by mutex_
  std::vector<std::string> orphans_;  // guarded by mutex_
  bool written_ = false;
};

// 3 folders of 6 files and 2 files beside them: "d1/f3" holds "d1/f3 content".
std::vector<std::string> MakeFiles(const std::function<void(const std::string&)>& make) {
  std::vector<std::string> files{"a", "b"};
  for (int folder = 0; folder < 3; ++folder)
    for (int file = 0; file < 6; ++file)
      files.push_back("d" + std::to_string(folder) + "/f" + std::to_string(file));
  for (const std::string& file : files) make(file);
  return files;
}

// Each direction: the files go over several at once, each into a folder
// made before it in the same pass, and each transfer is recorded with the
// remote version's tag.
struct Direction {
  const char* name;
  bool upload;
};

class EngineTransferDirectionTest : public EngineTransferTest,
                                    public ::testing::WithParamInterface<Direction> {};

TEST_P(EngineTransferDirectionTest, ManyFilesGoSideBySideAndEachIsRecorded) {
  ASSERT_EQ(Sync(), QOVA_OK) << Events();  // creates /Sync
  const bool upload = GetParam().upload;
  const std::vector<std::string> files = MakeFiles([this, upload](const std::string& file) {
    if (upload) return WriteLocal(file, file + " content");
    const size_t slash = file.rfind('/');
    if (slash != std::string::npos && !RemoteExists(file.substr(0, slash)))
      MakeRemoteFolder(file.substr(0, slash));
    WriteRemote(file, file + " content");
  });
  WatchTransfers([this, upload](const std::string& folder) {
    return upload ? RemoteExists(folder) : LocalExists(folder);
  });

  ASSERT_EQ(Sync(), QOVA_OK) << Events();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(together_, kWidth) << "the first transfers did not run at once";
    EXPECT_EQ(orphans_, std::vector<std::string>{}) << "transfers before their folder";
  }
  EXPECT_EQ(Count(upload ? FOLDER_SYNC_UPLOADED : FOLDER_SYNC_DOWNLOADED), files.size())
      << Events();
  const std::map<std::string, std::string> recorded = Recorded();
  for (const std::string& file : files) {
    EXPECT_EQ(upload ? ReadRemote(file) : ReadLocal(file), file + " content");
    QOVAFileObj item;
    ASSERT_TRUE(RemoteInfo(file, item)) << file;
    const auto found = recorded.find(file);
    ASSERT_NE(found, recorded.end()) << file << " was not recorded";
    EXPECT_EQ(found->second, item.ETag) << file;
  }
  EXPECT_EQ(recorded.size(), files.size() + 3);  // and the folders
}

INSTANTIATE_TEST_SUITE_P(Directions, EngineTransferDirectionTest,
                         ::testing::Values(Direction{"Upload", true}, Direction{"Download", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTransferTest, StopBreaksOffRunningTransfersRecordsNoneAndTheNextPassConverges) {
  ASSERT_EQ(Sync(), QOVA_OK) << Events();  // creates /Sync
  std::vector<std::string> files;
  for (int file = 0; file < 2 * kWidth; ++file) {
    files.push_back("f" + std::to_string(file));
    WriteLocal(files.back(), "content " + files.back());
  }
  // The first kWidth uploads are held by the server far longer than the
  // test runs: only a cancelled request lets the pass end.
  server_.InjectFault(R"({"method":"PUT","path":"*/f*","delayMs":600000,"count":)" +
                      std::to_string(kWidth) + "}");

  QOVAError result(QOVA_OK);
  std::thread control([this, &result] { result = Engine().SyncOnce(); });
  // Until the server holds all of them (its queue of faults is used up).
  for (int wait = 0; wait < 3000; ++wait) {
    if (server_.Control("GET", "/_dev/faults", "").find("delayMs") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server_.Control("GET", "/_dev/faults", "").find("delayMs"), std::string::npos);
  Engine().Stop();
  control.join();
  EXPECT_EQ(result.GetQOVAError(), QOVA_ERR_CANCELLED);
  EXPECT_EQ(Count(FOLDER_SYNC_UPLOADED), 0u) << Events();
  EXPECT_EQ(Count(FOLDER_SYNC_ERROR), 0u) << "a cancelled transfer is no failure:\n" << Events();
  for (const std::string& file : files) EXPECT_EQ(Recorded().count(file), 0u) << file;

  // A new engine on the same state finishes the job.
  engine_.reset();
  ASSERT_EQ(Sync(), QOVA_OK) << Events();
  const std::map<std::string, std::string> recorded = Recorded();
  for (const std::string& file : files) {
    EXPECT_EQ(ReadRemote(file), "content " + file);
    EXPECT_EQ(recorded.count(file), 1u) << file;
  }
  EXPECT_EQ(LocalPaths(), files);  // no part file left behind
}

TEST_F(EngineTransferTest, AnUploadRecordsTheVersionItsAnswerNames) {
  // Asking for the file's facts after the upload would fail: the answer to
  // the upload itself has to tell them.
  WriteLocal("a.txt", "a1");
  server_.InjectFault(R"({"method":"GET","path":"*a.txt*","status":404,"count":1000})");
  ASSERT_EQ(Sync(), QOVA_OK) << Events();
  server_.Control("DELETE", "/_dev/faults", "");
  const foldersync::SyncEntry there = RemoteFacts("a.txt");
  const foldersync::SyncEntry recorded = RecordedBase().at("a.txt");
  EXPECT_EQ(recorded.etag, there.etag);
  EXPECT_EQ(recorded.remoteId, there.remoteId);
  EXPECT_EQ(recorded.md5, there.md5);
  EXPECT_EQ(recorded.md5.size(), 32u);
}

TEST_F(EngineTransferTest, AFileWrittenAsItsUploadBeginsIsSentAgainWithoutAConflict) {
  // The scan does not hash a new file; the upload reads it after this
  // write, so what was sent cannot be vouched for as the file's content.
  WriteLocal("a.txt", "a1");
  Engine().SetBeforeTransferForTest([this](const std::string& path) {
    if (path == "a.txt" && !written_) {
      written_ = true;
      WriteLocal("a.txt", "a2, written as the upload began");
    }
  });
  ASSERT_EQ(Sync(), QOVA_OK) << Events();
  EXPECT_EQ(RecordedBase().at("a.txt").md5, "");
  ASSERT_EQ(Sync(), QOVA_OK) << Events();
  EXPECT_EQ(ReadRemote("a.txt"), "a2, written as the upload began");
  EXPECT_EQ(RecordedBase().at("a.txt").md5, RemoteFacts("a.txt").md5);
  // The remote side changes next: a plain download, no conflict.
  WriteRemote("a.txt", "a3 remote");
  ASSERT_EQ(Sync(), QOVA_OK) << Events();
  EXPECT_EQ(ReadLocal("a.txt"), "a3 remote");
  EXPECT_EQ(LocalPaths(), std::vector<std::string>{"a.txt"}) << Events();
}

}  // namespace
}  // namespace qovatest
