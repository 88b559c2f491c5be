// The randomized two-device model of `qova sync` (SyncModelHarness.h): a
// fixed set of seeds on every run, the seeds that once failed as regression
// cases, and any number of seeds for a soak (QOVA_SYNC_SEEDS, see
// `make soak`). Before them, the checker itself on hand-made trees: a model
// test is only as good as the faults its checker catches.
//
// One seed again: QOVA_SYNC_FIRST_SEED=<seed> QOVA_SYNC_SEEDS=1
//   sync_model_tests --gtest_filter=SyncModel.Soak

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "SyncModelChecker.h"
#include "SyncModelDevice.h"
#include "SyncModelHarness.h"
#include "foldersync/SyncStateDb.h"

namespace {

using namespace sync_model;
namespace fs = std::filesystem;

// MD5 hex digests of three distinct contents; the ledger uses them as version identities, and
// items and rows use them as their md5.
const std::string kV1 = Md5Hex("version one");
const std::string kV2 = Md5Hex("version two");
const std::string kV3 = Md5Hex("version three");

// Every file item has size 11 and an mtime derived from its inode (1000 + inode), so inode 2 gives
// 1002, and rows copied from items agree by construction.
Item File(const std::string& md5, std::uint64_t inode) {
  Item item;
  item.md5 = md5;
  item.size = 11;
  item.inode = inode;
  item.mtimeNs = 1000 + static_cast<std::int64_t>(inode);
  return item;
}

// A folder item carries only the flag and an inode; its size, md5 and mtime stay at Item's
// defaults.
Item Folder(std::uint64_t inode) {
  Item item;
  item.folder = true;
  item.inode = inode;
  return item;
}

// Two devices and the server in agreement: x/, x/a.txt (v1), b.txt (v2),
// with matching database rows; the ledger protects v1 and v2.
struct Agreed {
  DeviceState a, b;
  Snapshot server;
  VersionLedger ledger;

  // Device B's inodes are offset by 100 so the two devices never share an inode number; each
  // device gets one row per item, copied field by field from the item.
  Agreed() {
    a.name = "A";
    b.name = "B";
    for (DeviceState* device : {&a, &b}) {
      const std::uint64_t offset = device == &a ? 0 : 100;
      device->snap.tree = {{"x", Folder(1 + offset)},
                           {"x/a.txt", File(kV1, 2 + offset)},
                           {"b.txt", File(kV2, 3 + offset)}};
      device->rowsRead = true;
      for (const auto& [path, item] : device->snap.tree) {
        BaseRow row;
        row.path = path;
        row.folder = item.folder;
        row.size = item.size;
        row.mtimeNs = item.mtimeNs;
        row.inode = item.inode;
        row.md5 = item.md5;
        // Rows keep the entity tag inside quotes while server items hold it bare; since this state
        // must pass, the checker accepts that difference.
        row.etag = item.folder ? "" : "\"tag-" + path + "\"";
        device->rows.push_back(row);
      }
    }
    // The server tree mirrors A's paths with content only, without inode or mtime.
    for (const auto& [path, item] : a.snap.tree) {
      Item remote;
      remote.folder = item.folder;
      remote.md5 = item.md5;
      remote.size = item.size;
      remote.etag = item.folder ? "" : "tag-" + path;
      server.tree[path] = remote;
    }
    // Only the two files' versions are registered; folders are not. The ledger is given a.txt, not
    // x/a.txt.
    ledger.Written(kV1, "a.txt", "A#1");
    ledger.Written(kV2, "b.txt", "B#2");
  }

