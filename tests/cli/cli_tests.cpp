// The qova tool's commands, exit codes and refusals, run as a child process
// against the development server.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CliFixture.h"

namespace {

using namespace qova_cli_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Files in `folder` whose names mark unfinished transfers.
std::vector<std::string> Leftovers(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (Contains(name, "qova-part") || Contains(name, ".vexio-")) names.push_back(name);
  }
  return names;
}

// Refusals that need no server: the command line alone is wrong.
TEST(CliUsage, BadCommandLinesAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{}, "no command"},
      {{"frobnicate"}, "unknown command"},
      {{"--bogus", "ls"}, "unknown option"},
      {{"ls", "-x"}, "unknown option"},
      {{"--count", "3", "watch"}, "unknown option"},  // a command option before its command
      {{"watch", "--count", "0"}, "at least 1"},
      {{"watch", "--count", "x"}, "whole number"},
      {{"mirror", "d", "--idle-exit"}, "needs a value"},
      {{"info"}, "missing argument"},
      {{"mv", "a"}, "missing argument"},
      {{"get", "a", "b", "c"}, "too many"},
      {{"--password", "secret", "ls"}, "never taken from arguments"},
      {{"--root", "a/b", "ls"}, "one folder"},
      {{"--user", "alice", "ls", "//a"}, "empty component"},
      {{"--user", "alice", "info", "a//b"}, "empty component"},
      {{"--user", "alice", "get", "/docs/file.txt/"}, "trailing"},
      {{"--user", "alice", "info", "a\\b"}, "backslash"},
      {{"--user", "alice", "rm", "/ok", "/a/../b"}, "\"..\""},
      {{"--user", "alice", "mv", "/a", "./b"}, "\".\""},
      {{"ls"}, "--user is required"},
  };
  const qova_test::TempFolder home("qova_cli_usage");
  const Env env{{"HOME", home.Path().string()}, {"XDG_CONFIG_HOME", home.Path().string()}};
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& arg : c.args) shown += arg + " ";
    const CliRun run = RunCli(c.args, env, 20s);
    EXPECT_EQ(run.exitCode, 2) << shown << run.err;
    EXPECT_TRUE(Contains(run.err, c.message)) << shown << "-> " << run.err;
    EXPECT_TRUE(run.out.empty()) << shown;
  }
}

TEST(CliUsage, HelpDocumentsCommandsAndExitCodes) {
  const CliRun run = RunCli({"--help"}, {}, 20s);
  ASSERT_EQ(run.exitCode, 0);
  for (const char* part : {"ls [-r]", "mirror LOCALDIR", "--idle-exit", "QOVA_PASSWORD", "Exit codes", "130"})
    EXPECT_TRUE(Contains(run.out, part)) << part;
}

class CliCommands : public CliTest {};

