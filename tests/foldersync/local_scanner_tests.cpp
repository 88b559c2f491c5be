/*
 * Tests ScanLocal, which walks a root folder into a SyncTree keyed by relative path and reports
 * each item it leaves out as a SkippedItem with a reason. The fixture scans root_ against base_,
 * the previously known tree, and the constructor sets settleNs to zero so freshly written files
 * are trusted at once. Tests cover the facts recorded for files and folders, the names and kinds
 * that are skipped, the excluded hook, reuse of base digests, and the needsDigest and afterHash
 * hooks. They also cover files changing while hashed, unreadable folders and a missing root;
 * afterHash runs after a file is read, which lets a test change the file mid-scan.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "TestSupport.h"
#include "foldersync/LocalScanner.h"

namespace TavroQOVA {
namespace foldersync {
namespace {

// The tests pair these digests with an empty file, "abc" and "abd".
const char kMd5Empty[] = "d41d8cd98f00b204e9800998ecf8427e";
const char kMd5Abc[] = "900150983cd24fb0d6963f7d28e17f72";
const char kMd5Abd[] = "4911e516e5aa21d327512e0c8b197616";

std::int64_t MtimeNs(const struct stat& st) {
  // The cast comes first, so a 32-bit time_t cannot overflow the multiplication; for example, 1 s
  // and 5 ns gives 1000000005.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

class ScannerTest : public ::testing::Test {
 protected:
  // Zero means a just-written file is not held back for a settle time; only the settle test raises
  // it.
  ScannerTest() { options_.settleNs = 0; }

  std::string Abs(const std::string& rel) const { return root_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& content) {
    std::ofstream(Abs(rel), std::ios::binary | std::ios::trunc) << content;
  }
  void Mkdir(const std::string& rel) { ASSERT_EQ(::mkdir(Abs(rel).c_str(), 0755), 0) << rel; }
  struct stat Lstat(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::lstat(Abs(rel).c_str(), &st), 0) << rel;
    return st;
  }
  void Scan() {
    std::string error;
    // An ASSERT in a void helper returns only from the helper; the calling test keeps running
    // after a failed scan.
    ASSERT_TRUE(ScanLocal(root_, base_, options_, tree_, skipped_, error)) << error;
  }
  std::map<std::string, std::string> SkippedReasons() const {
    std::map<std::string, std::string> out;
    // Later reasons for the same path overwrite earlier ones; every test here expects at most one
    // reason per path.
    for (const auto& item : skipped_) out[item.path] = item.reason;
    return out;
  }

  qova_test::TempFolder folder_{"scanner"};
  std::string root_ = (folder_.Path() / "root").string();
  // A second folder, outside the root, to serve as a symlink target that the scan must never read.
  qova_test::TempFolder outside_{"scanner_outside"};
  SyncTree base_;
  ScanOptions options_;
  SyncTree tree_;
  std::vector<SkippedItem> skipped_;

  void SetUp() override { ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0); }
};

TEST_F(ScannerTest, ReadsFilesAndFoldersWithTheirFacts) {
  Mkdir("docs");
  Mkdir("docs/deep");
  Mkdir("empty");
  Write("docs/deep/abc.txt", "abc");
  Write("zero", "");
  Write("d\xC3\xA9j\xC3\xA0 vu", "abc");
  Scan();
  EXPECT_TRUE(skipped_.empty());
  // Six entries: three folders and three files; the root itself is not an entry.
  ASSERT_EQ(tree_.size(), 6u);
  const auto file = tree_.at("docs/deep/abc.txt");
  const struct stat st = Lstat("docs/deep/abc.txt");
  EXPECT_EQ(file.kind, EntryKind::File);
  EXPECT_EQ(file.size, 3);
  EXPECT_EQ(file.md5, kMd5Abc);
  EXPECT_EQ(file.inode, st.st_ino);
  EXPECT_EQ(file.mtimeNs, MtimeNs(st));
  // A local scan knows nothing of the remote side, so those fields stay empty.
  EXPECT_TRUE(file.remoteId.empty() && file.etag.empty());
  EXPECT_EQ(tree_.at("zero").md5, kMd5Empty);
  EXPECT_EQ(tree_.at("d\xC3\xA9j\xC3\xA0 vu").md5, kMd5Abc);
  // Folders record their kind and inode, but no digest.
  for (const char* folder : {"docs", "docs/deep", "empty"}) {
    EXPECT_EQ(tree_.at(folder).kind, EntryKind::Folder) << folder;
    EXPECT_EQ(tree_.at(folder).inode, Lstat(folder).st_ino) << folder;
    EXPECT_TRUE(tree_.at(folder).md5.empty()) << folder;
  }
}

TEST_F(ScannerTest, LeavesOutWhatCannotSyncAndReadsNothingOutsideTheRoot) {
  const std::string outsideFile = (outside_.Path() / "secret").string();
  std::ofstream(outsideFile) << "outside";
  ASSERT_EQ(::mkdir((outside_.Path() / "dir").c_str(), 0755), 0);
  std::ofstream(outside_.Path() / "dir" / "inner") << "outside";
  Mkdir("sub");
  Write("sub/keep", "abc");
  ASSERT_EQ(::symlink(outsideFile.c_str(), Abs("link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink((outside_.Path() / "dir").c_str(), Abs("sub/link-to-dir").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", Abs("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(Abs("fifo").c_str(), 0600), 0);  // opening it would block
  // Binding creates a socket node in the tree, and the node stays after the socket is closed.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sockPath = Abs("sock");
  ASSERT_LT(sockPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, sockPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(sock);

  // Names the disk accepts but that cannot sync.
  const std::map<std::string, std::string> badNames = {
      {"ctl\x01name", "name not usable"},
      {"back\\slash", "name not usable"},
      {"del\x7F", "name not usable"},
      {"latin1 caf\xE9", "name is not valid UTF-8"},
      {"overlong \xC0\xAF", "name is not valid UTF-8"},
      {"surrogate \xED\xA0\x80", "name is not valid UTF-8"},
      {"cut \xE2\x82", "name is not valid UTF-8"},
  };
  // The disk accepts any bytes but '/' and NUL, so each bad name exists for real.
  for (const auto& [name, reason] : badNames) Write(name, "x");
  // A folder with a bad name is skipped whole: its child "inside" gets neither an entry nor its
  // own skip reason.
  Mkdir(
      "bad\x02"
      "folder");
  Write(
      "bad\x02"
      "folder/inside",
      "x");
  // Part files of ours and of the transfer layer, and a name just like one.
  Write(".qova-part-123-abcdef", "partial");
  Write("..qova-part-123-abcdef.vexio-XYZ", "partial");
  Write("qova-part-not-ours", "abc");
  // 255 bytes is the longest usable name and is synced.
  const std::string longest(255, 'n');
  Write(longest, "abc");

  Scan();
  std::map<std::string, std::string> expectedSkips = badNames;
  // Links are skipped whatever they point at, including a missing target.
  expectedSkips["link-to-file"] = "symbolic link";
  expectedSkips["sub/link-to-dir"] = "symbolic link";
  expectedSkips["dangling"] = "symbolic link";
  expectedSkips["fifo"] = "not a regular file or folder";
  expectedSkips["sock"] = "not a regular file or folder";
  expectedSkips
      ["bad\x02"
       "folder"] = "name not usable";
  EXPECT_EQ(SkippedReasons(), expectedSkips);
  std::set<std::string> paths;
  for (const auto& [path, entry] : tree_) paths.insert(path);
  EXPECT_EQ(paths, (std::set<std::string>{"sub", "sub/keep", "qova-part-not-ours", longest}));
}

TEST_F(ScannerTest, ExcludedItemsAreLeftOutSilentlyAndNotEntered) {
  Mkdir("build");
  Write("build/out.o", "x");
  Mkdir("src");
  Write("src/main.cpp", "x");
  Write("src/main.cpp~", "x");
  std::vector<std::string> asked;
  // Records every path the hook is asked about, to prove later that the contents of an excluded
  // folder were never visited.
  options_.excluded = [&](const std::string& path) {
    asked.push_back(path);
    return path == "build" || path.back() == '~';
  };
  Scan();
  // Excluded items are not reported as skipped.
  EXPECT_TRUE(skipped_.empty());
  EXPECT_EQ(tree_.count("build"), 0u);
  EXPECT_EQ(tree_.count("src/main.cpp~"), 0u);
  EXPECT_EQ(tree_.count("src/main.cpp"), 1u);
  for (const auto& path : asked) EXPECT_NE(path, "build/out.o") << "an excluded folder was entered";
}

TEST_F(ScannerTest, ReusesTheBaseDigestOnlyWhenSizeTimeAndInodeAllMatch) {
  Write("f", "abc");
  const struct stat st = Lstat("f");
  SyncEntry known;
  known.size = 3;
  known.mtimeNs = MtimeNs(st);
  known.inode = st.st_ino;
  known.md5 = "0000000000000000000000000000beef";  // not the content: shows it was reused
  struct Case {
    const char* what;
    const char* basePath;  // where the base has the entry
    void (*change)(SyncEntry&);
    std::string md5;
  };
  const Case cases[] = {
      {"all match", "f", [](SyncEntry&) {}, known.md5},
      {"size differs", "f", [](SyncEntry& e) { e.size = 4; }, kMd5Abc},
      {"time differs", "f", [](SyncEntry& e) { e.mtimeNs += 1; }, kMd5Abc},
      {"inode differs", "f", [](SyncEntry& e) { e.inode += 1; }, kMd5Abc},
      {"base has no digest", "f", [](SyncEntry& e) { e.md5.clear(); }, kMd5Abc},
      {"base has a folder", "f", [](SyncEntry& e) { e.kind = EntryKind::Folder; }, kMd5Abc},
      // A moved file is found by its inode.
      {"moved, all match", "old/g", [](SyncEntry&) {}, known.md5},
      {"moved, time differs", "old/g", [](SyncEntry& e) { e.mtimeNs += 1; }, kMd5Abc},
      {"moved, size differs", "old/g", [](SyncEntry& e) { e.size = 4; }, kMd5Abc},
  };
  // base_ is replaced for each case with a single entry, and the scan runs again over the same
  // file.
  for (const auto& c : cases) {
    SyncEntry entry = known;
    c.change(entry);
    // With basePath "old/g", the base holds the entry at another path, and the digest is reused
    // through the matching inode.
    base_ = {{c.basePath, entry}};
    Scan();
    EXPECT_EQ(tree_.at("f").md5, c.md5) << c.what;
  }
}

TEST_F(ScannerTest, ANewFileIsHashedOnlyWhereADigestIsAskedFor) {
  Write("new", "abc");
  Write("asked", "abc");
  Write("changed", "abc");
  SyncEntry old;
  old.size = 3;
  old.md5 = kMd5Empty;
  base_ = {{"changed", old}};
  std::set<std::string> asked, hashed;
  // Asked only about files the base does not hold at their path; "changed" is hashed without
  // asking.
  options_.needsDigest = [&](const std::string& path) {
    asked.insert(path);
    return path == "asked";
  };
  options_.afterHash = [&](const std::string& path) { hashed.insert(path); };
  Scan();
  // A file the base knows at its path is always hashed: its change is
  // told by its content.
  EXPECT_EQ(asked, (std::set<std::string>{"asked", "new"}));
  EXPECT_EQ(hashed, (std::set<std::string>{"asked", "changed"}));
  // A new file not asked for gets no digest, but its size and inode are still recorded.
  EXPECT_EQ(tree_.at("new").md5, "");
  EXPECT_EQ(tree_.at("new").size, 3);
  EXPECT_EQ(tree_.at("new").inode, Lstat("new").st_ino);
  EXPECT_EQ(tree_.at("asked").md5, kMd5Abc);
  EXPECT_EQ(tree_.at("changed").md5, kMd5Abc);
}

TEST_F(ScannerTest, AFileChangingWhileHashedKeepsTheBaseViewAndIsReported) {
  Write("known", "abc");
  Write("new", "abc");
  SyncEntry old;
  old.size = 1;
  old.md5 = kMd5Empty;
  old.remoteId = "id";
  base_ = {{"known", old}};
  // Every read is followed by a write: the scanner never sees the file still.
  options_.afterHash = [&](const std::string& path) {
    std::ofstream(Abs(path), std::ios::app) << "more";
  };
  Scan();
  // Both files keep changing after every read, so both are reported with the same reason.
  EXPECT_EQ(SkippedReasons(), (std::map<std::string, std::string>{{"known", kChangingReason},
                                                                  {"new", kChangingReason}}));
  ASSERT_EQ(tree_.count("known"), 1u);
  // The known file keeps its base entry unchanged, remoteId included; the new file is left out
  // entirely.
  EXPECT_EQ(tree_.at("known").md5, old.md5);
  EXPECT_EQ(tree_.at("known").remoteId, "id");
  EXPECT_EQ(tree_.count("new"), 0u);

  // Changed once: the second reading is the one reported.
  int calls = 0;
  options_.afterHash = [&](const std::string& path) {
    // calls is shared, so only the first file hashed is rewritten. "known" is removed, which
    // leaves "new" as the only file, and its second reading gives the "abd" digest.
    if (calls++ == 0) std::ofstream(Abs(path), std::ios::trunc) << "abd";
  };
  base_.clear();
  Write("new", "xyz");
  ::unlink(Abs("known").c_str());
  Scan();
  EXPECT_TRUE(skipped_.empty());
  EXPECT_EQ(tree_.at("new").md5, kMd5Abd);
}

TEST_F(ScannerTest, AFileWrittenMomentsAgoIsReadAgainAfterTheClockTick) {
  // A rewrite of the same size within the same clock tick leaves size and
  // time as they were; the scanner must not report the first content.
  Write("f", "abc");
  // A settle time of 300 ms: a file modified more recently than this is read again.
  options_.settleNs = 300 * 1000000LL;
  std::int64_t ageAtFirstHash = -1;
  // On the first hash only, the file is rewritten with same-size content and its old mtime is
  // restored (UTIME_OMIT leaves the access time), so size and time look untouched.
  options_.afterHash = [&](const std::string& path) {
    if (ageAtFirstHash >= 0) return;
    struct stat st {};
    ASSERT_EQ(::stat(Abs(path).c_str(), &st), 0);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    ageAtFirstHash = (now.tv_sec * 1000000000LL + now.tv_nsec) - MtimeNs(st);
    Write(path, "abd");
    const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, Abs(path).c_str(), times, 0), 0);
  };
  Scan();
  // If the first hash came after the settle window, the scanner had no reason to read again, so
  // the check would prove nothing.
  if (ageAtFirstHash >= options_.settleNs) GTEST_SKIP() << "the machine was too slow to test this";
  // The second reading, after the settle time, must be the one recorded.
  EXPECT_EQ(tree_.at("f").md5, kMd5Abd);
  EXPECT_TRUE(skipped_.empty());
}

TEST_F(ScannerTest, AnUnreadableFolderKeepsTheBaseViewOfItsSubtree) {
  Mkdir("locked");
  Write("locked/a", "abc");
  Mkdir("lockedness");  // sorts near "locked": must not be touched
  SyncEntry file;
  file.md5 = kMd5Abc;
  SyncEntry folder;
  folder.kind = EntryKind::Folder;
  // "locked!" is a sibling name, not inside "locked/", and it is absent on disk, so it must not
  // survive from the base.
  base_ = {{"locked", folder}, {"locked/a", file}, {"locked/b", file}, {"locked!", file}};
  ASSERT_EQ(::chmod(Abs("locked").c_str(), 0), 0);
  auto scanIsRight = [&] {
    std::string error;
    return ScanLocal(root_, base_, options_, tree_, skipped_, error) &&
           tree_.count("locked") == 1 && tree_.count("locked/a") == 1 &&
           tree_.count("locked/b") == 1 && tree_.count("locked!") == 0 &&
           tree_.count("lockedness") == 1 && skipped_.size() == 1 && skipped_[0].path == "locked";
  };
  // Non-root users are refused by mode 0, so the scan can run in place.
  if (::geteuid() != 0) {
    EXPECT_TRUE(scanIsRight());
  } else {
    // Root reads every folder: the scan runs in a child as another user.
    ASSERT_EQ(::chmod(folder_.Path().c_str(), 0755), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Exit code 2 marks a failed switch of user, which is distinct from a wrong scan (1).
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(scanIsRight() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ::chmod(Abs("locked").c_str(), 0755);
}

TEST_F(ScannerTest, AMissingRootIsAnError) {
  std::string error;
  // The error names the path that was asked for.
  EXPECT_FALSE(ScanLocal(root_ + "/missing", base_, options_, tree_, skipped_, error));
  EXPECT_NE(error.find("missing"), std::string::npos);
  Write("file", "x");
  // A root that is a file, not a folder, also fails.
  EXPECT_FALSE(ScanLocal(Abs("file"), base_, options_, tree_, skipped_, error));
}

}  // namespace
}  // namespace foldersync
}  // namespace TavroQOVA
