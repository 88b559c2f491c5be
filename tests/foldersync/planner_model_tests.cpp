// The planner on generated triples of trees: a seeded generator draws a
// synced tree, then changes each side on its own (and sometimes both in the
// same way), and every plan is applied to the in-memory model. For each
// seed: no step destroys a version the base has not seen, every step's
// precondition holds when it runs, both sides end equal, planning again
// plans nothing, and every version written since the last sync survives.
// QOVA_PLANNER_SEEDS=N runs N seeds instead of the default range.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foldersync/PlanModel.h"
#include "foldersync/SyncPlanner.h"

namespace {

using namespace qova_foldersync_test;
using TavroQOVA::foldersync::IsSameOrBelow;
using TavroQOVA::foldersync::PlanOptions;
using TavroQOVA::foldersync::PlanSync;

// A few names, so that both sides often pick the same paths.
const char* const kNames[] = {"a", "b", "c.txt", "d.txt", "e"};
const int kMaxDepth = 3;

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Pick(100) < percent; }

  std::string NewContent() {
    char text[33];
    std::snprintf(text, sizeof text, "%032llx", static_cast<unsigned long long>(++contents_));
    return text;
  }

  // A synced item: both sides' facts.
  SyncEntry Synced(EntryKind kind) {
    SyncEntry entry;
    entry.kind = kind;
    entry.inode = ++counter_;
    entry.remoteId = "r" + std::to_string(counter_);
    if (kind == EntryKind::File) {
      entry.md5 = NewContent();
      entry.size = 1 + Pick(1000);
      entry.mtimeNs = 1000 + static_cast<std::int64_t>(counter_);
      entry.etag = "e" + std::to_string(counter_);
    }
    return entry;
  }

  SyncTree Base() {
    SyncTree base;
    const int items = Pick(14);
    for (int i = 0; i < items; ++i) {
      const std::string path = FreeChild(base, base);
      if (!path.empty()) base[path] = Synced(Chance(35) ? EntryKind::Folder : EntryKind::File);
    }
    return base;
  }

  static SyncTree LocalView(const SyncTree& base) {
    SyncTree tree = base;
    for (auto& item : tree) item.second.remoteId.clear(), item.second.etag.clear();
    return tree;
  }

  static SyncTree RemoteView(const SyncTree& base) {
    SyncTree tree = base;
    for (auto& item : tree) item.second.inode = 0, item.second.mtimeNs = 0;
    return tree;
  }

  // A new item with `content` on one side; an empty content is a folder.
  SyncEntry NewItem(bool isLocal, const std::string& content) {
    SyncEntry entry;
    entry.kind = content.empty() ? EntryKind::Folder : EntryKind::File;
    ++counter_;
    if (isLocal) {
      entry.inode = counter_;
    } else {
      entry.remoteId = "r" + std::to_string(counter_);
    }
    if (!content.empty()) {
      entry.md5 = content;
      entry.size = static_cast<std::int64_t>(content.size() + content.back());
      if (isLocal) {
        entry.mtimeNs = 5000000 + static_cast<std::int64_t>(counter_);
      } else {
        entry.etag = "e" + std::to_string(counter_);
      }
    }
    return entry;
  }

  // A new version of the file at `path` (a new content, or the same with a
  // new time or tag when `content` is its own).
  void Rewrite(SyncTree& tree, const std::string& path, bool isLocal, const std::string& content) {
    SyncEntry& entry = tree[path];
    entry.md5 = content;
    entry.size = static_cast<std::int64_t>(content.size() + content.back());
    ++counter_;
    if (isLocal) {
      entry.mtimeNs = 5000000 + static_cast<std::int64_t>(counter_);
    } else {
      entry.etag = "e" + std::to_string(counter_);
    }
  }

  // A free path under an existing folder of `tree` (and free in `also`).
  std::string FreeChild(const SyncTree& tree, const SyncTree& also) {
    std::vector<std::string> folders{""};
    for (const auto& item : tree)
      if (item.second.kind == EntryKind::Folder && Depth(item.first) < kMaxDepth)
        folders.push_back(item.first);
    const std::string& folder = folders[Pick(static_cast<int>(folders.size()))];
    const std::string path = (folder.empty() ? "" : folder + "/") + kNames[Pick(5)];
    return tree.count(path) || also.count(path) ? "" : path;
  }

  std::string AnyPath(const SyncTree& tree, const EntryKind* kind = nullptr) {
    std::vector<std::string> paths;
    for (const auto& item : tree)
      if (!kind || item.second.kind == *kind) paths.push_back(item.first);
    return paths.empty() ? "" : paths[Pick(static_cast<int>(paths.size()))];
  }

  static int Depth(const std::string& path) {
    int depth = 1;
    for (char c : path) depth += c == '/';
    return depth;
  }

  static void Erase(SyncTree& tree, const std::string& path) {
    for (auto it = tree.begin(); it != tree.end();)
      it = IsSameOrBelow(it->first, path) ? tree.erase(it) : std::next(it);
  }

  // Moves an item (a folder with its subtree) to a path free in `tree` and
  // `avoid`. Items that would lie too deep are dropped with `dropDeep`;
  // otherwise such a move is not made.
  void Move(SyncTree& tree, const SyncTree& avoid, bool dropDeep, std::string& log,
            const EntryKind* kind = nullptr) {
    const std::string from = AnyPath(tree, kind);
    const std::string to = FreeChild(tree, avoid);
    if (from.empty() || to.empty() || IsSameOrBelow(to, from)) return;
    SyncTree moved;
    for (const auto& item : tree) {
      if (!IsSameOrBelow(item.first, from)) continue;
      const std::string path = to + item.first.substr(from.size());
      if (Depth(path) > kMaxDepth + 1 && !dropDeep) return;
      if (Depth(path) <= kMaxDepth + 1) moved[path] = item.second;
    }
    Erase(tree, from);
    tree.insert(moved.begin(), moved.end());
    log += " move " + from + "->" + to;
  }

  // One change made on one side alone.
  void ChangeOneSide(SyncTree& tree, bool isLocal, std::string& log) {
    const EntryKind file = EntryKind::File;
    switch (Pick(11)) {
      case 0: {
        const std::string path = FreeChild(tree, {});
        if (path.empty()) return;
        tree[path] = NewItem(isLocal, Chance(30) ? "" : NewContent());
        log += " create " + path;
        return;
      }
      case 1:
      case 2: {
        const std::string path = AnyPath(tree, &file);
        if (path.empty()) return;
        Rewrite(tree, path, isLocal, NewContent());
        log += " edit " + path;
        return;
      }
      case 3: {
        const std::string path = AnyPath(tree, &file);
        if (path.empty()) return;
        Rewrite(tree, path, isLocal, tree[path].md5);
        log += " touch " + path;
        return;
      }
      case 4: {
        const std::string path = AnyPath(tree);
        if (path.empty()) return;
        Erase(tree, path);
        log += " delete " + path;
        return;
      }
      case 5:
      case 6:
        Move(tree, {}, true, log);
        return;
      case 7: {
        // The kind changes: a file becomes a folder (with a file in it) or
        // a folder becomes a file.
        const std::string path = AnyPath(tree);
        if (path.empty()) return;
        const bool wasFile = tree[path].kind == EntryKind::File;
        Erase(tree, path);
        tree[path] = NewItem(isLocal, wasFile ? "" : NewContent());
        if (wasFile && Chance(50))
          tree[path + "/" + kNames[Pick(5)]] = NewItem(isLocal, NewContent());
        log += " kind " + path;
        return;
      }
      case 8: {
        // Replaced whole: an editor's save through a new file renamed over
        // the old (a new inode), or a remote delete and upload (a new id).
        const std::string path = AnyPath(tree, &file);
        if (path.empty()) return;
        tree[path] = NewItem(isLocal, NewContent());
        log += " replace " + path;
        return;
      }
      case 9: {
        // A deleted file's inode given to a new file elsewhere, as file
        // systems do; remotely just a delete and a create.
        const std::string gone = AnyPath(tree, &file);
        const std::string path = FreeChild(tree, {});
        if (gone.empty() || path.empty() || IsSameOrBelow(path, gone)) return;
        const std::uint64_t inode = tree[gone].inode;
        Erase(tree, gone);
        tree[path] = NewItem(isLocal, NewContent());
        if (isLocal) tree[path].inode = inode;
        log += " delete " + gone + " create " + path + (isLocal ? " (same inode)" : "");
        return;
      }
      case 10: {
        // A second name for a file: a hard link locally, a copy remotely.
        const std::string from = AnyPath(tree, &file);
        const std::string path = FreeChild(tree, {});
        if (from.empty() || path.empty()) return;
        tree[path] = NewItem(isLocal, tree[from].md5);
        if (isLocal) tree[path] = tree[from];
        log += " link " + from + " " + path;
        return;
      }
    }
  }

  // Items the planner must leave alone: a remote name unusable locally, or
  // a local item the scan could not take (it is missing from the local
  // tree, as a symbolic link would be).
  void AddUnsyncable(SyncTree& local, SyncTree& remote, std::map<std::string, std::string>& skipped,
                     std::string& log) {
    if (Chance(50)) {
      std::string path = FreeChild(remote, {});
      if (path.empty()) return;
      path += "\x01";
      remote[path] = NewItem(false, Chance(30) ? "" : NewContent());
      log += " unusable-remote-name";
    } else {
      const std::string path = AnyPath(local);
      if (path.empty()) return;
      Erase(local, path);
      skipped[path] = "symbolic link";
      log += " local-skipped " + path;
    }
  }

  // One change made on both sides: the same edit, the same new item, or a
  // folder deleted on one side while something inside changes on the other.
  void ChangeBothSides(SyncTree& local, SyncTree& remote, std::string& log) {
    switch (Pick(3)) {
      case 0: {
        const std::string path = AnyPath(local);
        if (path.empty() || !remote.count(path) || local[path].kind != EntryKind::File ||
            remote[path].kind != EntryKind::File)
          return;
        const std::string content = NewContent();
        Rewrite(local, path, true, content);
        Rewrite(remote, path, false, content);
        log += " same-edit " + path;
        return;
      }
      case 1: {
        const std::string path = FreeChild(local, remote);
        if (path.empty()) return;
        const std::size_t slash = path.rfind('/');
        if (slash != std::string::npos) {
          const auto parent = remote.find(path.substr(0, slash));
          if (parent == remote.end() || parent->second.kind != EntryKind::Folder) return;
        }
        const std::string content = Chance(30) ? "" : NewContent();
        local[path] = NewItem(true, content);
        remote[path] = NewItem(false, Chance(60) ? content : (content.empty() ? "" : NewContent()));
        log += " both-create " + path;
        return;
      }
      case 2: {
        const bool localDeletes = Chance(50);
        SyncTree& deleter = localDeletes ? local : remote;
        SyncTree& keeper = localDeletes ? remote : local;
        const EntryKind folder = EntryKind::Folder;
        const std::string path = AnyPath(deleter, &folder);
        if (path.empty() || !keeper.count(path) || keeper[path].kind != EntryKind::Folder) return;
        Erase(deleter, path);
        std::vector<std::string> files;
        for (const auto& item : keeper)
          if (IsSameOrBelow(item.first, path) && item.second.kind == EntryKind::File)
            files.push_back(item.first);
        if (!files.empty() && Chance(50)) {
          Rewrite(keeper, files[Pick(static_cast<int>(files.size()))], !localDeletes, NewContent());
        } else {
          const std::string child = path + "/" + kNames[Pick(5)];
          if (!keeper.count(child)) keeper[child] = NewItem(!localDeletes, NewContent());
        }
        log += std::string(" delete-") + (localDeletes ? "local " : "remote ") + path +
               "-while-changed";
        return;
      }
    }
  }

 private:
  std::mt19937_64 rng_;
  std::uint64_t counter_ = 0;
  std::uint64_t contents_ = 0;
};

