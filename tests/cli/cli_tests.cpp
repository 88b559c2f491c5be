// The qova tool's commands, exit codes and refusals, run as a child process
// against the development server.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CliFixture.h"

namespace {

using namespace qova_cli_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Uses std::string::find, so an empty `part` is found at position 0 and always matches; the table
// case with an empty message relies on this.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Files in `folder` whose names mark unfinished transfers.
std::vector<std::string> Leftovers(const std::string& folder) {
  // The names of part files left in `folder`, matched by a substring anywhere in the name.
  // std::filesystem::directory_iterator throws if the folder does not exist, and its order is
  // unspecified.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (Contains(name, "qova-part") || Contains(name, ".vexio-")) names.push_back(name);
  }
  return names;
}

// Refusals that need no server: the command line alone is wrong.
TEST(CliUsage, BadCommandLinesAreUsageErrors) {
  // One refused command line: the arguments after the binary name, and text that stderr must
  // contain.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Every case must end with exit code 2, its message on stderr and nothing on stdout. Options
  // after the command belong to it, so "--count" before "watch" is unknown as a global option.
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
      {{"--root=a/b", "ls"}, "one folder"},
      {{"--user=", "ls"}, "non-empty value"},
      {{"--json=yes", "ls"}, "takes no value"},
      {{"--password=secret", "ls"}, "never taken from arguments"},
      {{"ls", "--yes"}, "unknown option"},
      {{"mirror", "d", "--idle-exit=x"}, "whole number"},
      {{"help", "frobnicate"}, "no command"},
      {{"--user", "alice", "ls", "//a"}, "empty component"},
      {{"--user", "alice", "info", "a//b"}, "empty component"},
      {{"--user", "alice", "get", "/docs/file.txt/"}, "trailing"},
      {{"--user", "alice", "info", "a\\b"}, "backslash"},
      {{"--user", "alice", "rm", "/ok", "/a/../b"}, "\"..\""},
      {{"--user", "alice", "mv", "/a", "./b"}, "\".\""},
      {{"ls"}, "--user is required"},
  };
  // A fresh home, so configuration from the real user's home is never read. The child gets only
  // these two variables, because ExecArgs passes `env` as the whole environment, with no password
  // and no PATH.
  const qova_test::TempFolder home("qova_cli_usage");
  const Env env{{"HOME", home.Path().string()}, {"XDG_CONFIG_HOME", home.Path().string()}};
  for (const Case& c : cases) {
    std::string shown;
    // A space-separated copy of the arguments for failure messages; the empty case shows as an
    // empty string.
    for (const auto& arg : c.args) shown += arg + " ";
    // A child still running after 20 s is killed and reports -1, which fails the exit-code check
    // below.
    const CliRun run = RunCli(c.args, env, 20s);
    EXPECT_EQ(run.exitCode, 2) << shown << run.err;
    EXPECT_TRUE(Contains(run.err, c.message)) << shown << "-> " << run.err;
    EXPECT_TRUE(run.out.empty()) << shown;
  }
}

// Help needs no server or environment, so an empty Env is passed.
TEST(CliUsage, HelpDocumentsCommandsAndExitCodes) {
  const CliRun run = RunCli({"--help"}, {}, 20s);
  ASSERT_EQ(run.exitCode, 0);
  // The leading and trailing spaces in "  6 " match a line of the exit-code table rather than any
  // digit 6 elsewhere in the text.
  for (const char* part : {"ls [-l] [-r]", "mirror LOCALDIR", "--idle-exit", "QOVA_PASSWORD",
                           "--log-file", "--create-root", "Exit codes", "  6 ", "130", "143"})
    EXPECT_TRUE(Contains(run.out, part)) << part;
  // "help" with no topic prints exactly what "--help" prints.
  EXPECT_EQ(RunCli({"help"}, {}, 20s).out, run.out);

  // One command's usage, asked either way.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"help", "mirror"}, std::vector<std::string>{"mirror", "--help"}}) {
    // "help mirror" and "mirror --help" must both print the same usage line for that one command.
    const CliRun one = RunCli(args, {}, 20s);
    EXPECT_EQ(one.exitCode, 0) << one.err;
    EXPECT_TRUE(
        Contains(one.out, "usage: qova [global options] mirror LOCALDIR [--idle-exit SECONDS]"))
        << one.out;
    // One command's usage leaves out the global exit-code table.
    EXPECT_FALSE(Contains(one.out, "Exit codes")) << one.out;
  }
}