  std::vector<std::string> Check() const { return CheckConverged(a, b, server, ledger); }
};

// Puts a newline after each line, so an empty result compares equal to "" and a failure prints one
// violation per line.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

TEST(SyncModelChecker, AgreedSidesPass) {
  Agreed agreed;
  EXPECT_EQ(Joined(agreed.Check()), "");
}

// Each case breaks one invariant of an agreed state (or does something that
// must stay allowed: expected "").
TEST(SyncModelChecker, CatchesEachBrokenInvariant) {
  // Each case mutates a freshly built Agreed state. It passes when the first violation contains
  // expected, or when there are no violations and expected is empty.
  struct Case {
    const char* what;
    void (*mutate)(Agreed&);
    const char* expected;  // a part of the first violation; "" for none
  } cases[] = {
      {"a protected version on no side is lost",
       [](Agreed& s) { s.ledger.Written(kV3, "c.txt", "server#3"); }, "lost: version"},
      {"a version deleted by a side that held it may vanish",
       [](Agreed& s) {
         s.ledger.Written(kV3, "c.txt", "server#3");
         // Released after Written lets the version vanish from every side without a violation.
         s.ledger.Released(kV3, "server delete c.txt");
       },
       ""},
      {"a version written again after a release is protected again",
       [](Agreed& s) {
         s.ledger.Written(kV3, "c.txt", "server#3");
         s.ledger.Released(kV3, "server delete c.txt");
         // A later Written of the same MD5 makes the version protected again, so the earlier
         // release no longer covers it.
         s.ledger.Written(kV3, "c.txt", "A#4");
       },
       "lost: version"},
      {"a version kept only on one device is lost on the others",
       [](Agreed& s) {
         s.ledger.Written(kV3, "c.txt", "A#3");
         // Only A holds c.txt, so the first reported violation is the tree difference, not a lost
         // version.
         s.a.snap.tree["c.txt"] = File(kV3, 9);
       },
       "tree: c.txt"},
      {"a version kept as a conflict copy is not lost",
       [](Agreed& s) {
         s.ledger.Written(kV3, "b.txt", "A#3");
         const std::string name = "b (conflict laptop 2026-12-14 160700).txt";
         // The copy is placed on both devices and the server, with a matching row on each device,
         // so the only thing under test is that a version under a conflict name counts as kept.
         for (Tree* tree : {&s.a.snap.tree, &s.b.snap.tree, &s.server.tree})
           (*tree)[name] = File(kV3, 9);
         s.server.tree[name].etag = "t3";
         for (DeviceState* d : {&s.a, &s.b}) {
           BaseRow row;
           row.path = name;
           row.size = 11;
           row.inode = 9;
           row.mtimeNs = 1009;
           row.md5 = kV3;
           row.etag = "t3";
           d->rows.push_back(row);
         }
       },
       ""},
      {"a side's own edit of a conflict copy keeps the copy's name",
       [](Agreed& s) {
         s.ledger = VersionLedger();
         s.ledger.Written(kV2, "b.txt", "B#2");
         // Resetting the ledger drops the default v1 entry, so v1 is known only under a
         // conflict-copy name, which OriginalName leads back to a.txt, where v1 is held.
         s.ledger.Written(kV1, "a (conflict B 2026-12-14 160700).txt", "A#4");
       },
       ""},
      {"an edit that followed a rename made on another side",
       [](Agreed& s) {
         s.ledger = VersionLedger();
         s.ledger.Written(kV2, "b.txt", "B#2");
         s.ledger.Written(kV1, "old.txt", "A#4");
         // The two Renamed calls chain old.txt through mid.txt to a.txt, so a version written
         // under old.txt is found where it now lives.
         s.ledger.Renamed("old.txt", "mid.txt");
         s.ledger.Renamed("mid.txt", "a.txt");
       },
       ""},
      {"a conflict copy renamed on another side, and edited on both",
       [](Agreed& s) {
         s.ledger = VersionLedger();
         s.ledger.Written(kV2, "b.txt", "B#2");
         s.ledger.Written(kV1, "c (conflict A 2026-12-14 172944).txt", "A#30");
         // The conflict-copy name is renamed straight to a.txt, so v1, written under that name, is
         // found at x/a.txt.
         s.ledger.Renamed("c (conflict A 2026-12-14 172944).txt", "a.txt");
       },
       ""},
      {"a version under an unrelated name is misplaced",
       [](Agreed& s) {
         s.ledger = VersionLedger();
         // With v1 known only under elsewhere.txt, while it sits at x/a.txt, the checker reports
         // it as misplaced.
         s.ledger.Written(kV1, "elsewhere.txt", "A#4");
       },
       "misplaced: version"},
      {"a part file left on a device",
       [](Agreed& s) { s.b.snap.partFiles.push_back("x/.qova-part-1234"); },
       "part file left on B: x/.qova-part-1234"},
      {"a part file left on the server",
       [](Agreed& s) { s.server.partFiles.push_back(".qova-part-9"); },
       "part file left on the server"},
      {"a device misses an item", [](Agreed& s) { s.b.snap.tree.erase("b.txt"); }, "missing on B"},
      {"the server holds other content", [](Agreed& s) { s.server.tree["b.txt"].md5 = kV3; },
       "tree: b.txt is a file"},
      {"a file on one side is a folder on another",
       [](Agreed& s) { s.server.tree["b.txt"] = Folder(0); }, "tree: b.txt is a file"},
      {"a row records other content", [](Agreed& s) { s.a.rows[0].md5 = kV3; },
       "database of A: b.txt records MD5"},
      {"a row records another inode", [](Agreed& s) { s.b.rows[1].inode = 77; },
       "database of B: x records inode"},
      {"a row records another time", [](Agreed& s) { s.a.rows[2].mtimeNs = 5; }, "records mtime"},
      {"a row records an old entity tag", [](Agreed& s) { s.a.rows[0].etag = "\"old\""; },
       "records entity tag"},
      {"a row for an item that is gone",
       [](Agreed& s) {
         // A row whose path has no item is reported even when all its other fields are left at
         // their defaults.
         BaseRow row;
         row.path = "gone.txt";
         s.a.rows.push_back(row);
       },
       "row gone.txt but the item is missing"},
      {"an item without a row", [](Agreed& s) { s.b.rows.pop_back(); },
       "database of B: no row for"},
      {"an unreadable database",
       [](Agreed& s) {
         s.a.rowsRead = false;
         s.a.rowsError = "no state database found";
       },
       "database of A: cannot be read"},
      {"a symbolic link on a device", [](Agreed& s) { s.a.snap.oddItems.push_back("link"); },
       "neither file nor folder on A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Agreed state;
    // Each case starts from a fresh Agreed, so no mutation leaks into the next case.
    c.mutate(state);
    const std::vector<std::string> found = state.Check();
    // Only the first violation is matched, so each case also pins which rule the checker reports
    // first.
    if (std::string(c.expected).empty()) {
      EXPECT_EQ(Joined(found), "");
    } else {
      ASSERT_FALSE(found.empty());
      EXPECT_NE(found.front().find(c.expected), std::string::npos) << Joined(found);
    }
  }
}

TEST(SyncModelChecker, ConflictCopyNamesLeadBackToTheirOriginal) {
  const struct {
    const char* name;
    const char* original;
  } cases[] = {
      {"a (conflict laptop 2026-12-14 160700).txt", "a.txt"},
      {"a (conflict laptop 2026-12-14 160700) 2.txt", "a.txt"},
      {"a (conflict my (old) pc 2026-12-14 160700).txt", "a.txt"},
      {"a (conflict B 2026-12-14 160700) (conflict A 2026-12-14 160701).txt", "a.txt"},
      {".bashrc (conflict d 2026-01-02 030405)", ".bashrc"},
      {"a (conflict laptop).txt", "a (conflict laptop).txt"},  // no date: a user's name
      {"plain.txt", "plain.txt"},
  };
  // Every trailing conflict group is stripped, including nested parentheses in the device name, a
  // counter after the group and repeated groups, while the extension is kept. A group without date
  // and time stays part of the name.
  for (const auto& c : cases) EXPECT_EQ(OriginalName(c.name), c.original) << c.name;
}

// The device scan as the checker sees a real folder.
TEST(SyncModelChecker, ScanFindsPartFilesAndOddItemsAtAnyDepth) {
  // Builds a real folder with part files at three depths and a symbolic link to x, then scans it.
  qova_test::TempFolder folder("qova_syncmodel_scan");
  const std::string root = folder.Path().string();
  fs::create_directories(root + "/x/y");
  std::ofstream(root + "/x/y/f.txt") << "version one";
  std::ofstream(root + "/x/y/.qova-part-abc") << "half";
  std::ofstream(root + "/.qova-part-top") << "";
  std::ofstream(root + "/x/..qova-part-top.vexio-Ab12") << "";
  ASSERT_EQ(::symlink("x", (root + "/link").c_str()), 0);
  const Snapshot snap = ScanDevice(root);
  EXPECT_EQ(snap.partFiles.size(), 3u);
  // The link is listed apart and not followed; otherwise x's contents would appear again under
  // link, and the tree size below would not be 3.
  EXPECT_EQ(snap.oddItems, std::vector<std::string>{"link"});
  ASSERT_EQ(snap.tree.count("x/y/f.txt"), 1u);
  // f.txt holds "version one", so its md5 must equal kV1.
  EXPECT_EQ(snap.tree.at("x/y/f.txt").md5, kV1);
  EXPECT_TRUE(snap.tree.at("x/y").folder);
  EXPECT_EQ(snap.tree.size(), 3u);  // x, x/y, x/y/f.txt
}

// What the device operations tell the ledger decides what the checker may
// forgive, so each is checked against the folder it changed.
TEST(SyncModelDevice, OperationsTellTheLedgerWhatTheyDestroyed) {
  qova_test::TempFolder folder("qova_syncmodel_device");
  const std::string root = folder.Path().string() + "/dir";
  const std::string trash = folder.Path().string() + "/trash";
  fs::create_directories(root);
  fs::create_directories(trash);
  // Drives one device over a real folder and, for each operation, checks both the files on disk
  // and what the ledger records as released.
  SyncModelDevice device("A", root, trash);
  VersionLedger ledger;
  auto released = [&](const std::string& content) {
    // at() throws for content that was never written, which fails the test instead of reading a
    // default entry.
    return ledger.Versions().at(Md5Hex(content)).released;
  };

  EXPECT_EQ(device.MakeFolder("x"), "A mkdir x");
  device.CreateFile("x/a.txt", "version one", ledger, "A#1");
  device.CreateFile("x/b.txt", "version two", ledger, "A#2");
  // A second creation never replaces what is there.
  EXPECT_NE(device.CreateFile("x/a.txt", "version three", ledger, "A#3").find("(void"),
            std::string::npos);
  // The file still holds the first content and version three was never registered, so a refused
  // creation leaves no trace in the ledger.
  EXPECT_EQ(ReadFile(root + "/x/a.txt"), "version one");
  EXPECT_EQ(ledger.Versions().count(Md5Hex("version three")), 0u);

  auto inode = [&](const std::string& rel) {
    struct stat st {};
    // Gives 0 for a path that cannot be stat'ed.
    return ::stat((root + "/" + rel).c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const ino_t first = inode("x/a.txt");
  device.Overwrite("x/a.txt", "version four", -1, ledger, "A#4");
  EXPECT_EQ(inode("x/a.txt"), first) << "an edit stays in the same inode";
  // Overwriting in place keeps the inode and releases the version it replaced.
  EXPECT_TRUE(released("version one"));
  EXPECT_FALSE(released("version four"));

  // Cut past its end, the file keeps its version: nothing written, nothing released.
  EXPECT_NE(device.Overwrite("x/a.txt", "", 100, ledger, "A#5").find("(same content)"),
            std::string::npos);
  EXPECT_FALSE(released("version four"));
  // Cutting "version four" to 7 bytes leaves "version", which is new content, so version four is
  // released.
  device.Overwrite("x/a.txt", "", 7, ledger, "A#5");
  EXPECT_EQ(ReadFile(root + "/x/a.txt"), "version");
  EXPECT_TRUE(released("version four"));

  device.AtomicSave("x/a.txt", "version six", ledger, "A#6");
  EXPECT_NE(inode("x/a.txt"), first) << "a save makes a new inode";
  // The save releases "version", the truncated content it replaced.
  EXPECT_TRUE(released("version"));

  // A move never replaces its destination and adds the new name.
  EXPECT_NE(device.Move("x/a.txt", "x/b.txt", ledger).find("(void"), std::string::npos);
  device.Move("x/a.txt", "x/c.txt", ledger);
  // After the move, both names resolve to one ledger entry, and that entry differs from b.txt's.
  EXPECT_EQ(ledger.Find("a.txt"), ledger.Find("c.txt"));
  EXPECT_NE(ledger.Find("a.txt"), ledger.Find("b.txt"));

  // Deleting the folder releases everything that was in it, and only that.
  device.CreateFile("keep.txt", "version seven", ledger, "A#7");
  // x held b.txt and c.txt, with versions two and six; keep.txt sits at the root outside x and
  // stays protected.
  device.Delete("x", ledger);
  EXPECT_FALSE(fs::exists(root + "/x"));
  EXPECT_TRUE(released("version two"));
  EXPECT_TRUE(released("version six"));
  EXPECT_FALSE(released("version seven"));
  // Nothing from the deleted folder was moved into the trash folder.
  EXPECT_TRUE(fs::is_empty(trash));
}

// The database reader on a database the engine's own state class wrote, so
// that the checker reads the schema the engine writes.
TEST(SyncModelChecker, ReadsTheRowsOfTheOneStateDatabase) {
  using TavroQOVA::foldersync::BaseChange;
  using TavroQOVA::foldersync::EntryKind;
  qova_test::TempFolder folder("qova_syncmodel_state");
  const std::string dir = folder.Path().string();
  std::vector<BaseRow> rows;
  std::string error;
  // An empty folder yields exactly this error text.
  EXPECT_FALSE(ReadStateRows({dir}, rows, error));
  EXPECT_EQ(error, "no state database found");

  // Writes two rows through the engine's own SyncStateDb, so the reader is checked against the
  // schema the engine creates; an ASSERT inside the lambda returns only from the lambda.
  auto make = [&](const std::string& file) {
    auto db = TavroQOVA::foldersync::SyncStateDb::Open(dir + "/" + file, error);
    ASSERT_TRUE(db) << error;
    BaseChange folderRow, fileRow;
    folderRow.path = "x";
    folderRow.entry.kind = EntryKind::Folder;
    folderRow.entry.inode = 7;
    folderRow.entry.remoteId = "id-x";
    fileRow.path = "x/a.txt";
    fileRow.entry.size = 11;
    fileRow.entry.mtimeNs = 1765728000123456789;
    fileRow.entry.inode = 8;
    fileRow.entry.md5 = kV1;
    fileRow.entry.remoteId = "id-a";
    fileRow.entry.etag = "\"t\"";
    ASSERT_TRUE(db->Apply({folderRow, fileRow}, error)) << error;
  };
  make("pair.db");
  // A non-database file beside pair.db is not counted as a second state database.
  std::ofstream(dir + "/other.txt") << "not a database";
  ASSERT_TRUE(ReadStateRows({dir}, rows, error)) << error;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].path, "x");
  EXPECT_TRUE(rows[0].folder);
  EXPECT_EQ(rows[0].inode, 7u);
  EXPECT_FALSE(rows[1].folder);
  EXPECT_EQ(rows[1].size, 11);
  // This nanosecond value exceeds 2^60, so it must survive as a full 64-bit integer.
  EXPECT_EQ(rows[1].mtimeNs, 1765728000123456789);
  EXPECT_EQ(rows[1].md5, kV1);
  EXPECT_EQ(rows[1].remoteId, "id-a");
  EXPECT_EQ(rows[1].etag, "\"t\"");

  make("second.db");
  // With two database files present, the reader refuses instead of choosing one, and its error
  // names the count.
  EXPECT_FALSE(ReadStateRows({dir}, rows, error));
  EXPECT_EQ(error, "2 state databases found");
}

// --- the model against the real tool ---

// The development server of the tool's tests, one per suite.
class SyncModel : public qova_cli_test::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    // Until the tool has the command there is nothing to drive.
    const qova_cli_test::CliRun help = qova_cli_test::RunCli({"help", "sync"}, env_);
    // Skips instead of failing when the tool's help for sync exits nonzero.
    if (help.exitCode != 0) GTEST_SKIP() << "qova has no sync command: " << help.err;
  }

