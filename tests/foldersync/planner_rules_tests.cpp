// The reconciliation rules, one row each: small hand-written trees and the
// exact steps expected, in order. Every row's plan is also applied to the
// model, which must accept each step and leave both sides equal with
// nothing left to plan. docs/sync.md names these rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foldersync/ConflictName.h"
#include "foldersync/PlanModel.h"
#include "foldersync/SyncPlanner.h"

namespace {

using namespace qova_foldersync_test;
using TavroQOVA::foldersync::ConflictName;
using TavroQOVA::foldersync::PlanOptions;
using TavroQOVA::foldersync::PlanSync;

// The stamp that ConflictName gives for the device and time set in Options(), so a "(C)" in a row
// and the conflict names the planner makes agree; if either value in Options() changes, every
// conflict row's expected text stops matching.
const char kStamp[] = "(conflict laptop 2026-12-14 162700)";

// Trees are written as space-separated items: "d/" is a folder, "a=x" a file
// with content "x". "#k" gives the item the identity of the base's path k
// (the same inode locally, the same id remotely), which is how a move is
// written; otherwise an item's identity is its own path. A trailing "~"
// marks a new time (local) or a new tag (remote) for the same content;
// "a(C).txt" is the name "a (conflict ...).txt" of the rows' conflict copies.
// Facts are derived so that an item written the same in the base and on a
// side is unchanged on that side.
enum class Side { Local, Remote, Base };

// Maps a path to a number from 1 to 100000. The +1 keeps it above 0. Tree uses it for a local
// item's inode (from its identity path) and for a file's time (from its content).
std::uint64_t Identity(const std::string& path) {
  return std::hash<std::string>()(path) % 100000 + 1;
}

// Builds a SyncTree from a row's text. For example, "b=x#a~" on the local side gives file "b" with
// md5 "md5-x" and size 1. Its time is 1000 + Identity("x") + 7, and its inode is Identity("a"),
// the base item "a"'s inode, which marks a move from "a".
SyncTree Tree(const std::string& text, Side side) {
  SyncTree tree;
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    bool touched = false;
    // The "~" is taken off first, so it must end the word, after any "#k".
    if (word.back() == '~') touched = true, word.pop_back();
    std::string identity;
    const size_t hash = word.find('#');
    // Cutting at "#" before looking for "=" keeps the identity out of the content, so "b=x#a"
    // leaves the word "b=x".
    if (hash != std::string::npos) identity = word.substr(hash + 1), word.erase(hash);
    SyncEntry entry;
    std::string path = word;
    const size_t eq = word.find('=');
    if (eq == std::string::npos) {
      entry.kind = EntryKind::Folder;
      // A word without "=" is a folder whose last character is dropped. This also serves "e/#d",
      // which is "e/" once the "#d" is cut.
      path.pop_back();  // the trailing '/'
    } else {
      path = word.substr(0, eq);
      const std::string content = word.substr(eq + 1);
      // The md5 depends only on the content, so the same content is the same version on every side
      // and in the base.
      entry.md5 = "md5-" + content;
      entry.size = static_cast<std::int64_t>(content.size());
      // Local and base files get a time, remote and base files get a tag. The base, holding both,
      // matches either side's facts for content written the same.
      if (side != Side::Remote)
        entry.mtimeNs = 1000 + static_cast<std::int64_t>(Identity(content)) + (touched ? 7 : 0);
      if (side != Side::Local) entry.etag = "tag-" + content + (touched ? "~" : "");
    }
    // With no "#", the identity is the path itself, so an item at the same path in the base and on
    // a side shares its inode or id there.
    if (identity.empty()) identity = path;
    // Control characters cannot be typed in a row: "^A" stands for 0x01.
    for (size_t at; (at = path.find("^A")) != std::string::npos;) path.replace(at, 2, "\x01");
    // "(C)" becomes a space and the stamp, so "a(C).txt" names "a (conflict ...).txt". Rows cannot
    // contain spaces because words are split at whitespace.
    for (size_t at; (at = path.find("(C)")) != std::string::npos;)
      path.replace(at, 3, " " + std::string(kStamp));
    // Remote items get no inode and local items get no remote id. Base items get both, as the
    // planner's record of both sides.
    if (side != Side::Remote) entry.inode = Identity(identity);
    if (side != Side::Local) entry.remoteId = "id-" + identity;
    tree[path] = entry;
  }
  return tree;
}

