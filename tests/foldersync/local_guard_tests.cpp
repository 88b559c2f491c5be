/*
 * Exercises LocalGuard, which checks an item under the sync root against the facts a plan expects
 * and acts on it only when they still hold. The fixture gives each test a fresh root. It writes
 * files with plain streams and builds the SyncEntry the engine would record from lstat, so each
 * expectation is compared with live disk facts. Tests cover Check, part-file creation and
 * RenameIntoPlace, Move, Delete, CreateFolder and RemoveStaleParts. The race test uses the guard's
 * test hook to change the disk between its check and its act, and Listing ends tests to prove
 * nothing stray is left behind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "TestSupport.h"
#include "foldersync/LocalGuard.h"
#include "foldersync/LocalNames.h"

namespace TavroQOVA {
namespace foldersync {
namespace {

using Result = LocalGuard::Result;
namespace fs = std::filesystem;

// The tests pair this hex digest with the content "abc". Facts attaches it so Check can tell a
// file that was touched but is identical from one that was edited.
const char kMd5Abc[] = "900150983cd24fb0d6963f7d28e17f72";

class GuardTest : public ::testing::Test {
 protected:
  // guard_ is constructed with the fixture, before SetUp runs, so it is built on a root path that
  // does not exist yet; the root folder is made only here.
  void SetUp() override { ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0); }

  std::string Abs(const std::string& rel) const { return root_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& content) {
    std::ofstream(Abs(rel), std::ios::binary | std::ios::trunc) << content;
  }
  // Returning "<absent>" when the open fails lets a content expectation also assert that the file
  // is gone.
  std::string Read(const std::string& rel) const {
    std::ifstream in(Abs(rel), std::ios::binary);
    if (!in) return "<absent>";
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void Mkdir(const std::string& rel) { ASSERT_EQ(::mkdir(Abs(rel).c_str(), 0755), 0) << rel; }
  // The facts the engine would have recorded for `rel` now.
  SyncEntry Facts(const std::string& rel, const std::string& md5 = "") {
    struct stat st {};
    // EXPECT rather than ASSERT, so a missing path still yields an entry built from a zeroed stat
    // and the test goes on.
    EXPECT_EQ(::lstat(Abs(rel).c_str(), &st), 0) << rel;
    SyncEntry e;
    // lstat does not follow links, so a symlink is reported as File with the link's own inode;
    // that is how the "a link where the file was" case differs from f.
    e.kind = S_ISDIR(st.st_mode) ? EntryKind::Folder : EntryKind::File;
    if (e.kind == EntryKind::File) {
      e.size = st.st_size;
      // Nanoseconds since the epoch; for example, 2 s and 5 ns gives 2000000005. Folders keep the
      // default size and time and carry only their inode.
      e.mtimeNs = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    }
    e.inode = st.st_ino;
    e.md5 = md5;
    return e;
  }
  // Everything under the root, so a test sees no stray part file.
  std::set<std::string> Listing() const {
    std::set<std::string> out;
    // By default the iterator does not follow directory symlinks, so a link to a folder outside
    // the root is listed, but its target's contents are not.
    for (const auto& entry : fs::recursive_directory_iterator(root_))
      out.insert(entry.path().lexically_relative(root_).string());
    return out;
  }
  // A new version saved the way editors do: written aside, renamed over.
  void SaveOver(const std::string& rel, const std::string& content) {
    Write(rel + ".tmp", content);
    ASSERT_EQ(::rename(Abs(rel + ".tmp").c_str(), Abs(rel).c_str()), 0);
  }

  qova_test::TempFolder folder_{"guard"};
  std::string root_ = (folder_.Path() / "root").string();
  LocalGuard guard_{root_};
  std::string error_;
};

TEST_F(GuardTest, CheckComparesTheItemWithWhatThePlanExpects) {
  Write("f", "abc");
  Mkdir("dir");
  Write("dir/g", "abc");
  ASSERT_EQ(::symlink("f", Abs("link").c_str()), 0);
  ASSERT_EQ(::symlink("dir", Abs("linkdir").c_str()), 0);
  const SyncEntry f = Facts("f", kMd5Abc);
  const SyncEntry dir = Facts("dir");
  // Copies the entry and applies one change, so each case differs from the real facts in exactly
  // one field.
  auto with = [](SyncEntry e, const std::function<void(SyncEntry&)>& change) {
    change(e);
    return e;
  };
  const struct {
    const char* what;
    std::string path;
    // Absent cases pass nullptr to Check, meaning nothing should exist at the path.
    bool absent;  // expected absent
    SyncEntry expected;
    Result result;
  } cases[] = {
      {"same facts", "f", false, f, Result::Done},
      {"present, absent expected", "f", true, {}, Result::Changed},
      {"absent, absent expected", "none", true, {}, Result::Done},
      {"folder on the way missing", "none/x", true, {}, Result::Done},
      {"absent, file expected", "none", false, f, Result::Changed},
      {"size differs", "f", false, with(f, [](SyncEntry& e) { e.size = 4; }), Result::Changed},
      {"time differs, same MD5", "f", false, with(f, [](SyncEntry& e) { e.mtimeNs -= 5; }),
       Result::Done},
      {"inode differs, same MD5", "f", false, with(f, [](SyncEntry& e) { e.inode += 1; }),
       Result::Done},
      {"time differs, other MD5", "f", false,
       with(f, [](SyncEntry& e) { e.mtimeNs -= 5, e.md5 = std::string(32, '0'); }),
       Result::Changed},
      {"time differs, no MD5 known", "f", false,
       with(f, [](SyncEntry& e) { e.mtimeNs -= 5, e.md5.clear(); }), Result::Changed},
      {"a file where a folder was", "f", false, dir, Result::Changed},
      {"a folder where a file was", "dir", false, f, Result::Changed},
      {"folder, same inode", "dir", false, dir, Result::Done},
      {"folder, other inode", "dir", false, with(dir, [](SyncEntry& e) { e.inode += 1; }),
       Result::Changed},
      {"a link where the file was", "link", false, f, Result::Changed},
      {"a link on the way", "linkdir/g", false, Facts("dir/g"), Result::Changed},
      {"a file on the way", "f/x", true, {}, Result::Changed},
  };
  // A missing folder on the way counts as absent (Done). A file or a symlinked folder on the way
  // is Changed. A changed time or inode is accepted only when the known MD5 still matches the
  // content.
  for (const auto& c : cases)
    EXPECT_EQ(guard_.Check(c.path, c.absent ? nullptr : &c.expected, error_), c.result) << c.what;
  // Paths with "..", a leading or trailing slash, or an empty component are refused as Failed,
  // which is distinct from Changed.
  for (const char* bad : {"../f", "dir/../f", "/f", "dir/", "a//b"})
    EXPECT_EQ(guard_.Check(bad, nullptr, error_), Result::Failed) << bad;
}

TEST_F(GuardTest, APartFileIsPlacedOnlyOverWhatWasExpected) {
  Write("old", "abc");
  const SyncEntry old = Facts("old", kMd5Abc);
  struct Case {
    const char* what;
    std::function<void()> before;  // the state on disk when the act runs
    bool absentExpected;
    Result result;
    std::string content;  // at "target" afterwards
  };
  // The target is unlinked before each case, so before() starts from an absent target; "old"
  // survives because the target was at most a hard link to it.
  const Case cases[] = {
      {"new file", [] {}, true, Result::Done, "downloaded"},
      {"new file, but one is there", [&] { Write("target", "mine"); }, true, Result::Changed,
       "mine"},
      {"replace the expected file", [&] { ::link(Abs("old").c_str(), Abs("target").c_str()); },
       false, Result::Done, "downloaded"},
      {"replace, but it was edited",
       [&] {
         ::link(Abs("old").c_str(), Abs("target").c_str());
         // The hard link first gives target old's exact facts; the save then replaces it with a
         // same-size file on a new inode, which RenameIntoPlace must detect.
         SaveOver("target", "abd");
       },
       false, Result::Changed, "abd"},
      {"replace, but it is gone", [] {}, false, Result::Changed, "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(Abs("target").c_str());
    c.before();
    std::string part;
    // CreatePart succeeds even when the target exists; whether the target is what the plan
    // expected is decided only at RenameIntoPlace.
    ASSERT_EQ(guard_.CreatePart("target", part, error_), Result::Done) << error_;
    EXPECT_TRUE(IsPartFileName(fs::path(part).filename().string()));
    struct stat st {};
    ASSERT_EQ(::stat(part.c_str(), &st), 0);
    // Part files are created readable and writable by the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ofstream(part) << "downloaded";
    SyncEntry placed;
    // On Changed the part file must still be gone (checked below), so a refused placement leaves
    // no partial download behind.
    EXPECT_EQ(
        guard_.RenameIntoPlace(part, "target", c.absentExpected ? nullptr : &old, placed, error_),
        c.result)
        << error_;
    EXPECT_EQ(Read("target"), c.content);
    EXPECT_FALSE(fs::exists(part));
    // placed must match a fresh lstat, so the engine can record the new file without scanning it
    // again.
    if (c.result == Result::Done) {
      const SyncEntry now = Facts("target");
      EXPECT_EQ(placed.size, now.size);
      EXPECT_EQ(placed.mtimeNs, now.mtimeNs);
      EXPECT_EQ(placed.inode, now.inode);
    }
  }
  // After all cases only "old" remains: no part file survived, and the last case left the target
  // absent.
  EXPECT_EQ(Listing(), (std::set<std::string>{"old"}));
}

TEST_F(GuardTest, APartFileIsPlacedBesideItsDestinationOnly) {
  Mkdir("a");
  Mkdir("b");
  std::string part;
  ASSERT_EQ(guard_.CreatePart("a/x", part, error_), Result::Done);
  // The part is made in the destination's own folder, so the final rename stays within one
  // directory.
  EXPECT_EQ(fs::path(part).parent_path(), fs::path(Abs("a")));
  SyncEntry placed;
  // A part whose folder is not the destination's folder is refused as Failed, and it is removed,
  // as the final listing shows.
  EXPECT_EQ(guard_.RenameIntoPlace(part, "b/x", nullptr, placed, error_), Result::Failed);
  // A missing destination folder is a disk change (Changed), not a bad request.
  EXPECT_EQ(guard_.CreatePart("missing/x", part, error_), Result::Changed);
  EXPECT_EQ(Listing(), (std::set<std::string>{"a", "b"}));
}

// Each act's check passes, then the item changes before the act: the act
// must neither replace nor remove the new item.
TEST_F(GuardTest, AnItemChangedBetweenCheckAndActIsLeftAsItIs) {
  struct Case {
    const char* what;
    std::function<void()> change;
    std::function<Result(const SyncEntry& expected)> act;
    std::set<std::string> listing;
    std::map<std::string, std::string> contents;
  };
  const Case cases[] = {
      {"new file appears where a download goes",
       [&] { Write("new", "mine"); },
       [&](const SyncEntry&) {
         std::string part;
         SyncEntry placed;
         EXPECT_EQ(guard_.CreatePart("new", part, error_), Result::Done);
         std::ofstream(part) << "downloaded";
         return guard_.RenameIntoPlace(part, "new", nullptr, placed, error_);
       },
       {"f", "new"},
       {{"f", "abc"}, {"new", "mine"}}},
      {"file saved over before it is replaced",
       [&] { SaveOver("f", "abd"); },
       [&](const SyncEntry& expected) {
         std::string part;
         SyncEntry placed;
         EXPECT_EQ(guard_.CreatePart("f", part, error_), Result::Done);
         std::ofstream(part) << "downloaded";
         return guard_.RenameIntoPlace(part, "f", &expected, placed, error_);
       },
       {"f"},
       {{"f", "abd"}}},
      {"file saved over before it is deleted",
       [&] { SaveOver("f", "abd"); },
       [&](const SyncEntry& expected) { return guard_.Delete("f", expected, error_); },
       {"f"},
       {{"f", "abd"}}},
      {"file saved over before it is moved",
       [&] { SaveOver("f", "abd"); },
       [&](const SyncEntry& expected) { return guard_.Move("f", "g", expected, error_); },
       {"f"},
       {{"f", "abd"}}},
      {"destination of a move appears",
       [&] { Write("g", "mine"); },
       [&](const SyncEntry& expected) { return guard_.Move("f", "g", expected, error_); },
       {"f", "g"},
       {{"f", "abc"}, {"g", "mine"}}},
  };
  // The root is wiped and rebuilt for every case, so no case sees files left by another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_);
    fs::create_directory(root_);
    Write("f", "abc");
    // The hook ignores the path it is given and runs the case's change inside the guard, after the
    // check has passed.
    guard_.SetBetweenCheckAndActForTest([&](const std::string&) { c.change(); });
    // The expected facts are taken before the hook fires, so they describe the original "abc" at
    // f.
    EXPECT_EQ(c.act(Facts("f", kMd5Abc)), Result::Changed) << error_;
    guard_.SetBetweenCheckAndActForTest(nullptr);
    // The listing proves that the refused act removed any part file it made and created nothing at
    // the move's destination.
    EXPECT_EQ(Listing(), c.listing);
    for (const auto& [path, content] : c.contents) EXPECT_EQ(Read(path), content) << path;
  }
}

TEST_F(GuardTest, MoveDeleteAndCreateFolder) {
  Mkdir("dir");
  Write("dir/a", "abc");
  Write("f", "abc");
  Write("other", "xyz");
  Mkdir("empty");
  const SyncEntry f = Facts("f", kMd5Abc);
  const SyncEntry dir = Facts("dir");

  // Moves keep what they move, refuse to replace, and need the item expected.
  EXPECT_EQ(guard_.Move("f", "other", f, error_), Result::Changed);
  // Moving onto an existing folder is refused even when the folder is empty.
  EXPECT_EQ(guard_.Move("dir", "empty", dir, error_), Result::Changed);
  // "other" is not the file whose facts are given, so the move is Changed.
  EXPECT_EQ(guard_.Move("other", "g", f, error_), Result::Changed);
  EXPECT_EQ(guard_.Move("f", "missing/g", f, error_), Result::Changed);
  // Moving a folder into itself is a bad request (Failed), unlike a missing destination folder.
  EXPECT_EQ(guard_.Move("dir", "dir/inside", dir, error_), Result::Failed);
  EXPECT_EQ(guard_.Move("f", "dir/f2", f, error_), Result::Done) << error_;
  EXPECT_EQ(guard_.Move("dir", "moved", dir, error_), Result::Done) << error_;
  EXPECT_EQ(Read("moved/f2"), "abc");
  EXPECT_EQ(Read("moved/a"), "abc");
  // The folder keeps its inode, showing the move is a rename, not a copy.
  EXPECT_EQ(Facts("moved").inode, dir.inode);

  // Deletes: a file as expected, a folder only when empty.
  EXPECT_EQ(guard_.Delete("other", f, error_), Result::Changed);
  // "moved" still holds files, so deleting it is refused.
  EXPECT_EQ(guard_.Delete("moved", dir, error_), Result::Changed);
  EXPECT_EQ(guard_.Delete("moved/a", Facts("moved/a"), error_), Result::Done) << error_;
  // f's facts still match after two moves, because rename keeps inode, size and mtime.
  EXPECT_EQ(guard_.Delete("moved/f2", f, error_), Result::Done) << error_;
  EXPECT_EQ(guard_.Delete("moved", dir, error_), Result::Done) << error_;
  // Deleting something already gone is Changed, not Done.
  EXPECT_EQ(guard_.Delete("moved", dir, error_), Result::Changed);

  SyncEntry made;
  // made is filled from the new folder itself, so the engine can record its inode.
  EXPECT_EQ(guard_.CreateFolder("new", made, error_), Result::Done) << error_;
  EXPECT_EQ(made.kind, EntryKind::Folder);
  EXPECT_EQ(made.inode, Facts("new").inode);
  EXPECT_EQ(guard_.CreateFolder("new", made, error_), Result::Changed);
  // A name already taken by either a folder or a file gives Changed.
  EXPECT_EQ(guard_.CreateFolder("other", made, error_), Result::Changed);
  EXPECT_EQ(Listing(), (std::set<std::string>{"empty", "new", "other"}));
}

TEST_F(GuardTest, StalePartFilesGoAndNothingElse) {
  // A process id that has ended.
  const pid_t child = ::fork();
  // The child exits at once; after waitpid the id belongs to no running process, so part files
  // tagged with it are orphans.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = std::to_string(child);
  const std::string self = std::to_string(::getpid());
  // A part-named file outside the root, reachable only through symlinks, must survive the cleanup.
  qova_test::TempFolder outside("guard_outside");
  std::ofstream(outside.Path() / (".qova-part-" + dead + "-out")) << "x";
  Mkdir("sub");
  // A folder with a part name is not a part file and is kept.
  Mkdir(".qova-part-" + dead + "-folder");
  // Stale names include ones in subfolders, a part name with the transfer layer's suffix, an old
  // file whose process id is live, and a name with no process id at all.
  const std::set<std::string> stale = {
      ".qova-part-" + dead + "-aaaaaa",
      "sub/.qova-part-" + dead + "-bbbbbb",
      "..qova-part-" + dead + "-cccccc.vexio-XYZ",
      ".qova-part-1-old",  // a live process id, but two days old: the id was reused
      ".qova-part-noid",
  };
  // Kept names: this process's own part, a recent part with a live id, an ordinary file, and a
  // part name without the leading dot.
  const std::set<std::string> kept = {
      ".qova-part-" + self + "-mine",
      ".qova-part-1-recent",
      "sub/file",
      "qova-part-" + dead + "-x",
  };
  for (const auto& name : stale) Write(name, "x");
  for (const auto& name : kept) Write(name, "x");
  // Sets both the access and the modification time two days back.
  const timespec old[2] = {{::time(nullptr) - 2 * 86400, 0}, {::time(nullptr) - 2 * 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Abs(".qova-part-1-old").c_str(), old, 0), 0);
  ASSERT_EQ(::symlink(outside.Path().c_str(), Abs("outside-link").c_str()), 0);
  // A symlink whose own name looks like a part file is kept, and its target outside the root is
  // not touched.
  ASSERT_EQ(::symlink((outside.Path() / (".qova-part-" + dead + "-out")).c_str(),
                      Abs(".qova-part-" + dead + "-link").c_str()),
            0);

  // The return value is the number of items removed, one for each stale name.
  EXPECT_EQ(guard_.RemoveStaleParts(), static_cast<int>(stale.size()));
  std::set<std::string> expected = kept;
  expected.insert(
      {"sub", ".qova-part-" + dead + "-folder", "outside-link", ".qova-part-" + dead + "-link"});
  EXPECT_EQ(Listing(), expected);
  EXPECT_TRUE(fs::exists(outside.Path() / (".qova-part-" + dead + "-out")));
}

}  // namespace
}  // namespace foldersync
}  // namespace TavroQOVA