struct Case {
  SyncTree local;
  SyncTree remote;
  SyncTree base;
  std::map<std::string, std::string> localSkipped;
  std::string log;
};

Case Generate(std::uint64_t seed) {
  Generator gen(seed);
  Case c;
  c.base = gen.Base();
  c.local = Generator::LocalView(c.base);
  c.remote = Generator::RemoteView(c.base);
  const int changes = gen.Pick(7);
  for (int i = 0; i < changes; ++i) {
    if (gen.Chance(20)) {
      c.log += " |both:";
      gen.ChangeBothSides(c.local, c.remote, c.log);
    } else if (gen.Chance(50)) {
      c.log += " |local:";
      gen.ChangeOneSide(c.local, true, c.log);
    } else {
      c.log += " |remote:";
      gen.ChangeOneSide(c.remote, false, c.log);
    }
  }
  if (gen.Chance(10)) {
    c.log += " |";
    gen.AddUnsyncable(c.local, c.remote, c.localSkipped, c.log);
  }
  return c;
}

std::string Show(const Case& c, const SyncPlan& plan) {
  return "  changes:" + c.log + "\n  base:\n" + Describe(c.base) + "  local:\n" +
         Describe(c.local) + "  remote:\n" + Describe(c.remote) + "  plan:\n" + Describe(plan);
}