// The device and time here must stay those that kStamp was written for.
PlanOptions Options() {
  PlanOptions options;
  options.device = "laptop";
  options.nowSeconds = 1797265620;  // 2026-12-14 16:27:00 UTC
  return options;
}

// Writes each step as "Kind path" or "Kind path -> dest", joined by "; ". This is the exact form
// of Rule::expected, order included.
std::string Summary(const SyncPlan& plan) {
  std::string out;
  for (const SyncStep& step : plan.steps) {
    if (!out.empty()) out += "; ";
    out += std::string(StepName(step.kind)) + " " + step.path;
    if (!step.destPath.empty()) out += " -> " + step.destPath;
  }
  return out;
}

// One row of the table. Trees use the notation described above Side, and an empty string is an
// empty tree.
struct Rule {
  const char* name;
  const char* base;
  const char* local;
  const char* remote;
  const char* expected;           // the plan's steps, "; "-separated
  const char* localSkipped = "";  // paths the scan skipped
};

// Lets gtest print a rule by its name when a parameterized test fails, instead of dumping the
// struct's bytes.
void PrintTo(const Rule& rule, std::ostream* out) { *out << rule.name; }

// Replaces each "(C)" with the bare stamp, because expected texts already write the space, as in
// "a (C).txt".
std::string Expand(std::string text) {
  for (size_t at; (at = text.find("(C)")) != std::string::npos;) text.replace(at, 3, kStamp);
  return text;
}

