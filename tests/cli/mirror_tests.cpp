// `qova mirror`: following the journal into a local folder, resuming after a
// restart, and surviving SIGKILL at any moment without losing a change or
// leaving a partial file under a real name.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CliFixture.h"

namespace {

using namespace qova_cli_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char kFolder[] = "<folder>";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool IsPartName(const std::string& name) {
  return name.find("qova-part-") != std::string::npos || name.find(".vexio-") != std::string::npos;
}

// Path (relative, "/"-led) -> content, or kFolder for a folder.
using Tree = std::map<std::string, std::string>;

Tree LocalTree(const std::string& root, bool skipParts) {
  Tree tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::end(it);
       it.increment(error)) {
    if (skipParts && IsPartName(it->path().filename().string())) continue;
    const std::string path = "/" + it->path().lexically_relative(root).generic_string();
    tree[path] = it->is_directory() ? kFolder : ReadFile(it->path().string());
  }
  return tree;
}

// Temporary files of interrupted settings saves, one per line.
std::string TempFilesBelow(const std::string& folder) {
  std::string found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it);
       it.increment(error))
    if (Contains(it->path().filename().string(), ".tmp.")) found += it->path().string() + "\n";
  return found;
}

std::string Describe(const Tree& tree) {
  std::string out;
  for (const auto& [path, content] : tree)
    out += path + (content == kFolder ? "/" : " (" + std::to_string(content.size()) + " bytes)") +
           "\n";
  return out;
}

class MirrorTest : public CliTest {
 protected:
  std::vector<std::string> MirrorArgs(const std::vector<std::string>& extra) const {
    std::vector<std::string> args = Base();
    args.push_back("mirror");
    args.push_back(MirrorDir());
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::string MirrorDir() const { return (files_.Path() / "mirror").string(); }

  void Create(const std::string& path, const std::string& content) {
    Change("create", path, ",\"content\":" + Quote(content));
    model_[path] = content;
  }
  void Update(const std::string& path, const std::string& content) {
    Change("update", path, ",\"content\":" + Quote(content));
    model_[path] = content;
  }
  void Mkdir(const std::string& path) {
    Change("mkdir", path);
    model_[path] = kFolder;
  }
  void Delete(const std::string& path) {
    Change("delete", path);
    for (auto it = model_.begin(); it != model_.end();)
      it = it->first == path || it->first.rfind(path + "/", 0) == 0 ? model_.erase(it)
                                                                    : std::next(it);
  }
  void Move(const std::string& from, const std::string& to) {
    Change("move", from, ",\"to\":" + Quote(root_ + to));
    Tree moved;
    for (auto it = model_.begin(); it != model_.end();) {
      if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
        moved[to + it->first.substr(from.size())] = it->second;
        it = model_.erase(it);
      } else {
        ++it;
      }
    }
    model_.insert(moved.begin(), moved.end());
  }

  void SetUp() override {
    CliTest::SetUp();
    Change("mkdir", "");  // the sync root
  }

  CliRun Converge() { return RunCli(MirrorArgs({"--idle-exit", "2"}), env_, 120s); }

  Tree model_;
};