TEST_F(CliCommands, FilesAndFoldersRoundTrip) {
  ASSERT_EQ(Qova({"mkdir", "/docs"}).exitCode, 0);
  std::string content;
  for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i) + "\n";
  WriteFile(Local("notes.txt"), content);

  CliRun run = Qova({"put", Local("notes.txt"), "/docs/"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Stderr is a pipe: no progress bar.
  EXPECT_FALSE(Contains(run.err, "%")) << run.err;

  run = Qova({"--json", "info", "docs/notes.txt"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "\"type\":\"file\"")) << run.out;

  // Uploading again replaces the content.
  const std::string changed = content + "one more line\n";
  WriteFile(Local("notes.txt"), changed);
  ASSERT_EQ(Qova({"put", Local("notes.txt"), "/docs/notes.txt"}).exitCode, 0);

  fs::create_directory(Local("out"));
  run = Qova({"get", "/docs/notes.txt", Local("out")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(Md5Hex(ReadFile(Local("out/notes.txt"))), Md5Hex(changed));
  EXPECT_TRUE(Leftovers(Local("out")).empty());

  ASSERT_EQ(Qova({"mkdir", "/docs/sub"}).exitCode, 0);
  run = Qova({"mv", "/docs/notes.txt", "/docs/sub"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  run = Qova({"mv", "/docs/sub/notes.txt", "/docs/sub/renamed.txt"});
  ASSERT_EQ(run.exitCode, 0) << run.err;

  run = Qova({"ls", "-r", "/docs"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "sub/renamed.txt")) << run.out;
  EXPECT_FALSE(Contains(run.out, "notes.txt")) << run.out;
  run = Qova({"--json", "ls", "/"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "\"path\":\"/docs\",\"name\":\"docs\",\"type\":\"folder\"")) << run.out;

  run = Qova({"rm", "/docs"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  run = Qova({"info", "/docs/sub/renamed.txt"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(Contains(run.err, "not found")) << run.err;
}

TEST_F(CliCommands, LocalAndServiceFailuresHaveTheirExitCodes) {
  WriteFile(Local("a.txt"), "a");
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{"put", Local("missing.txt")}, 3, "No such file"},
      {{"put", files_.Path().string()}, 3, "not a regular file"},
      {{"get", "/a.txt", Local("no/such/folder/a.txt")}, 3, "no such folder"},
      {{"get", "/a.txt", Local("nowhere/")}, 3, "no such folder"},
      {{"get", "/missing.txt", Local("missing.txt")}, 1, "not found"},
      {{"info", "/missing"}, 1, "not found"},
      {{"mkdir", "/no/parent"}, 1, ""},
      {{"--ca", Local("no-ca.pem"), "ls"}, 3, "CA file"},
  };
  for (const Case& c : cases) {
    const CliRun run = Qova(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.args[0] << " " << c.args.back() << ": " << run.err;
    EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
  }
  EXPECT_FALSE(fs::exists(Local("missing.txt")));
  EXPECT_TRUE(Leftovers(files_.Path().string()).empty());

  // Sign-in refused, and a service nobody answers at.
  Env wrong = env_;
  wrong["QOVA_PASSWORD"] = "wrong";
  CliRun run = RunCli([&] { auto a = Base(); a.push_back("ls"); return a; }(), wrong, 60s);
  EXPECT_EQ(run.exitCode, 4) << run.err;
  EXPECT_FALSE(Contains(run.err + run.out, "wrong")) << "the password must never be printed";
  Env noPassword = env_;
  noPassword.erase("QOVA_PASSWORD");
  run = RunCli([&] { auto a = Base(); a.push_back("ls"); return a; }(), noPassword, 60s);
  EXPECT_EQ(run.exitCode, 4) << run.err;
  run = RunCli({"--server", "https://127.0.0.1:1", "--identity", "https://127.0.0.1:1", "--user", "alice",
                "--state-dir", (home_.Path() / "state").string(), "ls"},
               env_, 60s);
  EXPECT_EQ(run.exitCode, 5) << run.err;
}

TEST_F(CliCommands, SeveralPathsAreDeletedInOneBatchWithPerItemFailures) {
  WriteFile(Local("f.txt"), "content");
  ASSERT_EQ(Qova({"put", Local("f.txt"), "/one"}).exitCode, 0);
  ASSERT_EQ(Qova({"put", Local("f.txt"), "/two"}).exitCode, 0);
  ASSERT_EQ(Qova({"mkdir", "/dir"}).exitCode, 0);

  const CliRun run = Qova({"--json", "rm", "/one", "/missing", "/dir", "/two"});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_TRUE(Contains(run.err, "/missing: not found")) << run.err;
  EXPECT_TRUE(Contains(run.out, R"("deleted":["/one","/dir","/two"])")) << run.out;
  EXPECT_TRUE(Contains(run.out, R"("failed":[{"path":"/missing")")) << run.out;
  const CliRun listing = Qova({"ls"});
  ASSERT_EQ(listing.exitCode, 0);
  EXPECT_EQ(listing.out, "");
}

TEST_F(CliCommands, PushMirrorsALocalTreeAndEraseEmptiesTheRoot) {
  ASSERT_EQ(Qova({"mkdir", "/old"}).exitCode, 0);
  fs::create_directories(Local("tree/sub/deeper"));
  WriteFile(Local("tree/top.txt"), "top");
  WriteFile(Local("tree/sub/deeper/leaf.txt"), "leaf");
  CliRun run = Qova({"push", Local("tree")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  run = Qova({"ls", "-r"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "d sub/\nd sub/deeper/\n- sub/deeper/leaf.txt\n- top.txt\n");

  run = Qova({"erase"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  run = Qova({"ls", "-r"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(Qova({"push", Local("no-such-tree")}).exitCode, 3);
}

TEST_F(CliCommands, WatchPrintsChangesFromAnotherDevice) {
  std::vector<std::string> args = Base();
  for (const char* arg : {"--json", "watch", "--count", "2"}) args.push_back(arg);
  CliChild watch(args, env_);
  ASSERT_TRUE(watch.WaitForStderr("watching", 30s)) << watch.Err();

  Change("mkdir", "/incoming");
  Change("create", "/incoming/x.bin", ",\"content\":\"12345\"");
  const CliRun run = watch.Wait(30s);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, R"("kind":"created","type":"folder","path":"/incoming")")) << run.out;
  EXPECT_TRUE(Contains(run.out, R"("kind":"created","type":"file","path":"/incoming/x.bin","size":5)")) << run.out;

  // Without a count it runs until SIGTERM, and that is a normal end.
  CliChild endless([&] { auto a = Base(); a.push_back("watch"); return a; }(), env_);
  ASSERT_TRUE(endless.WaitForStderr("watching", 30s)) << endless.Err();
  Change("move", "/incoming/x.bin", ",\"to\":" + Quote(root_ + "/incoming/y.bin"));
  ASSERT_TRUE(endless.WaitForOutput("moved file /incoming/x.bin -> /incoming/y.bin", 30s)) << endless.Out();
  endless.Signal(SIGTERM);
  EXPECT_EQ(endless.Wait(30s).exitCode, 0);
}

TEST_F(CliCommands, InterruptedDownloadLeavesNoFile) {
  WriteFile(Local("big.bin"), std::string(64 * 1024, 'x'));
  ASSERT_EQ(Qova({"put", Local("big.bin"), "/slow.bin"}).exitCode, 0);
  // The content then comes one byte a second.
  server_->InjectFault(R"({"method":"GET","path":"*slow.bin*","trickle":true,"count":5})");
  fs::create_directory(Local("dl"));
  std::vector<std::string> args = Base();
  for (const std::string& arg : {std::string("get"), std::string("/slow.bin"), Local("dl/slow.bin")})
    args.push_back(arg);
  CliChild get(args, env_);
  // Wait until the transfer layer writes its temporary file, then Ctrl-C.
  bool started = false;
  for (int i = 0; i < 300 && !started; ++i) {
    for (const std::string& name : Leftovers(Local("dl"))) started = started || Contains(name, ".vexio-");
    if (!started) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(started);
  get.Signal(SIGINT);
  const CliRun run = get.Wait(30s);
  EXPECT_EQ(run.exitCode, 130) << run.err;
  EXPECT_TRUE(Contains(run.err, "interrupted")) << run.err;
  EXPECT_FALSE(fs::exists(Local("dl/slow.bin")));
  EXPECT_TRUE(Leftovers(Local("dl")).empty());
  server_->Control("DELETE", "/_dev/faults", "");
}

}  // namespace