// "(C)" in a row stands for the conflict stamp.
const Rule kRules[] = {
    {"CreatedLocally", "", "d/ d/a=x", "", "CreateRemoteFolder d; Upload d/a"},
    {"CreatedRemotely", "", "", "d/ d/a=x", "CreateLocalFolder d; Download d/a"},
    {"ChangedLocally", "a=x", "a=y", "a=x", "Upload a"},
    {"ChangedRemotely", "a=x", "a=x", "a=y", "Download a"},
    {"TouchedOnly", "a=x b=y", "a=x~ b=y", "a=x b=y~", "RecordBase a; RecordBase b"},
    {"DeletedLocally", "d/ d/a=x b=y", "b=y", "d/ d/a=x b=y", "DeleteRemote d/a; DeleteRemote d"},
    {"DeletedRemotely", "d/ d/a=x b=y", "d/ d/a=x b=y", "b=y", "DeleteLocal d/a; DeleteLocal d"},
    {"DeletedOnBothSides", "d/ d/a=x b=y", "b=y", "b=y", "ForgetBase d"},
    {"MovedLocally", "a=x", "b=x#a", "a=x", "MoveRemote a -> b"},
    {"MovedRemotely", "a=x", "a=x", "b=x#a", "MoveLocal a -> b"},
    {"FolderMovedLocally", "d/ d/a=x d/b=y", "e/#d e/a=x#d/a e/b=y#d/b", "d/ d/a=x d/b=y",
     "MoveRemote d -> e"},
    {"FolderRenamedRemotelyAndFileMovedIntoIt", "d/ d/a=x b=y", "d/ d/a=x b=y",
     "e/#d e/a=x#d/a e/b=y#b", "MoveLocal b -> d/b; MoveLocal d -> e"},
    {"MovedIntoANewFolderLocally", "a=x", "n/ n/m/ n/m/a=x#a", "a=x",
     "CreateRemoteFolder n; CreateRemoteFolder n/m; MoveRemote a -> n/m/a"},
    {"FolderAndFileSwapNamesRemotely", "d/ d/a/ d/e=x", "d/ d/a/ d/e=x", "d/ d/e/#d/a d/e/a=x#d/e",
     "MoveLocal d/e -> d/a/a; MoveLocal d/a -> d/e"},
    {"MovedAndTouchedLocally", "a=x", "b=x#a~", "a=x", "MoveRemote a -> b; RecordBase b"},
    {"InodeReusedByANewFile", "a=x d/", "b=y#a d/", "a=x d/", "DeleteRemote a; Upload b"},
    {"FolderMovedLocallyFileInsideEdited", "d/ d/a=x", "e/#d e/a=y#d/a", "d/ d/a=x",
     "MoveRemote d -> e; Upload e/a"},
    {"MovedLocallyEditedRemotely", "a=x", "b=x#a", "a=y", "MoveRemote a -> b; Download b"},
    {"MovedRemotelyEditedLocally", "a=x", "a=y", "b=x#a", "MoveLocal a -> b; Upload b"},
    {"MovedOnBothSidesDifferently", "d/ d/a=x", "d/ b=x#d/a", "d/ d/c=x#d/a",
     "MoveLocal b -> d/a; MoveLocal d/a -> d/c"},
    {"MovedOnBothSidesAlikeEditedRemotely", "a=x", "b=x#a", "b=y#a",
     "MoveLocal b -> a; MoveLocal a -> b; Download b"},
    {"ChangedOnBothSides", "a.txt=x", "a.txt=y", "a.txt=z",
     "ConflictRename a.txt -> a (C).txt; Upload a (C).txt; Download a.txt"},
    {"ChangedOnBothSidesAlike", "a=x", "a=y", "a=y", "RecordBase a"},
    {"DeletedLocallyChangedRemotely", "a=x", "", "a=y", "Download a"},
    {"ChangedLocallyDeletedRemotely", "a=x", "a=y", "", "Upload a"},
    {"FolderDeletedLocallyFileAddedRemotely", "d/ d/a=x d/b=y", "", "d/ d/a=x d/b=y d/c=z",
     "DeleteRemote d/b; DeleteRemote d/a; CreateLocalFolder d; Download d/c"},
    {"FolderDeletedRemotelyFileChangedLocally", "d/ d/e/ d/e/a=x d/b=y", "d/ d/e/ d/e/a=z d/b=y",
     "", "DeleteLocal d/b; CreateRemoteFolder d; CreateRemoteFolder d/e; Upload d/e/a"},
    {"SameFolderCreatedOnBothSides", "", "d/ d/a=x d/c=z", "d/ d/b=y d/c=z",
     "RecordBase d; Upload d/a; Download d/b; RecordBase d/c"},
    {"SameFileCreatedAlike", "", "a=x", "a=x", "RecordBase a"},
    {"SameFileCreatedDifferently", "", ".profile=x", ".profile=y",
     "ConflictRename .profile -> .profile (C); Download .profile; Upload .profile (C)"},
    {"ConflictCopyNameTaken", "", "a.txt=x a(C).txt=w", "a.txt=y",
     "ConflictRename a.txt -> a (C) 2.txt; Upload a (C) 2.txt; Upload a (C).txt; "
     "Download a.txt"},
    {"RemoteNameUnusableLocally", "d/", "d/", "d/ d/bad^A/ d/bad^A/a=x", "Skip d/bad\x01"},
    {"RemoteFolderOfUnusableNameKept", "d/", "", "d/ d/bad^A=x",
     "Skip d/bad\x01; CreateLocalFolder d"},
    {"UnusableNameKeepsItsFolderThroughAConflictRename", "d/", "d=x", "d/ d/bad^A=y",
     "Skip d/bad\x01; MoveRemote d -> d (C); Upload d; CreateLocalFolder d (C)"},
    {"RemotePartFileNotSynced", "", "", ".qova-part-1=x", "Skip .qova-part-1"},
    {"LocalSkippedItemNotDeletedRemotely", "a=x d/ d/l=y", "d/", "a=x d/ d/l=y", "Skip a; Skip d/l",
     "a d/l"},
    {"MovedOntoALocallySkippedItem", "d/ d/b=x", "e/#d", "d/ d/b=y", "Skip e/b; MoveRemote d -> e",
     "e/b"},
    {"FileBecameFolderLocally", "a=x", "a/ a/b=y", "a=x",
     "DeleteRemote a; CreateRemoteFolder a; Upload a/b"},
    {"FileBecameFolderLocallyEditedRemotely", "a=x", "a/ a/b=y", "a=z",
     "MoveRemote a -> a (C); CreateRemoteFolder a; Download a (C); Upload a/b"},
    {"FolderBecameFileRemotelyUnchangedLocally", "d/ d/a=x", "d/ d/a=x", "d=z",
     "DeleteLocal d/a; DeleteLocal d; Download d"},
    {"FolderBecameFileRemotelyChangedLocally", "d/ d/a=x", "d/ d/a=y", "d=z",
     "MoveLocal d -> d (C); Download d; CreateRemoteFolder d (C); Upload d (C)/a"},
    {"FileAgainstNewFolder", "", "a=x", "a/ a/b=y",
     "ConflictRename a -> a (C); CreateLocalFolder a; Upload a (C); Download a/b"},
};

