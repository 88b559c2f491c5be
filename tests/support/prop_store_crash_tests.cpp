// A process that dies at any instant while it stores journal positions: after
// every kill the store file parses and holds either the last position the
// writer saw saved or the one it was saving, never an older, mixed or empty one;
// and the temporary files such kills leave are cleaned up later.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "engine/QOVAServerPath.h"
#include "support/QOVAPropStore.h"

namespace {

namespace fs = std::filesystem;
using TavroQOVA::QOVAFilePath;
using TavroQOVA::QOVAPropStore;

std::string Position(std::uint64_t n) { return "journal-position-" + std::to_string(n); }

// Parses "journal-position-<n>"; false for anything else.
bool PositionNumber(const std::string& text, std::uint64_t& n) {
  const std::string prefix = Position(0).substr(0, Position(0).size() - 1);
  if (text.compare(0, prefix.size(), prefix) != 0 || text.size() == prefix.size()) return false;
  n = 0;
  for (size_t i = prefix.size(); i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  return true;
}

class PropStoreCrashTest : public ::testing::Test {
 protected:
  qova_test::TempFolder folder{"qova_store_crash"};
  const std::string file = (folder.Path() / "QOVAEng.cfg").string();
  const std::string key = TavroQOVA::JournalPositionKey("https://127.0.0.1:8443/", "alice", "Root");

  std::size_t TempFiles() const {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder.Path()))
      count += entry.path().filename().string().rfind("QOVAEng.cfg.tmp.", 0) == 0;
    return count;
  }
};

// The child stores positions from `first` on, one access block each, and
// reports every saved number through `report` (8 bytes each).
[[noreturn]] void WritePositions(const std::string& file, const std::string& key,
                                 std::uint64_t first, int report) {
  ::alarm(10);  // should the parent be gone
  QOVAPropStore store;
  if (!store.Open(QOVAFilePath(file), false)) ::_exit(2);
  for (std::uint64_t n = first;; ++n) {
    store.BeginAccess();
    store.Put(key, Position(n));
    store.EndAccess();
    if (::write(report, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) ::_exit(3);
  }
}

TEST_F(PropStoreCrashTest, EveryKillLeavesASavedPosition) {
  {
    QOVAPropStore store;
    ASSERT_TRUE(store.Open(QOVAFilePath(file), true));
    store.BeginAccess();
    store.Put(key, Position(0));
    // Other users' state makes each save a file of some size.
    for (int user = 0; user < 50; ++user)
      store.Put(TavroQOVA::JournalPositionKey("https://127.0.0.1:8443/",
                                              "user" + std::to_string(user), "Root"),
                std::string(100, 'x'));
    store.EndAccess();
  }

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // The kill comes after a random number of saves the writer reported and a
  // random pause of about one save's length, so it lands anywhere in a save.
  std::uniform_int_distribution<int> savesFirst(0, 2);
  std::uniform_int_distribution<int> pause(0, 4000);  // microseconds
  std::uint64_t stored = 0, required = 0;
  int killedMidSave = 0;
  for (int round = 0; round < 220; ++round) {
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(report[0]);
      WritePositions(file, key, stored + 1, report[1]);
    }
    ::close(report[1]);
    std::uint64_t acknowledged = stored, n = 0;
    const int wait = savesFirst(random);
    for (int i = 0; i < wait && ::read(report[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n);
         ++i)
      acknowledged = n;
    required += wait;
    std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer exited with " << WEXITSTATUS(status);
    while (::read(report[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) acknowledged = n;
    ::close(report[0]);

    QOVAPropStore reader;
    ASSERT_TRUE(reader.Open(QOVAFilePath(file), false))
        << "round " << round << ": the file does not parse";
    std::string text;
    ASSERT_TRUE(reader.Get(key, text)) << "round " << round;
    std::uint64_t found = 0;
    ASSERT_TRUE(PositionNumber(text, found)) << "round " << round << ": " << text;
    // The save in flight at the kill may or may not have landed.
    ASSERT_TRUE(found == acknowledged || found == acknowledged + 1)
        << "round " << round << ": found " << found << ", last saved " << acknowledged;
    killedMidSave += found == acknowledged + 1;
    std::string other;
    ASSERT_TRUE(reader.Get(
        TavroQOVA::JournalPositionKey("https://127.0.0.1:8443/", "user49", "Root"), other));
    EXPECT_EQ(other, std::string(100, 'x'));
    stored = found;
  }
  EXPECT_GE(stored, required);
  RecordProperty("killed_between_rename_and_report", killedMidSave);
}

TEST_F(PropStoreCrashTest, OpenRemovesOnlyStaleTemporaryFiles) {
  {
    QOVAPropStore store;
    ASSERT_TRUE(store.Open(QOVAFilePath(file), true));
  }
  const std::string stale = file + ".tmp.AbC123";
  const std::string fresh = file + ".tmp.XyZ789";
  const std::string unrelated = file + ".tmp.toolongname";
  for (const std::string& path : {stale, fresh, unrelated}) std::ofstream(path) << "<?xml";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(stale, old);
  fs::last_write_time(unrelated, old);
  // A link named like a temporary file is not followed or removed.
  const std::string link = file + ".tmp.Link01";
  const std::string linked = (folder.Path() / "kept").string();
  std::ofstream(linked) << "kept";
  fs::create_symlink(linked, link);
  const timespec longAgo[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), longAgo, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, linked.c_str(), longAgo, 0), 0);

  QOVAPropStore store;
  ASSERT_TRUE(store.Open(QOVAFilePath(file), false));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));  // may be another process's save in progress
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(linked));
  EXPECT_EQ(TempFiles(), 3u);
}

}  // namespace