  // Runs `seed`; a failure prints the operations that reproduce it.
  static bool RunSeed(std::uint64_t seed, const HarnessOptions& options = {}) {
    // Every seed gets a new harness but shares the suite's server_.
    SyncModelHarness harness(*server_, seed, options);
    const SeedResult result = harness.Run();
    // The report is printed only on failure; the result is also returned so that Soak can list the
    // failed seeds.
    if (!result.Ok()) ADD_FAILURE() << result.Report(seed);
    return result.Ok();
  }
};

TEST_F(SyncModel, FixedSeeds) {
  // Seeds 1 and 4 are not in this list; they run as regression cases below.
  for (std::uint64_t seed : {2, 3, 5, 6, 7}) RunSeed(seed);
}

// Seeds that once failed, with what they found. `open` names a fault not
// fixed yet: the case is skipped with that reason, never weakened.
struct Regression {
  std::uint64_t seed;
  const char* found;
  const char* open;
  bool cutAnswers = true;  // as the seed ran when it failed
};

// Every entry leaves open null, so every regression runs; cutAnswers keeps its default of true
// except for seed 2018.
const Regression kRegressions[] = {
    {1,
     "the generator edited the transfer layer's temporary file of a download in progress; then a "
     "truncation past a file's end counted as a new write of the version another side had deleted",
     nullptr},
    {4,
     "a PUT whose answer the server cuts short (connection closed after 100 bytes of its body) "
     "never ends: the pass hung until the harness killed it (`qova put` hangs the "
     "same way): the upload ignored the connection's retry pause and waited the default two "
     "minutes before its retry",
     nullptr},
    {10,
     "B deleted c (an unsynced edit) and created x/n5.txt, which got c's freed inode: the pass "
     "took it for a move of c, moved the remote c there and downloaded it over the new local "
     "content, which was lost (no conflict copy)",
     nullptr},
    {1039,
     "an edit on A followed the server's renames of the file (c -> d e.txt -> a.txt): the checker "
     "took the outcome for misplaced",
     nullptr},
    {2018,
     "a conflict copy renamed on the server and edited on both sides: the checker took the "
     "outcome for misplaced",
     nullptr, false},
};