bool Unsyncable(const Case& c, const std::string& path) {
  if (path.find('\x01') != std::string::npos) return true;
  for (const auto& item : c.localSkipped)
    if (IsSameOrBelow(path, item.first)) return true;
  return false;
}

// Paths, kinds and contents of what syncs: what a user sees of a tree.
std::map<std::string, std::string> Visible(const Case& c, const SyncTree& tree) {
  std::map<std::string, std::string> out;
  for (const auto& item : tree) {
    if (Unsyncable(c, item.first)) continue;
    out[item.first] = item.second.kind == EntryKind::Folder ? "<folder>" : item.second.md5;
  }
  return out;
}

// Every property for one case; "" when all hold.
PlanOptions Options() {
  PlanOptions options;
  options.device = "dev";
  options.nowSeconds = 1797265620;
  return options;
}

// Every content the base had not seen (written since the last sync) is
// still somewhere after the run; "" when so.
std::string LostContent(const Case& c, const PlanModel& model) {
  std::set<std::string> seen;
  for (const auto& item : c.base) seen.insert(item.second.md5);
  std::set<std::string> contents;
  for (const SyncTree* side : {&model.Local(), &model.Remote()})
    for (const auto& item : *side) contents.insert(item.second.md5);
  for (const SyncTree* side : {&c.local, &c.remote}) {
    for (const auto& item : *side) {
      if (item.second.kind == EntryKind::File && !seen.count(item.second.md5) &&
          !contents.count(item.second.md5) && !Unsyncable(c, item.first))
        return "lost the content of " + item.first;
    }
  }
  return "";
}

