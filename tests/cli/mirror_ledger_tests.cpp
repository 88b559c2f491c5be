// The mirror's ledger on its own: what it saved comes back after a reload,
// however many changes were made and wherever a kill cut the saving short.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../../cli/MirrorLedger.h"

namespace {

namespace fs = std::filesystem;
using qovacli::MirrorLedger;

class MirrorLedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qova_ledger_XXXXXX").string();
    ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::string dir_;
};

// Every kind of change survives a reload, in the order it was made.
TEST_F(MirrorLedgerTest, ChangesComeBackAfterAReload) {
  {
    MirrorLedger ledger;
    ledger.Load(dir_);
    ledger.Wrote("/a b/one", "aa", "");
    ledger.Wrote("/a b/two", "bb", "b0");
    ledger.Wrote("/keep", "cc", "");
    ledger.Copy("/a b", "/c");
    ledger.Forget("/a b");
    ledger.Skipped("/x/too long");
    ledger.Skipped("/y");
    ledger.Skipped("/y/z");
    ledger.Unskip("/y", true);
    ledger.Wrote("/keep", "dd", "cc");
  }
  MirrorLedger ledger;
  ledger.Load(dir_);
  EXPECT_FALSE(ledger.Knows("/a b/one"));
  EXPECT_TRUE(ledger.IsOurs("/c/one", "aa"));
  EXPECT_TRUE(ledger.IsOurs("/c/two", "b0")) << "the previous content is kept too";
  EXPECT_TRUE(ledger.IsOurs("/keep", "dd"));
  EXPECT_TRUE(ledger.IsOurs("/keep", "cc"));
  EXPECT_EQ(std::vector<std::string>{"/x/too long"}, ledger.SkippedPaths());
}

// Many changes are logged, not rewritten whole each time: the log is
// compacted into a whole copy now and then, and the records stay right, also
// after a kill between writing a whole copy and emptying the log (the old
// log is then replayed over the new copy).
TEST_F(MirrorLedgerTest, ManyChangesKeepTheLogShortAndTheRecordsRight) {
  const int kFiles = 300;
  std::set<std::string> model;  // the paths that must be known
  // At each whole copy: a copy of the folder as a kill then leaves it, and
  // the paths known at that moment.
  std::vector<std::pair<std::string, std::set<std::string>>> kills;
  {
    MirrorLedger ledger(/*minimumLog=*/16);
    ledger.Load(dir_);
    ledger.afterWholeCopy = [&] {
      const std::string killed = dir_ + "/killed" + std::to_string(kills.size());
      fs::create_directory(killed);
      for (const char* name : {"written", "skipped", "changes"})
        fs::copy_file(dir_ + "/" + name, killed + "/" + name);
      kills.emplace_back(killed, model);
    };
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "/f" + std::to_string(i);
      model.insert(name);
      ledger.Wrote(name, "m" + name, "");
      if (i % 2) {
        const std::string previous = "/f" + std::to_string(i - 1);
        model.erase(previous);
        ledger.Forget(previous);
      }
    }
  }
  // At most as many lines as records (150, under 16 bytes each).
  EXPECT_LE(Read("changes").size(), 150u * 16) << Read("changes");
  ASSERT_GT(kills.size(), 2u) << "whole copies were written";
  kills.emplace_back(dir_, model);
  for (const auto& [folder, expected] : kills) {
    SCOPED_TRACE(folder);
    MirrorLedger ledger;
    ledger.Load(folder);
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "/f" + std::to_string(i);
      ASSERT_EQ(expected.count(name) == 1, ledger.IsOurs(name, "m" + name)) << name;
    }
  }
}

// A kill in the middle of an append leaves a last line without its newline:
// it was never saved, and must not forget more than was asked ("/a" of a
// cut "/ab").
TEST_F(MirrorLedgerTest, ACutLastLineIsIgnored) {
  {
    MirrorLedger ledger;
    ledger.Load(dir_);
    ledger.Wrote("/a/x", "11", "");
    ledger.Wrote("/ab", "22", "");
  }
  std::ofstream(dir_ + "/changes", std::ios::binary | std::ios::app) << "F /a";
  MirrorLedger ledger;
  ledger.Load(dir_);
  EXPECT_TRUE(ledger.IsOurs("/a/x", "11"));
  EXPECT_TRUE(ledger.IsOurs("/ab", "22"));
}

}  // namespace