TEST_F(MirrorTest, FollowsTheJournalAcrossRuns) {
  Mkdir("/a");
  Create("/a/one.txt", "one");
  Create("/top.txt", "top");
  Mkdir("/a/b");
  Create("/a/b/two.txt", std::string(100000, '2'));
  // What the first listing must clear away: a stale file, a part file of a
  // killed run, a local folder the server lacks.
  fs::create_directories(MirrorDir() + "/stale/deeper");
  WriteFile(MirrorDir() + "/stale.txt", "stale");
  WriteFile(MirrorDir() + "/.qova-part-abc123", "partial");
  // A file that already matches is not downloaded again.
  fs::create_directories(MirrorDir() + "/a");
  WriteFile(MirrorDir() + "/a/one.txt", "one");

  // A remote name no local file may carry is skipped, not written, and the
  // exit status says so until the server drops it.
  Change("create", "/a/bad\x01name", ",\"content\":\"x\"");

  CliRun run = Converge();
  ASSERT_EQ(run.exitCode, 6) << run.err;
  EXPECT_EQ(Describe(LocalTree(MirrorDir(), false)), Describe(model_));
  EXPECT_EQ(LocalTree(MirrorDir(), false), model_);
  EXPECT_FALSE(Contains(run.out, "downloaded /a/one.txt")) << run.out;
  EXPECT_TRUE(Contains(run.err, "a remote name unusable as a local path")) << run.err;
  EXPECT_TRUE(Contains(run.err, "/a/bad\\x01name")) << run.err;
  Change("delete", "/a/bad\x01name");

  // Changes while nobody mirrors: the next run reads them from the journal.
  Update("/top.txt", "top, second version");
  Delete("/a/one.txt");
  Move("/a/b", "/c");
  Move("/top.txt", "/c/top2.txt");
  Create("/new.txt", "new");
  Mkdir("/e");
  run = Converge();
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(Describe(LocalTree(MirrorDir(), false)), Describe(model_));
  EXPECT_EQ(LocalTree(MirrorDir(), false), model_);

  // While it runs, changes arrive as they happen; SIGTERM ends it between
  // changes, with no settings save cut short.
  CliChild live(MirrorArgs({}), env_);
  ASSERT_TRUE(live.WaitForStderr("mirroring", 30s)) << live.Err();
  Create("/e/live.txt", "live");
  ASSERT_TRUE(live.WaitForOutput("downloaded /e/live.txt", 30s)) << live.Out() << live.Err();
  live.Signal(SIGTERM);
  EXPECT_EQ(live.Wait(30s).exitCode, 143);
  EXPECT_EQ(LocalTree(MirrorDir(), false), model_);
  EXPECT_EQ(TempFilesBelow((home_.Path() / "state").string()), "");
}

// A name the local file system refuses (longer than 255 bytes) is skipped
// and remembered; the page is accepted, so later changes keep arriving.
TEST_F(MirrorTest, SkipsANameItCannotWriteAndKeepsFollowing) {
  const std::string longName = "/" + std::string(300, 'n') + ".txt";
  Change("create", longName, ",\"content\":\"long\"");
  Create("/ok.txt", "ok");
  CliRun run = Converge();
  EXPECT_EQ(run.exitCode, 6) << run.err;
  EXPECT_TRUE(Contains(run.err, "cannot be written here")) << run.err;
  EXPECT_EQ(LocalTree(MirrorDir(), false), model_);

  // Following the journal: the skipped item's page does not block later ones.
  CliChild live(MirrorArgs({"--idle-exit", "3"}), env_);
  ASSERT_TRUE(live.WaitForStderr("mirroring", 30s)) << live.Err();
  Change("update", longName, ",\"content\":\"longer\"");
  Create("/later.txt", "later");
  ASSERT_TRUE(live.WaitForOutput("downloaded /later.txt", 30s)) << live.Out() << live.Err();
  run = live.Wait(60s);
  EXPECT_EQ(run.exitCode, 6) << run.err;
  EXPECT_FALSE(Contains(run.err, "notice")) << "no page was refused: " << run.err;
  EXPECT_EQ(LocalTree(MirrorDir(), false), model_);

  // Once the server drops it, nothing is skipped any more.
  Change("delete", longName);
  run = Converge();
  EXPECT_EQ(run.exitCode, 0) << run.err;
}

