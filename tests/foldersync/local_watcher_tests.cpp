/*
 * Tests LocalWatcher, which watches a root folder tree and returns Change records in batches from
 * Poll. When it cannot list what happened, it instead returns a batch marked rescan with a reason.
 * The fixture starts the watcher with a short quiet period, and Collect joins batches until every
 * expected change has arrived, since timing may split one action over several batches. Tests cover
 * changes deep in the tree as folders are made, moved in and out and removed; hidden part files
 * and excluded paths; de-duplication within a burst; and every case that forces a rescan.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "foldersync/LocalWatcher.h"

namespace TavroQOVA {
namespace foldersync {
namespace {

using Change = LocalWatcher::Change;
using Kind = Change::Kind;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

std::string Show(const Change& c) {
  // Indexed by the Kind value, so this order must follow the enum's order.
  const char* kinds[] = {"created", "modified", "deleted", "moved"};
  return std::string(kinds[static_cast<int>(c.kind)]) + " " + c.path +
         (c.destPath.empty() ? "" : " -> " + c.destPath) + (c.folder ? " (folder)" : "");
}

std::string Show(const std::vector<Change>& changes) {
  std::string out;
  for (const auto& c : changes) out += Show(c) + "; ";
  return out;
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0); }

  void Start(LocalWatcher::Options options = {}) {
    // A default quiet period is cut to 20 ms so batches come quickly; a test that sets its own
    // value keeps it.
    if (options.quiet == LocalWatcher::Options().quiet) options.quiet = milliseconds(20);
    std::string error;
    // Each Start replaces watcher_, which destroys the previous watcher.
    watcher_ = LocalWatcher::Start(root_, options, error);
    ASSERT_TRUE(watcher_) << error;
  }
  std::string Abs(const std::string& rel) const { return root_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& content = "x") {
    std::ofstream(Abs(rel), std::ios::app) << content;
  }
  // The next batch; empty when none comes in a long while.
  LocalWatcher::Batch Next() {
    LocalWatcher::Batch batch;
    EXPECT_TRUE(watcher_->Poll(milliseconds(10000), batch)) << "no batch came";
    return batch;
  }
  // Batches joined until they hold every change in `expected` (a slow
  // moment may split what a test did into two batches), then whatever
  // follows shortly.
  LocalWatcher::Batch Collect(const std::vector<Change>& expected) {
    LocalWatcher::Batch all;
    auto complete = [&] {
      for (const auto& change : expected)
        if (std::find(all.changes.begin(), all.changes.end(), change) == all.changes.end())
          return false;
      return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Stops early on a rescan, since no listed changes will follow, or after 10 s.
    while (!complete() && !all.rescan && std::chrono::steady_clock::now() < deadline) {
      LocalWatcher::Batch batch;
      if (watcher_->Poll(milliseconds(100), batch)) Join(all, std::move(batch));
    }
    LocalWatcher::Batch more;
    // One more short poll gathers changes that trail the expected ones, which the tests comparing
    // whole lists rely on.
    if (watcher_->Poll(milliseconds(100), more)) Join(all, std::move(more));
    return all;
  }
  // Duplicates are dropped, rescan stays set once any batch had it, and the first non-empty reason
  // is kept.
  static void Join(LocalWatcher::Batch& all, LocalWatcher::Batch batch) {
    for (auto& change : batch.changes)
      if (std::find(all.changes.begin(), all.changes.end(), change) == all.changes.end())
        all.changes.push_back(std::move(change));
    all.rescan = all.rescan || batch.rescan;
    if (all.why.empty()) all.why = batch.why;
  }

  qova_test::TempFolder folder_{"watcher"};
  std::string root_ = (folder_.Path() / "root").string();
  std::string outside_ = (folder_.Path() / "outside").string();
  std::unique_ptr<LocalWatcher> watcher_;
};

TEST_F(WatcherTest, SeesChangesAnywhereInTheTreeAsFoldersComeAndGo) {
  ASSERT_EQ(::mkdir(outside_.c_str(), 0755), 0);
  // Folders present before Start must be watched too, as the "old/c" step checks.
  ASSERT_EQ(::mkdir(Abs("old").c_str(), 0755), 0);  // there before the start
  Start();
  auto mv = [&](const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from;
  };
  const struct {
    const char* what;
    std::function<void()> act;
    std::vector<Change> expected;  // all in the batch (others may be too)
  } steps[] = {
      {"create", [&] { Write("a"); }, {{Kind::Created, "a"}}},
      {"edit", [&] { Write("a", "more"); }, {{Kind::Modified, "a"}}},
      {"rename", [&] { mv(Abs("a"), Abs("b")); }, {{Kind::Moved, "a", "b"}}},
      {"in a folder there at the start", [&] { Write("old/c"); }, {{Kind::Created, "old/c"}}},
      {"a new folder tree made at once",
       [&] {
         // The folders and file are made faster than a watch could be added to each new folder,
         // yet every level must be reported.
         fs::create_directories(Abs("x/y/z"));
         Write("x/y/z/f");
       },
       {{Kind::Created, "x", "", true},
        {Kind::Created, "x/y", "", true},
        {Kind::Created, "x/y/z", "", true},
        {Kind::Created, "x/y/z/f"}}},
      {"later inside the new folder", [&] { Write("x/y/z/g"); }, {{Kind::Created, "x/y/z/g"}}},
      {"move a file into it", [&] { mv(Abs("b"), Abs("x/y/b")); }, {{Kind::Moved, "b", "x/y/b"}}},
      {"move the folder", [&] { mv(Abs("x"), Abs("w")); }, {{Kind::Moved, "x", "w", true}}},
      {"inside the moved folder", [&] { Write("w/y/z/h"); }, {{Kind::Created, "w/y/z/h"}}},
      {"delete", [&] { fs::remove(Abs("w/y/z/h")); }, {{Kind::Deleted, "w/y/z/h"}}},
      {"a folder moved out",
       [&] { mv(Abs("w"), outside_ + "/w"); },
       {{Kind::Deleted, "w", "", true}}},
      {"a folder moved in",
       [&] {
         // A tree built outside and moved in arrives at once; each of its levels must be reported
         // as created.
         fs::create_directories(outside_ + "/in/deep");
         std::ofstream(outside_ + "/in/deep/f") << "x";
         mv(outside_ + "/in", Abs("in"));
       },
       {{Kind::Created, "in", "", true},
        {Kind::Created, "in/deep", "", true},
        {Kind::Created, "in/deep/f"}}},
      {"inside the folder moved in", [&] { Write("in/deep/g"); }, {{Kind::Created, "in/deep/g"}}},
      {"a folder removed",
       [&] { fs::remove_all(Abs("old")); },
       {{Kind::Deleted, "old/c"}, {Kind::Deleted, "old", "", true}}},
  };
  bool movedOut = false;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    const auto batch = Collect(step.expected);
    EXPECT_FALSE(batch.rescan) << batch.why;
    for (const auto& change : step.expected)
      EXPECT_NE(std::find(batch.changes.begin(), batch.changes.end(), change), batch.changes.end())
          << "missing " << Show(change) << " in " << Show(batch.changes);
    // Nothing from the folder once it left the tree.
    if (movedOut)
      for (const auto& change : batch.changes)
        EXPECT_NE(change.path.rfind("w/", 0), 0u) << Show(change);
    // Once w is outside, each later step also writes inside it, and the check above ensures no
    // "w/" path leaks into a batch.
    movedOut = movedOut || fs::exists(outside_ + "/w");
    if (movedOut) std::ofstream(outside_ + "/w/y/z/q", std::ios::app) << "not ours any more";
  }
}

TEST_F(WatcherTest, OwnPartFilesAndExcludedPathsAreNotReported) {
  ASSERT_EQ(::mkdir(Abs("build").c_str(), 0755), 0);
  LocalWatcher::Options options;
  // Exclusion sees the full relative path, so "src/build" is still reported while the top-level
  // "build" is not.
  options.excluded = [](const std::string& path) {
    return path == "build" || path.size() > 4 && path.compare(path.size() - 4, 4, ".tmp") == 0;
  };
  Start(options);
  Write(".qova-part-1-abc", "download");
  // Writes to the part file are hidden, and its rename shows only as the creation of "done".
  fs::rename(Abs(".qova-part-1-abc"), Abs("done"));
  Write("build/out.o");
  Write("notes.tmp");
  fs::create_directories(Abs("src/build"));
  // The part file renamed into place is new at its real name.
  const std::vector<Change> expected = {{Kind::Created, "done"},
                                        {Kind::Created, "src", "", true},
                                        {Kind::Created, "src/build", "", true}};
  // Compared as a whole list in order, so any extra change, such as an event from build/out.o or
  // notes.tmp, fails the test.
  EXPECT_EQ(Show(Collect(expected).changes), Show(expected));
}

TEST_F(WatcherTest, ABurstBecomesOneBatchWithEachChangeOnce) {
  LocalWatcher::Options options;
  // With a quiet period of 60 s, only maxDelay can end the batch.
  options.quiet = milliseconds(60000);  // a batch only through maxDelay
  options.maxDelay = milliseconds(50);
  Start(options);
  // Writes keep coming for as long as the test polls: only the longest
  // delay can end the batch.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      Write("log", "line\n");
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  LocalWatcher::Batch batch;
  const bool ready = watcher_->Poll(milliseconds(20000), batch);
  stop = true;
  writer.join();
  ASSERT_TRUE(ready);
  std::set<std::string> distinct;
  // Thousands of appends to "log" must appear at most once for each kind.
  for (const auto& c : batch.changes) EXPECT_TRUE(distinct.insert(Show(c)).second) << Show(c);
  EXPECT_TRUE(distinct.count("created log")) << Show(batch.changes);
}

TEST_F(WatcherTest, LostEventsAskForARescan) {
  fs::create_directories(Abs("a/b/c"));
  {
    // The kernel dropped events.
    Start();
    Write("f");
    // The Write comes before the simulated overflow, and yet the batch holds no changes, only the
    // rescan.
    watcher_->SimulateOverflowForTest();
    const auto batch = Next();
    EXPECT_TRUE(batch.rescan);
    EXPECT_FALSE(batch.why.empty());
    EXPECT_TRUE(batch.changes.empty());
    // After the rescan batch, events are reported one by one again.
    Write("g");
    const auto next = Collect({{Kind::Created, "g"}});
    EXPECT_FALSE(next.rescan);
    // The append opens a new file and writes to it, so both a creation and a modification are
    // listed.
    EXPECT_EQ(Show(next.changes), "created g; modified g; ");

    // The events lost held a new folder, a folder moved and one moved out:
    // after the rescan batch the watches follow the tree as it is now.
    ASSERT_EQ(::mkdir(outside_.c_str(), 0755), 0);
    fs::create_directories(Abs("late"));
    fs::rename(Abs("a/b"), Abs("moved"));
    fs::rename(Abs("a"), outside_ + "/a");
    // Reading the watcher's descriptor dry discards the real events of the moves above, so only
    // the rescan can make the watches follow the tree.
    char drain[64 * 1024];
    while (::read(watcher_->Fd(), drain, sizeof drain) > 0) {
    }
    watcher_->SimulateOverflowForTest();
    EXPECT_TRUE(Next().rescan);
    Write("late/f");
    Write("moved/c/f");
    // Writes under the folder moved out must not be reported.
    std::ofstream(outside_ + "/a/f") << "x";
    const auto after = Collect({{Kind::Created, "late/f"}, {Kind::Created, "moved/c/f"}});
    EXPECT_FALSE(after.rescan);
    EXPECT_EQ(Show(after.changes),
              "created late/f; modified late/f; created moved/c/f; modified moved/c/f; ");
  }
  {
    // More folders than may be watched: some changes would go unseen.
    LocalWatcher::Options options;
    // Limits on watches: exceeding one yields a rescan rather than silently missing changes.
    options.maxWatches = 3;
    Start(options);
    Write("a/f");
    EXPECT_TRUE(Next().rescan);
    options.maxWatches = 4;
    Start(options);
    fs::create_directories(Abs("a/b/c/d"));
    EXPECT_TRUE(Next().rescan);
  }
  {
    // Too many changes at once to list.
    LocalWatcher::Options options;
    // Ten new files are more changes than the five allowed, so a rescan is asked for instead.
    options.maxChanges = 5;
    Start(options);
    for (int i = 0; i < 10; ++i) Write("many" + std::to_string(i));
    EXPECT_TRUE(Next().rescan);
  }
  {
    // The synced folder itself goes.
    Start();
    // Removing the watched root itself yields a rescan.
    fs::remove_all(root_);
    EXPECT_TRUE(Next().rescan);
  }
  std::string error;
  // Start fails on a missing root and sets an error.
  EXPECT_FALSE(LocalWatcher::Start(root_, {}, error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace foldersync
}  // namespace TavroQOVA