// Found by gtest through argument-dependent lookup, so a parameter prints as its seed instead of
// as raw bytes.
void PrintTo(const Regression& c, std::ostream* out) { *out << "seed " << c.seed; }

class SyncModelRegression : public SyncModel, public ::testing::WithParamInterface<Regression> {};

TEST_P(SyncModelRegression, Seed) {
  const Regression& c = GetParam();
  if (c.open) GTEST_SKIP() << "open fault: " << c.open << " (seed " << c.seed << ")";
  // Failures inside this seed carry the found text as their trace.
  SCOPED_TRACE(c.found);
  HarnessOptions options;
  options.cutAnswers = c.cutAnswers;
  RunSeed(c.seed, options);
}

// Names the tests seed1, seed4 and so on, so a single regression can be selected with a gtest
// filter.
INSTANTIATE_TEST_SUITE_P(Found, SyncModelRegression, ::testing::ValuesIn(kRegressions),
                         [](const ::testing::TestParamInfo<Regression>& info) {
                           return "seed" + std::to_string(info.param.seed);
                         });

// QOVA_SYNC_SEEDS seeds from QOVA_SYNC_FIRST_SEED (default 1000) on.
TEST_F(SyncModel, Soak) {
  const char* count = std::getenv("QOVA_SYNC_SEEDS");
  if (!count) GTEST_SKIP() << "a soak runs with QOVA_SYNC_SEEDS=N (make soak SEEDS=N)";
  const char* first = std::getenv("QOVA_SYNC_FIRST_SEED");
  // strtoull returns 0 when there are no digits, so a malformed first seed starts at 0 and a
  // malformed count runs no seeds.
  const std::uint64_t from = first ? std::strtoull(first, nullptr, 10) : 1000;
  const std::uint64_t seeds = std::strtoull(count, nullptr, 10);
  std::vector<std::uint64_t> failed;
  // For example, a first seed of 1000 and a count of 3 run seeds 1000, 1001 and 1002.
  for (std::uint64_t seed = from; seed < from + seeds; ++seed) {
    if (!RunSeed(seed)) failed.push_back(seed);
    // A seed is printed as FAILED only when it was just appended to failed; the flush keeps
    // progress visible during a long run even when stdout is piped.
    std::printf("seed %llu %s\n", static_cast<unsigned long long>(seed),
                failed.empty() || failed.back() != seed ? "ok" : "FAILED");
    std::fflush(stdout);
  }
  std::string list;
  for (auto seed : failed) list += " " + std::to_string(seed);
  // The summary line ends with the failed seeds, each preceded by a space, and ends right after
  // the colon when none failed.
  std::printf("soak: %llu seeds, %zu failed:%s\n", static_cast<unsigned long long>(seeds),
              failed.size(), list.c_str());
}

}  // namespace
