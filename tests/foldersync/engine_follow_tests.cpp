// Follow(): passes started by either side's changes, ended by Stop() from
// another thread. Waits are bounded by deadlines, never asserted on.

#include <atomic>
#include <chrono>
#include <thread>

#include "EngineFixture.h"

namespace qovatest {
namespace {

using namespace TavroQOVA;

using EngineFollowTest = EngineTest;

// Polls `done` until it holds or a generous deadline passes.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

TEST_F(EngineFollowTest, BothSidesKeepInStepUntilStopped) {
  // Events arrive on the control thread; the test thread only reads the disk
  // and the server.
  options_.onEvent = nullptr;
  // No periodic pass within the test: only the hints of both sides start passes.
  options_.rescanSeconds = 3600;
  WriteLocal("first.txt", "first");
  QOVAFolderSync& pair = Pair();
  std::atomic<int> result{-1};
  std::thread control([&] { result = pair.Follow().GetQOVAError(); });

  EXPECT_TRUE(Eventually([&] { return ReadRemote("first.txt") == "first"; }));
  WriteRemote("from-server.txt", "remote");
  EXPECT_TRUE(Eventually([&] { return ReadLocal("from-server.txt") == "remote"; }));
  WriteLocal("from-here.txt", "local");
  EXPECT_TRUE(Eventually([&] { return ReadRemote("from-here.txt") == "local"; }));

  pair.Stop();
  control.join();
  EXPECT_EQ(result.load(), QOVA_OK);
}

TEST_F(EngineFollowTest, RemoteChangesDoNotWaitForTheLocalSettling) {
  options_.onEvent = nullptr;
  // Only a hint can start a pass within the test, and a local change would
  // wait out the settling: a remote one, reported once complete, must not.
  options_.rescanSeconds = 3600;
  options_.settleMilliseconds = 3600 * 1000;
  WriteLocal("first.txt", "first");
  QOVAFolderSync& pair = Pair();
  std::atomic<int> result{-1};
  std::thread control([&] { result = pair.Follow().GetQOVAError(); });

  // The first pass is over once its upload is there; an upload leaves the
  // local side untouched, so no local hint starts a pass after it.
  EXPECT_TRUE(Eventually([&] { return ReadRemote("first.txt") == "first"; }));
  WriteRemote("from-server.txt", "remote");  // reported through the long poll
  EXPECT_TRUE(Eventually([&] { return ReadLocal("from-server.txt") == "remote"; }));

  pair.Stop();
  control.join();
  EXPECT_EQ(result.load(), QOVA_OK);
}

TEST_F(EngineFollowTest, StopBeforeFollowReturnsAtOnce) {
  QOVAFolderSync& pair = Pair();
  pair.Stop();
  EXPECT_EQ(pair.Follow().GetQOVAError(), QOVA_OK);
}

}  // namespace
}  // namespace qovatest