PlanOptions OptionsFor(const Case& c) {
  PlanOptions options = Options();
  options.localSkipped = c.localSkipped;
  return options;
}

std::string CheckCase(const Case& c) {
  const PlanOptions options = OptionsFor(c);
  const SyncPlan plan = PlanSync(c.local, c.remote, c.base, options);
  PlanModel model(c.local, c.remote, c.base);
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    const std::string lost = UnseenVersionLost(plan.steps[i], model.Base());
    if (!lost.empty()) return "step " + std::to_string(i) + " " + lost;
    std::string error;
    if (!model.Apply(plan.steps[i], error)) return "step " + std::to_string(i) + ": " + error;
  }
  // A local item the scan skipped moves with its folder.
  Case after = c;
  for (const SyncStep& step : plan.steps) {
    if (step.kind != StepKind::MoveLocal) continue;
    std::map<std::string, std::string> moved;
    for (const auto& item : after.localSkipped)
      moved[IsSameOrBelow(item.first, step.path)
                ? step.destPath + item.first.substr(step.path.size())
                : item.first] = item.second;
    after.localSkipped = moved;
  }
  if (Visible(after, model.Local()) != Visible(after, model.Remote())) {
    return "the sides differ afterwards:\n  local after:\n" + Describe(model.Local()) +
           "  remote after:\n" + Describe(model.Remote());
  }
  const SyncPlan again = PlanSync(model.Local(), model.Remote(), model.Base(), OptionsFor(after));
  for (const SyncStep& step : again.steps) {
    if (step.kind != StepKind::Skip)
      return "planning again is not empty:\n" + Describe(again) + "  base after:\n" +
             Describe(model.Base());
  }
  return LostContent(c, model);
}

// Only moves and renames on one side, to paths the base never had: the
// other side must follow with moves alone, never a transfer or a delete.
// With `newFolders`, a few new empty folders come first and only files
// move (a folder renamed onto a path that a moved item held needs a third
// name, which the planner does not invent: see the known limits).
std::string CheckMovesAlone(std::uint64_t seed, bool newFolders) {
  Generator gen(seed);
  Case c;
  c.base = gen.Base();
  c.local = Generator::LocalView(c.base);
  c.remote = Generator::RemoteView(c.base);
  const bool local = gen.Chance(50);
  SyncTree& side = local ? c.local : c.remote;
  c.log = local ? " |local:" : " |remote:";
  for (int i = newFolders ? 1 + gen.Pick(3) : 0; i > 0; --i) {
    const std::string path = gen.FreeChild(side, c.base);
    if (path.empty()) continue;
    side[path] = gen.NewItem(local, "");
    c.log += " mkdir " + path;
  }
  const int moves = 1 + gen.Pick(4);
  const EntryKind file = EntryKind::File;
  for (int i = 0; i < moves; ++i)
    gen.Move(side, c.base, false, c.log, newFolders ? &file : nullptr);
  const SyncPlan plan = PlanSync(c.local, c.remote, c.base, OptionsFor(c));
  const StepKind move = local ? StepKind::MoveRemote : StepKind::MoveLocal;
  const StepKind mkdir = local ? StepKind::CreateRemoteFolder : StepKind::CreateLocalFolder;
  for (const SyncStep& step : plan.steps) {
    if (step.kind != move && step.kind != mkdir)
      return "not a move: " + Describe(step) + "\n" + Show(c, plan);
  }
  const std::string fault = CheckCase(c);
  return fault.empty() ? "" : fault + "\n" + Show(c, plan);
}