// Each instance of this suite runs one row of kRules.
class PlannerRules : public testing::TestWithParam<Rule> {};

TEST_P(PlannerRules, PlansTheExpectedStepsAndConverges) {
  const Rule& rule = GetParam();
  const SyncTree base = Tree(rule.base, Side::Base);
  const SyncTree local = Tree(rule.local, Side::Local);
  const SyncTree remote = Tree(rule.remote, Side::Remote);
  PlanOptions options = Options();
  std::istringstream skipped(rule.localSkipped);
  // Each skipped path gets "symbolic link" as its reason, the same reason the generated cases use.
  for (std::string path; skipped >> path;) options.localSkipped[path] = "symbolic link";
  const SyncPlan plan = PlanSync(local, remote, base, options);
  // The summary is compared as a whole string, so the steps' order is checked as well as their
  // kinds and paths.
  EXPECT_EQ(Summary(plan), Expand(rule.expected)) << Describe(plan);

  // The model starts from the same three trees. Each step is checked against the base as earlier
  // steps have left it.
  PlanModel model(local, remote, base);
  for (const SyncStep& step : plan.steps) {
    EXPECT_EQ(UnseenVersionLost(step, model.Base()), "") << Describe(step);
    std::string error;
    // The test stops at the first step the model rejects, since later steps rely on what earlier
    // ones did.
    ASSERT_TRUE(model.Apply(step, error)) << Describe(step) << ": " << error;
  }
  // Skipped items stay (remote ones move with their folder), so compare
  // what syncs.
  SyncTree localAfter = model.Local();
  SyncTree remoteAfter = model.Remote();
  // A path counts as not synced if it holds the 0x01 byte or lies at or below a Skip step's path.
  // Such items remain in the model and may differ between sides.
  const auto unsynced = [&](const std::string& path) {
    if (path.find('\x01') != std::string::npos) return true;
    for (const SyncStep& step : plan.steps)
      if (step.kind == StepKind::Skip && TavroQOVA::foldersync::IsSameOrBelow(path, step.path))
        return true;
    return false;
  };
  // The unsynced items are dropped from copies, so model.Local() and model.Remote() stay whole for
  // the failure messages.
  for (SyncTree* tree : {&localAfter, &remoteAfter})
    for (auto it = tree->begin(); it != tree->end();)
      it = unsynced(it->first) ? tree->erase(it) : std::next(it);
  // Only because the sizes match can the two trees be walked in step. The comparison covers path,
  // kind and md5 only, since inode, id, time and tag differ by side by design.
  ASSERT_EQ(localAfter.size(), remoteAfter.size()) << Describe(model.Local()) << "--\n"
                                                   << Describe(model.Remote());
  for (auto l = localAfter.begin(), r = remoteAfter.begin(); l != localAfter.end(); ++l, ++r) {
    EXPECT_EQ(l->first, r->first);
    EXPECT_EQ(l->second.kind, r->second.kind) << l->first;
    EXPECT_EQ(l->second.md5, r->second.md5) << l->first;
  }
  // Planning again with the same options, skipped paths included, must produce only Skip steps.
  const SyncPlan again = PlanSync(model.Local(), model.Remote(), model.Base(), options);
  for (const SyncStep& step : again.steps)
    EXPECT_EQ(step.kind, StepKind::Skip) << "planned again: " << Describe(step);
}

// Test names come from Rule::name, so each row needs a unique name made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, PlannerRules, testing::ValuesIn(kRules),
                         [](const testing::TestParamInfo<Rule>& info) {
                           return std::string(info.param.name);
                         });