// A separate fixture name for the server tests. CliTest starts one development server for the
// suite and gives each test a sync root named after the test.
class CliCommands : public CliTest {};

// "--name=value" everywhere, and --server alone: the development server is
// also its own identity service.
TEST_F(CliCommands, ServerAloneAndEqualsFormReachTheDevelopmentServer) {
  // Here there is no --identity, and --create-root is needed because the test's root does not
  // exist yet on the server.
  const CliRun run = RunCli({"--server=" + server_->BaseUrl(), "--ca=" + server_->CaFile(),
                             "--user=alice", "--root=" + root_, "--create-root",
                             "--state-dir=" + (home_.Path() / "state").string(), "--json", "ls"},
                            env_, 60s);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // A newly created root lists as an empty "items" array.
  EXPECT_TRUE(Contains(run.out, "\"items\":[]")) << run.out;
}

// The tool leaves no log files behind unless asked for one.
TEST_F(CliCommands, WritesLogsOnlyWhereAsked) {
  // A run that creates the root but names no log file.
  ASSERT_EQ(Qova({"--create-root", "ls"}).exitCode, 0);
  std::vector<std::string> files;
  // Searches config and state alike: any regular file under the test's home whose path contains
  // "log" counts as a log left behind.
  for (const auto& entry : fs::recursive_directory_iterator(home_.Path()))
    if (entry.is_regular_file() && Contains(entry.path().string(), "log"))
      files.push_back(entry.path().string());
  // gtest evaluates the streamed message only when the check fails, so front() is reached only
  // when `files` holds at least one name.
  EXPECT_TRUE(files.empty()) << files.front();

  // The log file is placed in the files folder, outside the home that was searched above.
  const CliRun run = Qova({"--log-file=" + Local("qova.log"), "ls"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_FALSE(ReadFile(Local("qova.log")).empty());
  // "qova[lib]" marks lines that appear on stderr only with -v.
  EXPECT_FALSE(Contains(run.err, "qova[lib]")) << "lines on stderr only with -v";
}

// A mistyped --root is not silently made into a new sync root.
TEST_F(CliCommands, AMissingSyncRootIsCreatedOnlyWhenAsked) {
  // Two runs in a row: the second confirms that the first refusal created no root.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const CliRun run = Qova({"ls"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_TRUE(Contains(run.err, "does not exist") && Contains(run.err, "--create-root"))
        << run.err;
  }
  // On a terminal, a question; no creates nothing, yes creates the root.
  std::vector<std::string> args = Base();
  // Base() without --create-root, so the question appears on the terminal.
  args.push_back("ls");
  // RunCliOnTerminal types the answer only after the prompt text appears in the terminal output.
  CliRun run = RunCliOnTerminal(args, env_, "Create it? [y/N]", "n");
  EXPECT_EQ(run.exitCode, 1) << run.out;
  run = RunCliOnTerminal(args, env_, "Create it? [y/N]", "y");
  EXPECT_EQ(run.exitCode, 0) << run.out;
  // Once the yes has created the root, a plain ls finds it without --create-root.
  EXPECT_EQ(Qova({"ls"}).exitCode, 0);
}

// Answers of the service told in words that name the user's mistake.
TEST_F(CliCommands, FailuresAreToldInTheUsersTerms) {
  // Sets up /docs/f.txt and /g.txt, so the cases below meet an existing folder, an existing file
  // and a missing parent.
  ASSERT_EQ(Qova({"--create-root", "mkdir", "/docs"}).exitCode, 0);
  WriteFile(Local("f.txt"), "12345");
  ASSERT_EQ(Qova({"put", Local("f.txt"), "/docs/f.txt"}).exitCode, 0);
  ASSERT_EQ(Qova({"put", Local("f.txt"), "/g.txt"}).exitCode, 0);
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* message;
  };
  // Clashes and missing targets are service failures (1); get with a folder as source is refused
  // as usage (2).
  const std::vector<Case> cases = {
      {{"mkdir", "/docs"}, 1, "mkdir /docs: already exists"},
      {{"mv", "/g.txt", "/docs/f.txt"}, 1, "/docs/f.txt already exists"},
      {{"mv", "/g.txt", "/nowhere/g.txt"}, 1, "the folder /nowhere does not exist"},
      {{"get", "/docs", Local("docs")}, 2, "/docs is a folder"},
  };
  for (const Case& c : cases) {
    const CliRun run = Qova(c.args);
    // The first two arguments identify the failing case.
    EXPECT_EQ(run.exitCode, c.exitCode) << c.args[0] << " " << c.args[1] << ": " << run.err;
    EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
  }
  // The refused get must not leave a local "docs" behind.
  EXPECT_FALSE(fs::exists(Local("docs"))) << "get of a folder must create nothing";
  // No part files are left in the files folder either.
  EXPECT_TRUE(Leftovers(files_.Path().string()).empty());

  Env wrong = env_;
  // The same command line as Qova() would build, but with a password that differs from the
  // fixture's.
  wrong["QOVA_PASSWORD"] = "not-alices-pw-7f3";
  // RunCli is called directly because Qova() always uses env_; the lambda builds Base() plus "ls".
  const CliRun refused = RunCli(
      [&] {
        auto a = Base();
        a.push_back("ls");
        return a;
      }(),
      wrong, 60s);
  // A refused sign-in ends with exit code 4.
  EXPECT_EQ(refused.exitCode, 4) << refused.err;
  EXPECT_TRUE(Contains(refused.err, "wrong user name or password")) << refused.err;

  // No session is ever stored, so signing out asks for no password.
  Env noPassword = env_;
  // Without QOVA_PASSWORD, signout still succeeds.
  noPassword.erase("QOVA_PASSWORD");
  const CliRun signout = RunCli(
      [&] {
        auto a = Base();
        a.push_back("signout");
        return a;
      }(),
      noPassword, 60s);
  EXPECT_EQ(signout.exitCode, 0) << signout.err;
  EXPECT_TRUE(Contains(signout.out, "no stored session")) << signout.out;
}