// Plans cut short, as a stale step or a killed process leaves them: a
// prefix of each plan is applied, then the pass plans again from what it
// left, until a plan is applied whole. Every step is checked as in a whole
// plan, and at the end the sides are equal with every unseen content kept.
std::string CheckInterrupted(std::uint64_t seed) {
  const Case c = Generate(seed);
  std::mt19937_64 rng(seed * 1000003);
  PlanModel model(c.local, c.remote, c.base);
  const PlanOptions options = OptionsFor(c);
  std::string trail;
  for (int pass = 0;; ++pass) {
    const SyncPlan plan = PlanSync(model.Local(), model.Remote(), model.Base(), options);
    trail += "  pass " + std::to_string(pass) + ":\n" + Describe(plan);
    if (pass == 12) return "no quiescence after 12 passes\n" + trail;
    // The last passes run whole, so that the run ends.
    const std::size_t cut =
        pass >= 4 ? plan.steps.size()
                  : std::uniform_int_distribution<std::size_t>(0, plan.steps.size())(rng);
    bool changed = false;
    for (std::size_t i = 0; i < cut; ++i) {
      const std::string lost = UnseenVersionLost(plan.steps[i], model.Base());
      if (!lost.empty())
        return "pass " + std::to_string(pass) + " step " + std::to_string(i) + " " + lost + "\n" +
               trail;
      std::string error;
      if (!model.Apply(plan.steps[i], error))
        return "pass " + std::to_string(pass) + " step " + std::to_string(i) + ": " + error + "\n" +
               trail;
      changed = changed || plan.steps[i].kind != StepKind::Skip;
    }
    if (cut == plan.steps.size() && !changed) break;
  }
  const std::string lost = LostContent(c, model);
  return lost.empty() ? lost : lost + "\n" + trail;
}

std::uint64_t SeedCount() {
  const char* text = std::getenv("QOVA_PLANNER_SEEDS");
  return text && *text ? std::strtoull(text, nullptr, 10) : 5000;
}

// Runs `check` over the seeds that once failed, then over the range; at
// most five failures are shown.
void RunSeeds(const std::vector<std::uint64_t>& regressions,
              const std::function<std::string(std::uint64_t)>& check) {
  std::vector<std::uint64_t> seeds = regressions;
  for (std::uint64_t seed = 1; seed <= SeedCount(); ++seed) seeds.push_back(seed);
  int failures = 0;
  for (std::size_t i = 0; i < seeds.size() && failures < 5; ++i) {
    const std::string fault = check(seeds[i]);
    if (!fault.empty()) {
      ++failures;
      ADD_FAILURE() << "seed " << seeds[i] << ": " << fault;
    }
  }
}

// Regression seeds: a skipped item inside a folder renamed for a conflict
// (354, 1339, 2862); the rule table has each case as a row too.
TEST(PlannerModel, GeneratedTriplesConvergeWithoutLosingUnseenVersions) {
  RunSeeds({354, 1339, 2862}, [](std::uint64_t seed) {
    const Case c = Generate(seed);
    const std::string fault = CheckCase(c);
    return fault.empty()
               ? fault
               : fault + "\n" + Show(c, PlanSync(c.local, c.remote, c.base, OptionsFor(c)));
  });
}

// Regression seed: a remote item moved to where the local scan skipped one
// (53964).
TEST(PlannerModel, PlansCutShortStillConvergeWithoutLoss) {
  RunSeeds({53964}, [](std::uint64_t seed) {
    const std::string fault = CheckInterrupted(seed);
    if (fault.empty()) return fault;
    const Case c = Generate(seed);
    return fault + Show(c, PlanSync(c.local, c.remote, c.base, OptionsFor(c)));
  });
}

// Regression seeds: a folder and a file in it swapping names (71193, 94923).
TEST(PlannerModel, MovesAloneAreFollowedByMovesAlone) {
  RunSeeds({71193, 94923}, [](std::uint64_t seed) { return CheckMovesAlone(seed, false); });
}

TEST(PlannerModel, MovesIntoNewFoldersAreFollowedByMoves) {
  RunSeeds({}, [](std::uint64_t seed) { return CheckMovesAlone(seed, true); });
}

}  // namespace
