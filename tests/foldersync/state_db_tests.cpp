/*
 * Exercises SyncStateDb, which keeps a sync pair's base tree and a key/value table in one SQLite
 * file, through a fixture that opens that file inside a fresh temporary folder. Each test writes
 * through Apply or SetValue, then reloads or reopens the file and compares the loaded SyncTree
 * with what it expects, often only by path and remote id through Ids. The tests cover several
 * things: that every entry field survives reopening, and that the files get mode 0600. They also
 * check that a failing change rolls back its whole Apply, that Erase and MoveSubtree touch exactly
 * one subtree, and that a killed writer leaves only whole Applies. The rest check that a newer
 * schema, or a file that is not a database, is refused.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "foldersync/SyncStateDb.h"

namespace TavroQOVA {
namespace foldersync {
namespace {

using Kind = BaseChange::Kind;

// Sets only size and remote id and leaves kind at SyncEntry's default, unlike Folder below, which
// sets it explicitly.
SyncEntry File(const std::string& id, std::int64_t size = 1) {
  SyncEntry e;
  e.size = size;
  e.remoteId = id;
  return e;
}

SyncEntry Folder(const std::string& id) {
  SyncEntry e;
  e.kind = EntryKind::Folder;
  e.remoteId = id;
  return e;
}

// Changes are built by aggregate initialization in the order kind, path, second path, entry. Put
// leaves the second path empty, Erase also leaves the entry at its default, and Move puts the
// destination in the second slot.
BaseChange Put(const std::string& path, const SyncEntry& entry) {
  return {Kind::Put, path, "", entry};
}
BaseChange Erase(const std::string& path) { return {Kind::Erase, path, "", {}}; }
BaseChange Move(const std::string& from, const std::string& to) {
  return {Kind::MoveSubtree, from, to, {}};
}

// Compares the seven fields the tests set, one by one, so the round-trip test catches any single
// column that was dropped or narrowed on its way through the file.
bool SameEntry(const SyncEntry& a, const SyncEntry& b) {
  return a.kind == b.kind && a.size == b.size && a.mtimeNs == b.mtimeNs && a.inode == b.inode &&
         a.md5 == b.md5 && a.remoteId == b.remoteId && a.etag == b.etag;
}

// Path -> remote id, enough to see where every entry went.
std::map<std::string, std::string> Ids(const SyncTree& tree) {
  std::map<std::string, std::string> out;
  for (const auto& [path, entry] : tree) out[path] = entry.remoteId;
  return out;
}

// Each test gets its own temporary folder, and the helpers report failures through gtest together
// with the error text the database returned.
class StateDbTest : public ::testing::Test {
 protected:
  std::unique_ptr<SyncStateDb> Open() {
    std::string error;
    auto db = SyncStateDb::Open(file_, error);
    EXPECT_TRUE(db) << error;
    return db;
  }
  SyncTree Load(SyncStateDb& db) {
    SyncTree tree;
    std::string error;
    EXPECT_TRUE(db.Load(tree, error)) << error;
    return tree;
  }
  // ASSERT inside a helper returns only from the helper, so a failed Apply records the failure but
  // the calling test keeps running.
  void MustApply(SyncStateDb& db, const std::vector<BaseChange>& changes) {
    std::string error;
    ASSERT_TRUE(db.Apply(changes, error)) << error;
  }

  qova_test::TempFolder folder_{"state_db"};
  // Relies on folder_ being declared first: members initialize in declaration order, so Path() is
  // ready when file_ is built.
  std::string file_ = (folder_.Path() / "pair.db").string();
};

// Writes entries with extreme values, closes the database by leaving the inner scope, reopens it
// and expects each field back exactly.
TEST_F(StateDbTest, EveryFieldSurvivesReopening) {
  SyncEntry file;
  // 2^40 + 3 = 1099511627779, which needs more than 32 bits, so a narrower column would corrupt
  // it.
  file.size = (std::int64_t{1} << 40) + 3;
  file.mtimeNs = -1234567890123456789;  // before 1970
  file.inode = 0xFFFFFFFFFFFFFFF0ull;   // above the signed range SQLite stores
  file.md5 = "0123456789abcdef0123456789abcdef";
  file.remoteId = "file.42";
  file.etag = "\"etag with quotes\"";
  SyncEntry folder = Folder("folder.7");
  folder.inode = 99;
  // Bytes above 0x7F, spaces and SQL-looking text are only data.
  const std::string odd = "d\xC3\xA9j\xC3\xA0 vu/it's '; DROP TABLE items; --";
  {
    auto db = Open();
    MustApply(*db, {Put("docs", folder), Put("docs/a.txt", file), Put(odd, File("odd"))});
    std::string error;
    ASSERT_TRUE(db->SetValue("remote_folder", "id-1", error)) << error;
  }
  // The first handle was destroyed at the end of the scope above, so this load reads what reached
  // the file, not one connection's cached state.
  auto db = Open();
  const SyncTree tree = Load(*db);
  ASSERT_EQ(tree.size(), 3u);
  EXPECT_TRUE(SameEntry(tree.at("docs/a.txt"), file));
  EXPECT_TRUE(SameEntry(tree.at("docs"), folder));
  EXPECT_EQ(tree.at(odd).remoteId, "odd");
  EXPECT_EQ(db->GetValue("remote_folder"), "id-1");
  // A key that was never set reads as an empty string, not as an error.
  EXPECT_EQ(db->GetValue("never_set"), "");
  // The schema version is stored in the same key/value table that caller values use, and it reads
  // back as the string "1".
  EXPECT_EQ(db->GetValue("schema_version"), "1");

  // Put replaces the whole entry.
  MustApply(*db, {Put("docs/a.txt", File("file.43", 5))});
  // Comparing with a fresh File entry also shows that the old entry's md5, etag, mtime and inode
  // did not carry over into the replacement.
  EXPECT_TRUE(SameEntry(Load(*db).at("docs/a.txt"), File("file.43", 5)));
}

TEST_F(StateDbTest, FilesAreReadableByTheirUserOnly) {
  ::umask(022);
  // With umask 022 the default mode would be 0644, so expecting 0600 shows the database sets the
  // mode itself instead of relying on the umask.
  auto db = Open();
  MustApply(*db, {Put("a", File("a"))});  // makes the write-ahead log exist
  // The empty suffix checks the database file itself, and "-wal" checks its write-ahead log.
  for (const char* suffix : {"", "-wal"}) {
    struct stat st {};
    ASSERT_EQ(::stat((file_ + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
}

// Sets up a/ containing a/x, then tries four change lists whose last change is invalid, and after
// each one compares the reloaded tree with the snapshot taken before.
TEST_F(StateDbTest, AFailingChangeLeavesTheWholeApplyUndone) {
  auto db = Open();
  MustApply(*db, {Put("a", Folder("a")), Put("a/x", File("x"))});
  const SyncTree before = Load(*db);
  // Each list fails at its last change, after changes that would succeed.
  const std::vector<std::vector<BaseChange>> failing = {
      {Put("b", File("b")), Erase("a"), Move("a", "a/inside")},
      {Move("a", "c"), Put("d", File("d")), Put("", File("root"))},
      {Erase("a/x"), Put("/abs", File("abs"))},
      {Put("e", File("e")), Move("c", "c/d/e")},
  };
  // The last changes in the lists are: a move into the moved path's own subtree, an empty path, a
  // path with a leading slash, and again a move into its own subtree. If any earlier change in a
  // list were kept, Ids would differ from before.
  for (const auto& changes : failing) {
    std::string error;
    EXPECT_FALSE(db->Apply(changes, error));
    // A rejected Apply must also say why.
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(Ids(Load(*db)), Ids(before));
  }
  // The connection is still usable afterwards.
  MustApply(*db, {Put("b", File("b"))});
  // 3 means a, a/x and the new b, so nothing from the rejected lists lingered.
  EXPECT_EQ(Load(*db).size(), 3u);
}

TEST_F(StateDbTest, EraseAndMoveTouchExactlyTheSubtree) {
  // Names that sort right next to "a" and "a/b", and the LIKE wildcards.
  const std::vector<std::string> names = {"a",
                                          "a/b",
                                          "a/b/c",
                                          "a/b!",
                                          "a!b",
                                          "a b",
                                          "a-b",
                                          "a.b",
                                          "a0",
                                          "ab",
                                          "a/b c",
                                          "a%",
                                          "a_",
                                          "a%/x",
                                          "a_/y",
                                          "%",
                                          "_",
                                          "a/%",
                                          "a/_",
                                          "\xC3\xA9",
                                          "a/\xC3\xA9/z",
                                          "\xC3\xA9/\xC3\xBC",
                                          "b",
                                          "b/a"};
  // Describes one case: the changes to apply, where each affected name ends up, and which names
  // must be gone. Names in neither list keep their path.
  struct Case {
    std::vector<BaseChange> changes;
    std::map<std::string, std::string> moved;  // old path -> new path (others stay)
    std::vector<std::string> erased;
  };
  // The case moving a_ onto b drops what was at b and under it, so b and b/a are listed as erased
  // and path b then holds a_'s id. The last two cases show that an Erase or Move of an absent path
  // succeeds and changes nothing.
  const std::vector<Case> cases = {
      {{Move("a", "m")},
       {{"a", "m"},
        {"a/b", "m/b"},
        {"a/b/c", "m/b/c"},
        {"a/b!", "m/b!"},
        {"a/b c", "m/b c"},
        {"a/%", "m/%"},
        {"a/_", "m/_"},
        {"a/\xC3\xA9/z", "m/\xC3\xA9/z"}},
       {}},
      {{Move("a%", "q/r")}, {{"a%", "q/r"}, {"a%/x", "q/r/x"}}, {}},
      {{Move("a_", "a\xC3\xA9")}, {{"a_", "a\xC3\xA9"}, {"a_/y", "a\xC3\xA9/y"}}, {}},
      {{Move("a/b", "z")}, {{"a/b", "z"}, {"a/b/c", "z/c"}}, {}},
      {{Move("\xC3\xA9", "\xC3\xA9\xC3\xA9")},
       {{"\xC3\xA9", "\xC3\xA9\xC3\xA9"}, {"\xC3\xA9/\xC3\xBC", "\xC3\xA9\xC3\xA9/\xC3\xBC"}},
       {}},
      // Replaces what the base still said about the destination.
      {{Move("a_", "b")}, {{"a_", "b"}, {"a_/y", "b/y"}}, {"b", "b/a"}},
      {{Erase("a")}, {}, {"a", "a/b", "a/b/c", "a/b!", "a/b c", "a/%", "a/_", "a/\xC3\xA9/z"}},
      {{Erase("%")}, {}, {"%"}},
      {{Erase("a_")}, {}, {"a_", "a_/y"}},
      {{Erase("a/b")}, {}, {"a/b", "a/b/c"}},
      {{Erase("missing")}, {}, {}},
      {{Move("missing", "elsewhere")}, {}, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    // Removes the database and its -wal and -shm companions so each case starts empty; std::remove
    // on an absent file simply fails, and that is ignored.
    std::remove(file_.c_str());
    std::remove((file_ + "-wal").c_str());
    std::remove((file_ + "-shm").c_str());
    auto db = Open();
    std::vector<BaseChange> puts;
    // Each name is stored with its own path as remote id, so after the change the id tells which
    // original entry sits at each path.
    for (const auto& name : names) puts.push_back(Put(name, File(name)));
    MustApply(*db, puts);
    MustApply(*db, cases[i].changes);

    std::map<std::string, std::string> expected;  // path -> the id it was created with
    for (const auto& name : names) {
      if (std::find(cases[i].erased.begin(), cases[i].erased.end(), name) != cases[i].erased.end())
        continue;
      const auto moved = cases[i].moved.find(name);
      // For example, in case 0 a/b/c is moved, so expected["m/b/c"] = "a/b/c". A name that is
      // absent from moved stays at its own path.
      expected[moved == cases[i].moved.end() ? name : moved->second] = name;
    }
    EXPECT_EQ(Ids(Load(*db)), expected);
  }
}

// Forks a child that writes through its own connection, waits until it has finished 51 steps,
// kills it with SIGKILL, then reopens the file and checks that the tree holds only whole steps.
TEST_F(StateDbTest, AProcessKilledMidwayLeavesWholeApplies) {
  // A child applies steps of three entries each as fast as it can and is
  // killed while doing so; every step must be there whole or not at all.
  int ready[2];
  // The pipe lets the parent wait until the child has committed steps, so the kill lands while
  // writes are under way; if the child exits first, read sees end of file and returns 0, and the
  // assertion fails.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string error;
    auto db = SyncStateDb::Open(file_, error);
    // The child leaves only through _exit, so it never returns into gtest or runs the parent's
    // destructors; codes 2 and 3 tell an open failure from an Apply failure.
    if (!db) ::_exit(2);
    for (int step = 0;; ++step) {
      const std::string n = std::to_string(step);
      // Each step puts n, n/a and n/b and then moves n/b to n/c in the same Apply, so a whole step
      // leaves exactly three entries: n, n/a and n/c.
      if (!db->Apply({Put(n, Folder(n)), Put(n + "/a", File(n)), Put(n + "/b", File(n)),
                      Move(n + "/b", n + "/c")},
                     error))
        ::_exit(3);
      // Signals once, after step 50; the (void)! discards write's result.
      if (step == 50) (void)!::write(ready[1], "x", 1);
    }
  }
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child could not apply";
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  auto db = Open();
  const SyncTree tree = Load(*db);
  // Steps are numbered from 0 without gaps, so counting the consecutive folder names gives the
  // number of steps that are present.
  size_t steps = 0;
  while (tree.count(std::to_string(steps))) ++steps;
  EXPECT_GT(steps, 50u);
  // For example, 60 steps must give 180 entries. If step 60 had been kept with only its folder,
  // steps would count 61 and the size of 181 would fall short of 183.
  EXPECT_EQ(tree.size(), steps * 3) << "a step was applied in part";
  for (size_t i = 0; i < steps; ++i) {
    const std::string n = std::to_string(i);
    // n/b must be absent, which shows that the move in each step was committed together with its
    // puts.
    EXPECT_TRUE(tree.count(n + "/a") && tree.count(n + "/c") && !tree.count(n + "/b")) << n;
  }
}

// Changes the stored schema_version with raw SQLite, expects Open to refuse with a message
// containing "newer", then restores the value and checks that SetValue cannot change the version.
TEST_F(StateDbTest, ANewerSchemaIsRefusedAndLeftAlone) {
  // Opens and immediately closes the database so that the file and its meta table exist.
  Open().reset();
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "UPDATE meta SET value = '2' WHERE key = 'schema_version'", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);

  std::string error;
  EXPECT_FALSE(SyncStateDb::Open(file_, error));
  EXPECT_NE(error.find("newer"), std::string::npos) << error;

  // The version is not an ordinary value a caller could overwrite.
  raw = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "UPDATE meta SET value = '1' WHERE key = 'schema_version'", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  auto db = Open();
  ASSERT_TRUE(db);
  // SetValue rejects the reserved key, and the stored version stays "1".
  EXPECT_FALSE(db->SetValue("schema_version", "7", error));
  EXPECT_EQ(db->GetValue("schema_version"), "1");
}

// A text file at the path and a path inside a folder that does not exist both make Open fail; only
// the first case checks the error text.
TEST_F(StateDbTest, AFileThatIsNotADatabaseIsAnError) {
  std::ofstream(file_) << "this is not a database, only text where the state should be";
  std::string error;
  EXPECT_FALSE(SyncStateDb::Open(file_, error));
  EXPECT_FALSE(error.empty());
  // Open does not create missing parent folders.
  EXPECT_FALSE(SyncStateDb::Open((folder_.Path() / "no/such/folder.db").string(), error));
}

}  // namespace
}  // namespace foldersync
}  // namespace TavroQOVA