// ls -l shows what the service tells about each item; ls of a file shows
// the file; entity tags look alike in every command's JSON.
TEST_F(CliCommands, ListingsShowSizesTimesAndFiles) {
  ASSERT_EQ(Qova({"--create-root", "mkdir", "/docs"}).exitCode, 0);
  WriteFile(Local("f.txt"), "12345");
  ASSERT_EQ(Qova({"put", Local("f.txt"), "/docs/f.txt"}).exitCode, 0);

  CliRun run = Qova({"ls", "-l", "/docs"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The size of the five-byte file, right-aligned: 11 spaces and "5" fill a 12-character column,
  // followed by the two-space separator.
  EXPECT_TRUE(Contains(run.out, "           5  ")) << run.out;
  // A loose check: any "20" in the output passes.
  EXPECT_TRUE(Contains(run.out, "20")) << "a modification time: " << run.out;
  EXPECT_TRUE(Contains(run.out, "f.txt\n")) << run.out;

  run = Qova({"ls", "/docs/f.txt"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // A file given to ls prints a single line: type marker "-" and the name.
  EXPECT_EQ(run.out, "- f.txt\n");

  const CliRun info = Qova({"--json", "info", "/docs/f.txt"});
  const CliRun listing = Qova({"--json", "ls", "/docs"});
  ASSERT_EQ(info.exitCode, 0) << info.err;
  ASSERT_EQ(listing.exitCode, 0) << listing.err;
  // Cuts the text from "\"etag\": up to the next comma; empty if there is no etag. With no later
  // comma, find returns npos and substr takes the rest of the string.
  const auto etagOf = [](const std::string& json) {
    const size_t at = json.find("\"etag\":");
    return at == std::string::npos ? std::string() : json.substr(at, json.find(',', at) - at);
  };
  // The etag's JSON value itself starts with an escaped double quote.
  EXPECT_TRUE(Contains(etagOf(info.out), "\"etag\":\"\\\"")) << info.out;
  // The same file's etag must read the same in info and in ls.
  EXPECT_EQ(etagOf(info.out), etagOf(listing.out)) << info.out << listing.out;
}

// A get killed with SIGKILL leaves its part files; the next get into that
// folder removes them, but not those of a get still running.
TEST_F(CliCommands, GetRemovesPartFilesOfEndedRuns) {
  WriteFile(Local("f.txt"), "content");
  ASSERT_EQ(Qova({"--create-root", "put", Local("f.txt"), "/f.txt"}).exitCode, 0);
  // A forked child that exits at once and is reaped supplies the process id of a run that has
  // ended; the test's own pid stands for a run still going.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const std::string dead = std::to_string(ended), alive = std::to_string(::getpid());
  fs::create_directory(Local("dl"));
  // Four part files: one carrying the ended pid, one with that pid and a ".vexio-" suffix, one
  // without any pid, and one carrying the live pid.
  for (const std::string& name :
       {".qova-part-" + dead + "-abc123", "..qova-part-" + dead + "-abc123.vexio-XyZ",
        std::string(".qova-part-Q1w2E3"), ".qova-part-" + alive + "-live00"})
    WriteFile(Local("dl/" + name), "partial");

  CliRun run = Qova({"get", "/f.txt", Local("dl")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Only the live run's file survives; the file without a pid is removed as well.
  EXPECT_EQ(Leftovers(Local("dl")), std::vector<std::string>{".qova-part-" + alive + "-live00"});

  // What a real SIGKILL leaves in the middle of a download goes too.
  WriteFile(Local("big.bin"), std::string(64 * 1024, 'x'));
  ASSERT_EQ(Qova({"put", Local("big.bin"), "/slow.bin"}).exitCode, 0);
  // Slows the next GET of slow.bin so the download is still running when it is killed.
  server_->InjectFault(R"({"method":"GET","path":"*slow.bin*","trickle":true,"count":1})");
  fs::create_directory(Local("killed"));
  std::vector<std::string> args = Base();
  for (const std::string& arg : {std::string("get"), std::string("/slow.bin"), Local("killed")})
    args.push_back(arg);
  // CliChild runs the get in the background while this thread watches the folder.
  CliChild get(args, env_);
  bool started = false;
  // Polls for up to 300 × 50 ms = 15 s until the transfer's ".vexio-" temporary file appears.
  for (int i = 0; i < 300 && !started; ++i) {
    for (const std::string& name : Leftovers(Local("killed")))
      started = started || Contains(name, ".vexio-");
    if (!started) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(started);
  // SIGKILL gives the tool no chance to remove its own files; Kill() also reaps the child, so its
  // pid no longer names a running process.
  get.Kill();
  // Clears any fault left so the following requests run at normal speed.
  server_->Control("DELETE", "/_dev/faults", "");
  ASSERT_FALSE(Leftovers(Local("killed")).empty());
  // A get of a different file into the same folder must clean up after the killed run.
  run = Qova({"get", "/f.txt", Local("killed")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(Leftovers(Local("killed")).empty());
}

// A PUT whose answer the server cuts short: the retry follows after the
// tool's own short pause, not the library's two minutes, meets the version the
// first attempt stored and ends with the file in place.
TEST_F(CliCommands, PutWhoseAnswerIsCutShortEnds) {
  // 300 bytes of 'p'.
  WriteFile(Local("f.txt"), std::string(300, 'p'));
  ASSERT_EQ(Qova({"--create-root", "put", Local("f.txt"), "/first.txt"}).exitCode, 0);
  // Resets the connection after 100 bytes of the next single PUT under /api/v1/.
  server_->InjectFault(R"({"method":"PUT","path":"/api/v1/*","count":1,"resetAfterBytes":100})");
  // With a 30 s deadline, a run that waits longer is killed and reports -1 instead of 0.
  CliRun run = Qova({"put", Local("f.txt"), "/f.txt"}, 30s);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The fault has been used up, so it is no longer listed.
  EXPECT_EQ(server_->Control("GET", "/_dev/faults", "").find("resetAfterBytes"), std::string::npos);
  fs::create_directory(Local("back"));
  ASSERT_EQ(Qova({"get", "/f.txt", Local("back")}).exitCode, 0);
  // The downloaded content must equal the 300 bytes that were uploaded.
  EXPECT_EQ(ReadFile(Local("back/f.txt")), std::string(300, 'p'));
}

TEST_F(CliCommands, FilesAndFoldersRoundTrip) {
  ASSERT_EQ(Qova({"--create-root", "mkdir", "/docs"}).exitCode, 0);
  std::string content;
  // 20000 numbered lines make a file of a few hundred kilobytes.
  for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i) + "\n";
  WriteFile(Local("notes.txt"), content);

  // A target ending in "/" names a folder, and the file keeps its local name.
  CliRun run = Qova({"put", Local("notes.txt"), "/docs/"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Stderr is a pipe: no progress bar.
  EXPECT_FALSE(Contains(run.err, "%")) << run.err;

  // A path without a leading slash is taken from the root.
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
  // Comparing digests keeps a failure message short instead of printing both large contents.
  EXPECT_EQ(Md5Hex(ReadFile(Local("out/notes.txt"))), Md5Hex(changed));
  EXPECT_TRUE(Leftovers(Local("out")).empty());

  ASSERT_EQ(Qova({"mkdir", "/docs/sub"}).exitCode, 0);
  // Moving onto an existing folder puts the file inside it.
  run = Qova({"mv", "/docs/notes.txt", "/docs/sub"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  run = Qova({"mv", "/docs/sub/notes.txt", "/docs/sub/renamed.txt"});
  ASSERT_EQ(run.exitCode, 0) << run.err;

  run = Qova({"ls", "-r", "/docs"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "sub/renamed.txt")) << run.out;
  // The old name appears nowhere in the recursive listing.
  EXPECT_FALSE(Contains(run.out, "notes.txt")) << run.out;
  run = Qova({"--json", "ls", "/"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Also fixes the order of the path, name and type fields in a JSON item.
  EXPECT_TRUE(Contains(run.out, "\"path\":\"/docs\",\"name\":\"docs\",\"type\":\"folder\""))
      << run.out;

  // rm of a non-empty folder removes its contents too, so the moved file is gone.
  run = Qova({"rm", "/docs"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  run = Qova({"info", "/docs/sub/renamed.txt"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(Contains(run.err, "not found")) << run.err;
}

// ls -r of the whole root reads the journal's full listing batch by batch;
// it prints what listing the folders one at a time prints: the same lines,
// columns and JSON items, in the same order ("a-c" sorts before "a/b").
TEST_F(CliCommands, RecursiveListingOfTheRootMatchesFolderListings) {
  ASSERT_EQ(Qova({"--create-root", "mkdir", "/a"}).exitCode, 0);
  Change("create", "/a-c", ",\"content\":\"123\"");
  Change("create", "/a/b", ",\"content\":\"1\"");
  Change("mkdir", "/a/d");
  // An empty string gives a zero-byte file.
  Change("create", "/z", ",\"content\":\"\"");

  CliRun run = Qova({"ls", "-r"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // '-' (0x2D) sorts before '/' (0x2F), so "a-c" precedes "a/b". Folders carry "d " and a trailing
  // slash; files carry "- ".
  EXPECT_EQ(run.out, "d a/\n- a-c\n- a/b\nd a/d/\n- z\n");

  // Splits text at each '\n'; anything after the last newline is dropped.
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
      out.push_back(text.substr(start, end - start));
    return out;
  };
  const CliRun top = Qova({"ls", "-l"}), inA = Qova({"ls", "-l", "/a"});
  ASSERT_EQ(top.exitCode, 0) << top.err;
  ASSERT_EQ(inA.exitCode, 0) << inA.err;
  const std::vector<std::string> topLines = lines(top.out);
  std::vector<std::string> aLines = lines(inA.out);
  // The root holds a, a-c and z; /a holds b and d.
  ASSERT_EQ(3u, topLines.size()) << top.out;
  ASSERT_EQ(2u, aLines.size()) << inA.out;
  // The name is the last column after a double space, so prefixing "a/" there turns a line ending
  // in "  b" into one ending in "  a/b".
  for (std::string& line : aLines) line.insert(line.rfind("  ") + 2, "a/");  // the name is last
  run = Qova({"ls", "-lr"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // /a's lines go right after /a's own line and before "z", as in the plain recursive listing
  // above.
  EXPECT_EQ((std::vector<std::string>{topLines[0], topLines[1], aLines[0], aLines[1], topLines[2]}),
            lines(run.out));

  // Assumes flat objects written as "{...},{...}", so each search restarts two characters past a
  // '}' to skip the "}" and the ",".
  auto items = [](const std::string& json) {  // the objects of "items", flat ones
    std::vector<std::string> out;
    // 9 is the length of "\"items\":[", so `begin` points at the first object; `end` is the
    // array's closing bracket.
    const size_t begin = json.find("\"items\":[") + 9, end = json.rfind("]}");
    const std::string list = json.substr(begin, end - begin);
    for (size_t start = 0, close; (close = list.find('}', start)) != std::string::npos;
         start = close + 2)
      out.push_back(list.substr(start, close + 1 - start));
    return out;
  };
  const std::vector<std::string> topItems = items(Qova({"--json", "ls"}).out);
  const std::vector<std::string> aItems = items(Qova({"--json", "ls", "/a"}).out);
  ASSERT_EQ(3u, topItems.size());
  ASSERT_EQ(2u, aItems.size());
  run = Qova({"--json", "ls", "-r"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The recursive JSON keeps the root as its path and lists the items in the same interleaved
  // order as the text output.
  EXPECT_EQ("{\"path\":\"/\",\"items\":[" + topItems[0] + "," + topItems[1] + "," + aItems[0] +
                "," + aItems[1] + "," + topItems[2] + "]}\n",
            run.out);
}

TEST_F(CliCommands, LocalAndServiceFailuresHaveTheirExitCodes) {
  WriteFile(Local("a.txt"), "a");
  ASSERT_EQ(Qova({"--create-root", "ls"}).exitCode, 0);
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* message;
  };
  // Local failures end with 3 and service answers with 1.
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
  // The failed get of a missing remote file must not create the local file.
  EXPECT_FALSE(fs::exists(Local("missing.txt")));
  // No part files are left after the failed transfers.
  EXPECT_TRUE(Leftovers(files_.Path().string()).empty());

  // Sign-in refused, and a service nobody answers at.
  Env wrong = env_;
  wrong["QOVA_PASSWORD"] = "not-alices-pw-7f3";
  CliRun run = RunCli(
      [&] {
        auto a = Base();
        a.push_back("ls");
        return a;
      }(),
      wrong, 60s);
  EXPECT_EQ(run.exitCode, 4) << run.err;
  // The wrong password must not be echoed on stdout or stderr.
  EXPECT_FALSE(Contains(run.err + run.out, "not-alices-pw-7f3"))
      << "the password must never be printed";
  Env noPassword = env_;
  noPassword.erase("QOVA_PASSWORD");
  run = RunCli(
      [&] {
        auto a = Base();
        a.push_back("ls");
        return a;
      }(),
      noPassword, 60s);
  // Without a password and with stdin on /dev/null, sign-in fails with the same code 4.
  EXPECT_EQ(run.exitCode, 4) << run.err;
  // Port 1 on loopback: nothing answers there, and the run ends with exit code 5.
  run = RunCli({"--server", "https://127.0.0.1:1", "--identity", "https://127.0.0.1:1", "--user",
                "alice", "--state-dir", (home_.Path() / "state").string(), "ls"},
               env_, 60s);
  EXPECT_EQ(run.exitCode, 5) << run.err;
}

TEST_F(CliCommands, SeveralPathsAreDeletedInOneBatchWithPerItemFailures) {
  WriteFile(Local("f.txt"), "content");
  ASSERT_EQ(Qova({"--create-root", "put", Local("f.txt"), "/one"}).exitCode, 0);
  ASSERT_EQ(Qova({"put", Local("f.txt"), "/two"}).exitCode, 0);
  ASSERT_EQ(Qova({"mkdir", "/dir"}).exitCode, 0);

  // One missing path among four: the other three are still deleted, and the run as a whole ends
  // with exit code 1.
  const CliRun run = Qova({"--json", "rm", "/one", "/missing", "/dir", "/two"});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_TRUE(Contains(run.err, "/missing: not found")) << run.err;
  // Deleted paths are reported in argument order, skipping the failed one.
  EXPECT_TRUE(Contains(run.out, R"("deleted":["/one","/dir","/two"])")) << run.out;
  EXPECT_TRUE(Contains(run.out, R"("failed":[{"path":"/missing")")) << run.out;
  const CliRun listing = Qova({"ls"});
  ASSERT_EQ(listing.exitCode, 0);
  // An empty root lists as no output at all.
  EXPECT_EQ(listing.out, "");
}

TEST_F(CliCommands, PushMirrorsALocalTreeAndEraseEmptiesTheRoot) {
  fs::create_directories(Local("tree/sub/deeper"));
  WriteFile(Local("tree/top.txt"), "top");
  WriteFile(Local("tree/sub/deeper/leaf.txt"), "leaf");
  // Into a root that does not exist yet: nothing to lose, nothing to ask.
  CliRun run = Qova({"push", Local("tree")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The root now holds sub, sub/deeper, sub/deeper/leaf.txt, top.txt and /old: the 5 items named
  // below.
  ASSERT_EQ(Qova({"mkdir", "/old"}).exitCode, 0);

  // Emptying a root that holds something needs a yes; without a terminal
  // to ask on, --yes.
  for (const char* command : {"push", "erase"}) {
    // With stdin on /dev/null there is no terminal to ask on, so both commands refuse with exit
    // code 2.
    run = command == std::string("push") ? Qova({"push", Local("tree")}) : Qova({"erase"});
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_TRUE(Contains(run.err, "deletes all 5 items") && Contains(run.err, "--yes")) << run.err;
  }
  // On a terminal the question names what goes; only a yes goes ahead.
  std::vector<std::string> erase = Base();
  erase.push_back("erase");
  // A "n" answer ends with exit code 2, the same as a refusal without a terminal.
  run = RunCliOnTerminal(erase, env_, "[y/N]", "n");
  EXPECT_EQ(run.exitCode, 2) << run.out;
  EXPECT_TRUE(Contains(run.out, "erase deletes all 5 items in the sync root")) << run.out;
  EXPECT_EQ(Qova({"info", "/old"}).exitCode, 0) << "a no deletes nothing";
  // A "y" answer empties the root, which then lists as nothing.
  run = RunCliOnTerminal(erase, env_, "[y/N]", "y");
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(Qova({"ls"}).out, "");

  run = Qova({"push", "--yes", Local("tree")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  run = Qova({"ls", "-r"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The pushed tree in sorted order, with folders listed before their contents.
  EXPECT_EQ(run.out, "d sub/\nd sub/deeper/\n- sub/deeper/leaf.txt\n- top.txt\n");

  run = Qova({"erase", "--yes"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  run = Qova({"ls", "-r"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "");
  // A local tree that does not exist is a local failure, 3.
  EXPECT_EQ(Qova({"push", "--yes", Local("no-such-tree")}).exitCode, 3);
}

TEST_F(CliCommands, WatchPrintsChangesFromAnotherDevice) {
  ASSERT_EQ(Qova({"--create-root", "ls"}).exitCode, 0);
  std::vector<std::string> args = Base();
  // With --count 2, watch ends on its own after two changes.
  for (const char* arg : {"--json", "watch", "--count", "2"}) args.push_back(arg);
  CliChild watch(args, env_);
  // Changes are made only after watch reports on stderr that it is watching.
  ASSERT_TRUE(watch.WaitForStderr("watching", 30s)) << watch.Err();

  Change("mkdir", "/incoming");
  Change("create", "/incoming/x.bin", ",\"content\":\"12345\"");
  // Returns once watch has printed the two changes and exited.
  const CliRun run = watch.Wait(30s);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, R"("kind":"created","type":"folder","path":"/incoming")"))
      << run.out;
  EXPECT_TRUE(
      Contains(run.out, R"("kind":"created","type":"file","path":"/incoming/x.bin","size":5)"))
      << run.out;

  // Without a count it runs until a signal, which it reports in its exit
  // status once the worker is stopped between pages.
  for (const int sig : {SIGTERM, SIGINT}) {
    CliChild endless(
        [&] {
          auto a = Base();
          a.push_back("watch");
          return a;
        }(),
        env_);
    ASSERT_TRUE(endless.WaitForStderr("watching", 30s)) << endless.Err();
    // The first pass moves x.bin to y.bin and the second moves it back, so each move's source
    // exists.
    const std::string from = sig == SIGTERM ? "/incoming/x.bin" : "/incoming/y.bin";
    const std::string to = sig == SIGTERM ? "/incoming/y.bin" : "/incoming/x.bin";
    Change("move", from, ",\"to\":" + Quote(root_ + to));
    // Without --json, changes are printed as text lines such as "moved file A -> B".
    ASSERT_TRUE(endless.WaitForOutput("moved file " + from + " -> " + to, 30s)) << endless.Out();
    endless.Signal(sig);
    // The exit status follows the shell convention of 128 plus the signal number: 128 + 15 = 143
    // for SIGTERM, 128 + 2 = 130 for SIGINT.
    EXPECT_EQ(endless.Wait(30s).exitCode, sig == SIGTERM ? 143 : 130);
  }
}

TEST_F(CliCommands, InterruptedDownloadLeavesNoFile) {
  // 64 × 1024 = 65536 bytes.
  WriteFile(Local("big.bin"), std::string(64 * 1024, 'x'));
  ASSERT_EQ(Qova({"--create-root", "put", Local("big.bin"), "/slow.bin"}).exitCode, 0);
  // The content then comes one byte a second.
  server_->InjectFault(R"({"method":"GET","path":"*slow.bin*","trickle":true,"count":5})");
  fs::create_directory(Local("dl"));
  std::vector<std::string> args = Base();
  for (const std::string& arg :
       {std::string("get"), std::string("/slow.bin"), Local("dl/slow.bin")})
    args.push_back(arg);
  // This time the target is a file path, dl/slow.bin, rather than a folder.
  CliChild get(args, env_);
  // Wait until the transfer layer writes its temporary file, then Ctrl-C.
  bool started = false;
  for (int i = 0; i < 300 && !started; ++i) {
    for (const std::string& name : Leftovers(Local("dl")))
      started = started || Contains(name, ".vexio-");
    if (!started) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(started);
  // The same signal that Ctrl-C sends on a terminal.
  get.Signal(SIGINT);
  const CliRun run = get.Wait(30s);
  EXPECT_EQ(run.exitCode, 130) << run.err;
  EXPECT_TRUE(Contains(run.err, "interrupted")) << run.err;
  // The interrupted get leaves neither the target file nor any part file.
  EXPECT_FALSE(fs::exists(Local("dl/slow.bin")));
  EXPECT_TRUE(Leftovers(Local("dl")).empty());
  // Removes the remaining faults so later tests in the suite run without them.
  server_->Control("DELETE", "/_dev/faults", "");
}

}  // namespace
