// `qova sync --once`: two devices (two folders, two state folders) of one
// user, the lines it prints, its summary and its exit codes.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CliFixture.h"

namespace {

using namespace qova_cli_test;
namespace fs = std::filesystem;

// Each device of the one user is told apart only by its name: the name picks its state folder
// under the home folder and its local folder, so two devices share the server and the remote
// "/shared" and nothing else.
class SyncCliTest : public CliTest {
 protected:
  // `qova sync --once` as device `device` (its own state folder and folder).
  CliRun SyncAs(const std::string& device, std::vector<std::string> extra = {}) {
    // Base() carries a "--state-dir" pair, and only the value after it is swapped. Without this,
    // both devices would read and write one state folder and would look like a single device to
    // the server.
    std::vector<std::string> args = Base();
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--state-dir") args[i + 1] = (home_.Path() / ("state-" + device)).string();
    // "--device" sits before the subcommand with the global options. "--once" makes the run end
    // after one pass, so RunCli can wait for it.
    args.insert(args.end(),
                {"--device", device, "sync", Folder(device), "--remote", "/shared", "--once"});
    // Extra flags go after "--once", so tests can add subcommand options such as "--parallel" or
    // "--json".
    args.insert(args.end(), extra.begin(), extra.end());
    return RunCli(args, env_, std::chrono::seconds(60));
  }
  std::string Folder(const std::string& device) const { return Local(device); }
  std::string File(const std::string& device, const std::string& relative) const {
    return Folder(device) + "/" + relative;
  }
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The laptop uploads and the desk downloads. Then both edit plan.txt, and the desk syncs first, so
// its edit is what the remote holds. The laptop, syncing second, reports the conflict and keeps
// its own edit as a copy. A last desk sync brings that copy over.
TEST_F(SyncCliTest, TwoDevicesConvergeAndAConflictIsShownOnce) {
  fs::create_directories(Folder("laptop") + "/docs");
  WriteFile(File("laptop", "docs/plan.txt"), "v1");
  CliRun first = SyncAs("laptop");
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  EXPECT_TRUE(Contains(first.out, "created-remote /docs\n")) << first.out;
  EXPECT_TRUE(Contains(first.out, "uploaded /docs/plan.txt\n")) << first.out;
  EXPECT_TRUE(Contains(first.out, "synced: 1 uploaded, 0 downloaded, 1 folders created"))
      << first.out;

  CliRun second = SyncAs("desk", {"--parallel", "1"});
  ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
  EXPECT_TRUE(Contains(second.out, "downloaded /docs/plan.txt\n")) << second.out;
  EXPECT_EQ(ReadFile(File("desk", "docs/plan.txt")), "v1");

  WriteFile(File("laptop", "docs/plan.txt"), "laptop v2");
  WriteFile(File("desk", "docs/plan.txt"), "desk v2");
  ASSERT_EQ(SyncAs("desk").exitCode, 0);
  // The match stops inside the copy's name, after "(conflict laptop ", so whatever the tool puts
  // in the rest of the name is not pinned down by the test.
  CliRun conflicted = SyncAs("laptop", {"--json"});
  ASSERT_EQ(conflicted.exitCode, 0) << conflicted.out << conflicted.err;
  EXPECT_TRUE(
      Contains(conflicted.out,
               R"({"event":"conflict","path":"/docs/plan.txt","to":"/docs/plan (conflict laptop )"))
      << conflicted.out;
  EXPECT_TRUE(Contains(conflicted.out, R"("conflicts":1)")) << conflicted.out;
  ASSERT_EQ(SyncAs("desk").exitCode, 0);

  // Both folders hold the same two files: the desk's edit and the copy.
  for (const std::string device : {"laptop", "desk"}) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Folder(device) + "/docs"))
      names.push_back(entry.path().filename().string());
    // Two entries in each docs folder: plan.txt holding the desk's edit, and the laptop's conflict
    // copy.
    ASSERT_EQ(names.size(), 2u) << device;
    EXPECT_EQ(ReadFile(File(device, "docs/plan.txt")), "desk v2") << device;
  }
  // Nothing more to do on either side.
  CliRun quiet = SyncAs("laptop");
  EXPECT_EQ(quiet.exitCode, 0);
  EXPECT_TRUE(Contains(quiet.out,
                       "synced: 0 uploaded, 0 downloaded, 0 folders created, 0 moved, "
                       "0 deleted, 0 conflicts"))
      << quiet.out;
}

// All four remote files are deleted locally. With a limit of 2, the whole wave is held: exit code
// 6 and nothing deleted remotely. The desk, syncing fresh, still downloads f0, which shows the
// deletions never reached the server. A limit of 4, equal to the count, lets them through.
TEST_F(SyncCliTest, DeletionWaveIsHeldWithoutATerminal) {
  fs::create_directories(Folder("laptop"));
  for (int i = 0; i < 4; ++i) WriteFile(File("laptop", "f" + std::to_string(i)), "x");
  ASSERT_EQ(SyncAs("laptop").exitCode, 0);
  for (int i = 0; i < 4; ++i) fs::remove(File("laptop", "f" + std::to_string(i)));

  CliRun held = SyncAs("laptop", {"--max-delete", "2"});
  EXPECT_EQ(held.exitCode, 6) << held.out << held.err;
  EXPECT_TRUE(Contains(held.err, "deletions-held")) << held.err;
  CliRun desk = SyncAs("desk");
  ASSERT_EQ(desk.exitCode, 0) << desk.err;
  EXPECT_TRUE(fs::exists(File("desk", "f0")));

  CliRun allowed = SyncAs("laptop", {"--max-delete", "4"});
  EXPECT_EQ(allowed.exitCode, 0) << allowed.out << allowed.err;
  EXPECT_TRUE(Contains(allowed.out, "deleted-remote /f3\n")) << allowed.out;
}

// Without --once: follows both sides; SIGINT and SIGTERM stop it between
// steps with the tool's usual codes.
TEST_F(SyncCliTest, FollowsUntilStopped) {
  fs::create_directories(Folder("laptop"));
  // Each signal is tried on a fresh run. 130 and 143 are 128 plus the signal number (SIGINT is 2,
  // SIGTERM is 15).
  for (const auto& [sig, code] : std::vector<std::pair<int, int>>{{SIGINT, 130}, {SIGTERM, 143}}) {
    std::vector<std::string> args = Base();
    args.insert(args.end(),
                {"--device", "laptop", "sync", Folder("laptop"), "--remote", "/shared"});
    CliChild child(args, env_);
    // The file is only written once "syncing" shows, so it appears while the run is already
    // following the folder rather than in its first scan.
    ASSERT_TRUE(child.WaitForStderr("syncing", std::chrono::seconds(30))) << child.Err();
    // A name per signal keeps each run's "uploaded" line apart from the file the earlier run
    // already uploaded.
    const std::string name = "live-" + std::to_string(sig) + ".txt";
    WriteFile(File("laptop", name), "followed");
    ASSERT_TRUE(child.WaitForOutput("uploaded /" + name, std::chrono::seconds(60)))
        << child.Out() << child.Err();
    // The signal is sent only after the upload is reported, so it lands between steps rather than
    // in the middle of a transfer.
    child.Signal(sig);
    const CliRun run = child.Wait(std::chrono::seconds(30));
    EXPECT_EQ(run.exitCode, code) << run.err;
  }
}

TEST_F(SyncCliTest, UsageErrors) {
  // Every case is rejected with the usage exit code 2 before any sync starts.
  const std::vector<std::vector<std::string>> cases{
      {"sync"},                             // no folder
      {"sync", "a", "b"},                   // two folders
      {"sync", "a", "--max-delete", "-1"},  // not a count
      {"sync", "a", "--remote", "../up"},   // a path the tool refuses
      {"sync", "a", "--once=yes"},          // a flag with a value
      {"sync", "a", "--parallel", "0"},     // no transfer at all
  };
  for (const auto& args : cases) {
    CliRun run = Qova(args);
    EXPECT_EQ(run.exitCode, 2) << args.back() << ": " << run.err;
  }
  CliRun help = Qova({"help", "sync"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(Contains(help.out, "usage: qova [global options] sync LOCALDIR")) << help.out;
}

}  // namespace