// A file changed in the mirror folder is never overwritten or deleted: it is
// kept as a conflict copy beside the server's version.
TEST_F(MirrorTest, KeepsLocalEditsAsConflictCopies) {
  Create("/replaced.txt", "server 1");
  Create("/erased.txt", "server 1");
  Mkdir("/dir");
  Create("/dir/inside.txt", "server 1");
  Create("/untouched.txt", "server 1");
  ASSERT_EQ(Converge().exitCode, 0);

  for (const char* name : {"/replaced.txt", "/erased.txt", "/dir/inside.txt"})
    WriteFile(MirrorDir() + name, std::string("edited here: ") + name);
  Update("/replaced.txt", "server 2");
  Delete("/erased.txt");
  Delete("/dir");
  Update("/untouched.txt", "server 2");
  const CliRun run = Converge();
  EXPECT_EQ(run.exitCode, 0) << run.err;

  // Beside the server's state: one conflict copy per edited file, named
  // after it, holding the local edit.
  Tree expected = model_;
  Tree local = LocalTree(MirrorDir(), false);
  std::map<std::string, std::string> copies;  // original path -> content
  for (auto it = local.begin(); it != local.end();) {
    const size_t tag = it->first.find(" (conflict copy ");
    if (tag == std::string::npos) {
      ++it;
      continue;
    }
    copies[it->first.substr(0, tag) + ".txt"] = it->second;
    it = local.erase(it);
  }
  local.erase("/dir");  // kept for the conflict copy inside
  EXPECT_EQ(Describe(local), Describe(expected));
  EXPECT_EQ(copies, (std::map<std::string, std::string>{
                        {"/replaced.txt", "edited here: /replaced.txt"},
                        {"/erased.txt", "edited here: /erased.txt"},
                        {"/dir/inside.txt", "edited here: /dir/inside.txt"}}));
  EXPECT_TRUE(Contains(run.out, "conflict /replaced.txt")) << run.out;
}

TEST_F(MirrorTest, KilledAndRestartedMidStreamStillConverges) {
  std::mt19937 random(20261214);
  std::set<std::string> everWritten;  // every complete content that ever existed
  int version = 0;
  auto content = [&](const std::string& path) {
    // Large enough that a kill often lands inside a download.
    std::string text = "v" + std::to_string(++version) + " " + path + "\n";
    text += std::string(150000 + random() % 50000, static_cast<char>('a' + version % 26));
    everWritten.insert(text);
    return text;
  };
  const std::vector<std::string> folders = {"/x", "/y"};
  for (const auto& folder : folders) Mkdir(folder);
  std::vector<std::string> names = {"f1", "f2", "f3", "f4", "f5"};

  // No file under a real name may ever hold anything but a whole version.
  auto checkNoPartialFiles = [&] {
    for (const auto& [path, text] : LocalTree(MirrorDir(), true))
      if (text != kFolder) ASSERT_TRUE(everWritten.count(text)) << path << " holds a partial file";
  };

  auto mirror = std::make_unique<CliChild>(MirrorArgs({}), env_);
  for (int step = 0; step < 40; ++step) {
    const std::string folder = folders[random() % folders.size()];
    const std::string path = folder + "/" + names[random() % names.size()];
    const bool exists = model_.count(path) > 0;
    switch (random() % 4) {
      case 0:
      case 1:
        if (exists)
          Update(path, content(path));
        else
          Create(path, content(path));
        break;
      case 2:
        if (exists)
          Delete(path);
        else
          Create(path, content(path));
        break;
      default: {
        const std::string target =
            folders[random() % folders.size()] + "/" + names[random() % names.size()];
        if (exists && !model_.count(target))
          Move(path, target);
        else if (!exists)
          Create(path, content(path));
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
    if (step % 7 == 6) {
      // Let it work a little, then pull the plug at an arbitrary moment.
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
      mirror->Kill();
      checkNoPartialFiles();
      mirror = std::make_unique<CliChild>(MirrorArgs({}), env_);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
  mirror->Kill();
  checkNoPartialFiles();

  const CliRun run = Converge();
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(Describe(LocalTree(MirrorDir(), false)), Describe(model_));
  EXPECT_EQ(LocalTree(MirrorDir(), false), model_);
}

TEST_F(MirrorTest, RefusesALocalDirectoryItCannotUse) {
  WriteFile(Local("plain-file"), "x");
  std::vector<std::string> args = Base();
  for (const std::string& arg :
       {std::string("mirror"), Local("plain-file"), std::string("--idle-exit"), std::string("1")})
    args.push_back(arg);
  CliRun run = RunCli(args, env_, 60s);
  EXPECT_EQ(run.exitCode, 3) << run.err;
  args[args.size() - 3] = Local("missing/parent/dir");
  run = RunCli(args, env_, 60s);
  EXPECT_EQ(run.exitCode, 3) << run.err;
}

}  // namespace