// Steps name the state they rely on: what the engine checks right before
// acting. An overwrite names the base's version, a new item names none.
TEST(PlannerSteps, NameTheStateTheyRelyOn) {
  // The base holds "a" and "b", both with content "x". Locally "a" is only touched, "b" is edited
  // and "c" is new. Remotely "a" is edited and "b" is unchanged.
  const SyncTree base = Tree("a=x b=x", Side::Base);
  const SyncPlan plan =
      PlanSync(Tree("a=x~ b=y c=z", Side::Local), Tree("a=w b=x", Side::Remote), base, Options());
  ASSERT_EQ(Summary(plan), "Download a; Upload b; Upload c");
  const SyncStep& download = plan.steps[0];
  EXPECT_FALSE(download.localAbsent);
  // The download names the touched local time, 1000 + Identity("x") + 7, rather than the base's,
  // since that is what is on disk now.
  EXPECT_EQ(download.local.mtimeNs, Tree("a=x~", Side::Local).at("a").mtimeNs);
  EXPECT_EQ(download.remote.etag, "tag-w");
  const SyncStep& upload = plan.steps[1];
  EXPECT_FALSE(upload.remoteAbsent);
  // The upload names the remote tag "tag-x", which is the base's because "b" is unchanged
  // remotely.
  EXPECT_EQ(upload.remote.etag, base.at("b").etag);
  EXPECT_EQ(upload.local.md5, "md5-y");
  // "c" is new, so its upload relies on nothing existing remotely.
  EXPECT_TRUE(plan.steps[2].remoteAbsent);
}

// Neither triple yields any step, not even Skip.
TEST(PlannerSteps, AnEmptyTripleAndASyncedTriplePlanNothing) {
  EXPECT_TRUE(PlanSync({}, {}, {}, Options()).steps.empty());
  const char tree[] = "d/ d/a=x d/e/ d/e/b=y c=z";
  EXPECT_TRUE(
      PlanSync(Tree(tree, Side::Local), Tree(tree, Side::Remote), Tree(tree, Side::Base), Options())
          .steps.empty());
}

// Each row gives a path, time, device and taken names, and the exact conflict name expected.
TEST(ConflictNames, FollowTheNamePatternAndAvoidTakenNames) {
  struct Row {
    const char* path;
    std::int64_t seconds;
    const char* device;
    std::vector<std::string> taken;
    const char* expected;
  };
  // The rows cover several rules. The stamp goes before the last dot of the last segment, so
  // "archive.tar.gz" keeps ".gz". A leading dot, as in ".profile", and a dot in a folder name do
  // not count. Negative seconds fall on the day before the epoch. "/" and newline in the device
  // become "_". Taken names push the name on to " 2" and then " 3", before the extension.
  const Row rows[] = {
      {"a.txt", 1797265620, "laptop", {}, "a (conflict laptop 2026-12-14 162700).txt"},
      {"d/e/archive.tar.gz",
       1797265620,
       "laptop",
       {},
       "d/e/archive.tar (conflict laptop 2026-12-14 162700).gz"},
      {".profile", 1797265620, "laptop", {}, ".profile (conflict laptop 2026-12-14 162700)"},
      {"d.x/README", 1797265620, "laptop", {}, "d.x/README (conflict laptop 2026-12-14 162700)"},
      {"a", 951782400, "pc", {}, "a (conflict pc 2000-02-29 000000)"},
      {"a", -1, "pc", {}, "a (conflict pc 1969-12-31 235959)"},
      {"a", 0, "my/pc\n", {}, "a (conflict my_pc_ 1970-01-01 000000)"},
      {"a.txt",
       0,
       "pc",
       {"a (conflict pc 1970-01-01 000000).txt", "a (conflict pc 1970-01-01 000000) 2.txt"},
       "a (conflict pc 1970-01-01 000000) 3.txt"},
  };
  for (const Row& row : rows) {
    // ConflictName asks this predicate whether a candidate name is in use. Here only the row's
    // listed names are.
    const auto taken = [&](const std::string& path) {
      return std::find(row.taken.begin(), row.taken.end(), path) != row.taken.end();
    };
    EXPECT_EQ(ConflictName(row.path, row.device, row.seconds, taken), row.expected);
  }
}

}  // namespace
