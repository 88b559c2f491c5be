// The engine's safety rules where the plan cannot show them: a side that
// changes between the listing and the step, downloads that only appear
// complete, part files of a killed run, and deletion waves.

#include <fstream>
#include <functional>

#include "EngineFixture.h"

namespace qovatest {
namespace {

using namespace TavroQOVA;

class EngineSafetyTest : public EngineTest {
 protected:
  EngineSafetyTest() { options_.parallelTransfers = 1; }
  // Runs `change` once, right after the step that `action` on `path`
  // reports: steps run in path order, so a change to a later path lands
  // between the pass's look at it and its step for it. Transfers run one at
  // a time for that (side by side, the later one may be done already).
  void ChangeAfter(QOVAFolderSyncAction action, const std::string& path,
                   std::function<void()> change) {
    onEvent_ = [this, action, path, change](const RecordedEvent& event) {
      if (changed_ || event.action != action || event.path != path) return;
      changed_ = true;
      change();
    };
  }
  // "a.txt" and "z.txt" synced, then edited here; the upload of "a.txt"
  // is followed by a remote edit of "z.txt", whose upload then meets a 412.
  void EditBothThenRemoteEditDuringThePass() {
    WriteLocal("a.txt", "a1");
    WriteLocal("z.txt", "z1");
    ASSERT_EQ(SyncOnce(), QOVA_OK) << Events();
    WriteLocal("a.txt", "a2 local");
    WriteLocal("z.txt", "z2 local");
    ChangeAfter(FOLDER_SYNC_UPLOADED, "a.txt", [this] { WriteRemote("z.txt", "z2 remote"); });
  }
  const RecordedEvent* Conflict() const {
    const auto found = std::find_if(events_.begin(), events_.end(), [](const auto& event) {
      return event.action == FOLDER_SYNC_CONFLICT;
    });
    return found == events_.end() ? nullptr : &*found;
  }
  bool changed_ = false;
};

TEST_F(EngineSafetyTest, RemoteChangeAfterTheListingIsNeverOverwritten) {
  EditBothThenRemoteEditDuringThePass();
  ASSERT_EQ(SyncOnce(), QOVA_OK) << Events();
  ASSERT_TRUE(changed_);
  // The upload with the old tag was refused; the next pass saw a conflict.
  EXPECT_EQ(ReadRemote("z.txt"), "z2 remote");
  EXPECT_EQ(ReadLocal("z.txt"), "z2 remote");
  ASSERT_EQ(Count(FOLDER_SYNC_CONFLICT), 1u) << Events();
  const RecordedEvent* conflict = Conflict();
  EXPECT_EQ(ReadLocal(conflict->destPath), "z2 local");
  EXPECT_EQ(ReadRemote(conflict->destPath), "z2 local");
  EXPECT_EQ(ReadRemote("a.txt"), "a2 local");
}

TEST_F(EngineSafetyTest, LocalEditAfterTheScanIsNeverOverwritten) {
  WriteLocal("a.txt", "a1");
  WriteLocal("z.txt", "z1");
  ASSERT_EQ(SyncOnce(), QOVA_OK) << Events();
  WriteRemote("a.txt", "a2 remote");
  WriteRemote("z.txt", "z2 remote");
  ChangeAfter(FOLDER_SYNC_DOWNLOADED, "a.txt", [this] { WriteLocal("z.txt", "z2 local, longer"); });

  ASSERT_EQ(SyncOnce(), QOVA_OK) << Events();
  ASSERT_TRUE(changed_);
  ASSERT_EQ(Count(FOLDER_SYNC_CONFLICT), 1u) << Events();
  const RecordedEvent* conflict = Conflict();
  EXPECT_EQ(ReadLocal(conflict->destPath), "z2 local, longer");
  EXPECT_EQ(ReadRemote(conflict->destPath), "z2 local, longer");
  EXPECT_EQ(ReadLocal("z.txt"), "z2 remote");
  EXPECT_EQ(ReadLocal("a.txt"), "a2 remote");
}

TEST_F(EngineSafetyTest, BrokenDownloadLeavesNothingUnderTheRealName) {
  ASSERT_EQ(SyncOnce(), QOVA_OK) << Events();
  WriteRemote("big.bin", std::string(256 * 1024, 'x'));
  // The body breaks off after some bytes, and the range request that would
  // resume it is refused.
  server_.InjectFault(R"({"method":"GET","path":"*big.bin*","resetAfterBytes":65536,"count":1})");
  server_.InjectFault(R"({"method":"GET","path":"*big.bin*","status":403,"count":1000})");
  EXPECT_NE(SyncOnce(), QOVA_OK) << Events();
  EXPECT_EQ(LocalPaths(), std::vector<std::string>{}) << Events();
  server_.Control("DELETE", "/_dev/faults", "");

  ASSERT_EQ(SyncOnce(), QOVA_OK) << Events();
  EXPECT_EQ(ReadLocal("big.bin"), std::string(256 * 1024, 'x'));
  EXPECT_EQ(LocalPaths(), std::vector<std::string>{"big.bin"});
}

TEST_F(EngineSafetyTest, PartFilesOfAKilledRunAreRemovedAndNeverSynced) {
  WriteLocal("sub/.qova-part-0123456789abcdef", "half a download");
  WriteLocal("..qova-part-0123456789abcdef", "the transfer layer's half");
  WriteLocal("sub/real.txt", "real");
  ASSERT_EQ(SyncOnce(), QOVA_OK) << Events();
  EXPECT_EQ(LocalPaths(), (std::vector<std::string>{"sub", "sub/real.txt"}));
  EXPECT_EQ(RemotePaths(), (std::vector<std::string>{"sub", "sub/real.txt"}));
}

struct WaveCase {
  const char* name;
  long long maxCount;
  int maxPercent;
  bool hasCallback;
  bool asked;  // whether the callback is asked
  bool answer;
  bool deleted;  // whether the deletions were applied
};

class EngineDeleteWaveTest : public EngineTest, public ::testing::WithParamInterface<WaveCase> {
 protected:
  static bool Answer(const QOVAFolderSyncDeleteWave& wave, void* context) {
    auto* self = static_cast<EngineDeleteWaveTest*>(context);
    self->asked_ = wave;
    ++self->questions_;
    return self->GetParam().answer;
  }
  QOVAFolderSyncDeleteWave asked_{};
  int questions_ = 0;
};

TEST_P(EngineDeleteWaveTest, AskedBeforeAnythingIsDeleted) {
  const WaveCase& wave = GetParam();
  options_.maxDeleteCount = wave.maxCount;
  options_.maxDeletePercent = wave.maxPercent;
  if (wave.hasCallback) {
    options_.onDeleteWave = &EngineDeleteWaveTest::Answer;
    options_.deleteWaveContext = this;
  }
  for (int i = 0; i < 12; ++i) WriteLocal("f" + std::to_string(i), std::to_string(i));
  ASSERT_EQ(SyncOnce(), QOVA_OK) << Events();
  EXPECT_EQ(questions_, 0);

  // Made first, so that it cannot reuse a deleted file's inode (a move).
  WriteLocal("new.txt", "applied either way");
  for (int i = 0; i < 12; ++i) std::filesystem::remove(Local("f" + std::to_string(i)));
  ASSERT_EQ(SyncOnce(), QOVA_OK) << Events();
  EXPECT_EQ(questions_, wave.asked ? 1 : 0);
  if (wave.asked) {
    EXPECT_EQ(asked_.remoteDeletions, 12);
    EXPECT_EQ(asked_.localDeletions, 0);
    EXPECT_EQ(asked_.trackedItems, 12);
  }
  EXPECT_EQ(RemoteExists("f0"), !wave.deleted);
  EXPECT_EQ(RemotePaths().size(), wave.deleted ? 1u : 13u);
  EXPECT_EQ(Count(FOLDER_SYNC_DELETIONS_HELD), wave.deleted ? 0u : 1u) << Events();
  EXPECT_TRUE(RemoteExists("new.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineDeleteWaveTest,
    ::testing::Values(WaveCase{"OverCountAnsweredNo", 5, -1, true, true, false, false},
                      WaveCase{"OverCountAnsweredYes", 5, -1, true, true, true, true},
                      WaveCase{"OverShareAnsweredNo", -1, 50, true, true, false, false},
                      WaveCase{"OverShareWithoutCallback", -1, 50, false, false, false, false},
                      WaveCase{"WithinLimitsNotAsked", 20, 100, true, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qovatest

namespace qovatest {
namespace {

// A pass that starts again (a side changed under it) does not ask again:
// one question per SyncOnce, and its answer holds for the passes after it.
TEST_F(EngineSafetyTest, DeletionWaveIsAskedOncePerSync) {
  struct Asked {
    int questions = 0;
    static bool No(const QOVAFolderSyncDeleteWave&, void* context) {
      ++static_cast<Asked*>(context)->questions;
      return false;
    }
  } asked;
  options_.maxDeleteCount = 5;
  options_.onDeleteWave = &Asked::No;
  options_.deleteWaveContext = &asked;
  for (int i = 0; i < 8; ++i) WriteLocal("f" + std::to_string(i), std::to_string(i));
  EditBothThenRemoteEditDuringThePass();
  for (int i = 0; i < 8; ++i) std::filesystem::remove(Local("f" + std::to_string(i)));
  ASSERT_EQ(SyncOnce(), QOVA_OK) << Events();
  ASSERT_TRUE(changed_);
  EXPECT_EQ(asked.questions, 1);
  EXPECT_TRUE(RemoteExists("f0"));
  EXPECT_EQ(ReadRemote("z.txt"), "z2 remote");
}

}  // namespace
}  // namespace qovatest
