#include "foldersync/SyncPlanner.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foldersync/ConflictName.h"
#include "foldersync/LocalNames.h"

// How a plan comes about. The planner works on copies of the three trees and
// applies each move or rename it decides to them at once, exactly as the
// engine will apply the step; everything after a move therefore sees the
// trees as they will be when its own step runs. Three passes:
//  1. moves found on one side (local by inode, remote by id) become moves on
//     the other, a folder's subtree moving with it;
//  2. items that must survive on both sides at one path (different content,
//     or a file against a folder) get one of them renamed to a conflict name;
//  3. every remaining path is reconciled on its own, three-way: a side
//     changed what differs from the base; deletions go children first, then
//     creations and transfers parents first.
// A version is "seen" when the base holds it: a local file whose MD5 is the
// base's, a remote file whose tag (or MD5) is the base's. Only seen versions
// are ever deleted or overwritten; everything else is kept somewhere.

namespace TavroQOVA {
namespace foldersync {
namespace {

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Rewrites `path` for a move of `from` to `to` when it lies at or below `from`.
std::string Rebase(const std::string& path, const std::string& from, const std::string& to) {
  return IsSameOrBelow(path, from) ? to + path.substr(from.size()) : path;
}

const SyncEntry* Find(const SyncTree& tree, const std::string& path) {
  const auto it = tree.find(path);
  return it == tree.end() ? nullptr : &it->second;
}

template <typename Visit>
void ForEachBelow(SyncTree& tree, const std::string& folder, Visit visit) {
  const std::string prefix = folder + "/";
  for (auto it = tree.lower_bound(prefix);
       it != tree.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    it = visit(it);
  }
}

void EraseSubtree(SyncTree& tree, const std::string& path) {
  tree.erase(path);
  ForEachBelow(tree, path, [&](SyncTree::iterator it) { return tree.erase(it); });
}

void MoveSubtree(SyncTree& tree, const std::string& from, const std::string& to) {
  std::vector<std::pair<std::string, SyncEntry>> moved;
  const auto top = tree.find(from);
  if (top != tree.end()) {
    moved.emplace_back(to, std::move(top->second));
    tree.erase(top);
  }
  ForEachBelow(tree, from, [&](SyncTree::iterator it) {
    moved.emplace_back(Rebase(it->first, from, to), std::move(it->second));
    return tree.erase(it);
  });
  for (auto& item : moved) tree[item.first] = std::move(item.second);
}

bool IsFolder(const SyncEntry* entry) { return entry && entry->kind == EntryKind::Folder; }

// A parent that exists as a folder (the root always does).
bool ParentExists(const SyncTree& tree, const std::string& path) {
  const std::string parent = Parent(path);
  return parent.empty() || IsFolder(Find(tree, parent));
}

// How one side's item at a path relates to the base's.
enum class State { Absent, Same, Changed, New };

bool SameLocalContent(const SyncEntry& local, const SyncEntry& base) {
  if (!local.md5.empty()) return local.md5 == base.md5;
  return local.size == base.size && local.mtimeNs == base.mtimeNs && local.inode == base.inode;
}

bool SameRemoteContent(const SyncEntry& remote, const SyncEntry& base) {
  return (!remote.etag.empty() && remote.etag == base.etag) ||
         (!remote.md5.empty() && remote.md5 == base.md5);
}

State LocalState(const SyncEntry* local, const SyncEntry* base) {
  if (!local) return State::Absent;
  if (!base || base->kind != local->kind) return State::New;
  if (local->kind == EntryKind::Folder) return State::Same;
  return SameLocalContent(*local, *base) ? State::Same : State::Changed;
}

State RemoteState(const SyncEntry* remote, const SyncEntry* base) {
  if (!remote) return State::Absent;
  if (!base || base->kind != remote->kind) return State::New;
  if (remote->kind == EntryKind::Folder) return State::Same;
  return SameRemoteContent(*remote, *base) ? State::Same : State::Changed;
}

// The base's facts are stale although the content is the same (a touched
// file, a re-created folder, a remote rewrite of the same bytes).
bool LocalStale(const SyncEntry& local, const SyncEntry& base) {
  if (local.inode != base.inode) return true;
  return local.kind == EntryKind::File &&
         (local.size != base.size || local.mtimeNs != base.mtimeNs || local.md5 != base.md5);
}

bool RemoteStale(const SyncEntry& remote, const SyncEntry& base) {
  if (remote.remoteId != base.remoteId) return true;
  return remote.kind == EntryKind::File && remote.etag != base.etag;
}

bool SameContent(const SyncEntry& local, const SyncEntry& remote) {
  return !local.md5.empty() && local.md5 == remote.md5;
}

using Moves = std::vector<std::pair<std::string, std::string>>;

std::uint64_t InodeOf(const SyncEntry& entry) { return entry.inode; }
std::string RemoteIdOf(const SyncEntry& entry) { return entry.remoteId; }

// The same item on one side, by its identity; an unknown identity (0, "")
// matches nothing.
bool SameInode(const SyncEntry& a, const SyncEntry& b) {
  return a.inode != 0 && a.inode == b.inode;
}
bool SameRemoteId(const SyncEntry& a, const SyncEntry& b) {
  return !a.remoteId.empty() && a.remoteId == b.remoteId;
}

// The paths of a tree by the items' identity, built on first use (most
// passes find no move and never need it). An identity held by several items
// (hard links) tells nothing.
template <typename Key>
class IdentityIndex {
 public:
  IdentityIndex(const SyncTree& tree, Key (*key)(const SyncEntry&)) : tree_(tree), key_(key) {}

  bool Built() const { return built_; }

  const std::string* Find(const Key& key) {
    if (!built_) {
      built_ = true;
      for (const auto& item : tree_) {
        const Key own = key_(item.second);
        if (own == Key()) continue;
        const auto added = paths_.emplace(own, item.first);
        if (!added.second) added.first->second.clear();
      }
    }
    const auto it = key == Key() ? paths_.end() : paths_.find(key);
    return it == paths_.end() || it->second.empty() ? nullptr : &it->second;
  }

 private:
  const SyncTree& tree_;
  Key (*key_)(const SyncEntry&);
  bool built_ = false;
  std::unordered_map<Key, std::string> paths_;  // "" when shared
};

class Planner {
 public:
  Planner(SyncTree local, SyncTree remote, SyncTree base, const PlanOptions& options)
      : local_(std::move(local)),
        remote_(std::move(remote)),
        base_(std::move(base)),
        options_(options) {}

  SyncPlan Run() {
    SkipUnsyncable(options_.localSkipped);
    SkipUnsyncable(options_.remoteSkipped);
    SkipUnsyncable(UnusableRemoteNames());
    // A move can free the destination of another (a folder renamed, then a
    // file moved into it), so moves are looked for until none is left.
    for (size_t round = 0; round <= base_.size(); ++round) {
      const bool moved = MirrorLocalMoves();
      if (!MirrorRemoteMoves() && !moved) break;
    }
    RenameConflicts();
    Reconcile();
    return std::move(plan_);
  }

 private:
  void Emit(StepKind kind, const std::string& path, const SyncEntry* local, const SyncEntry* remote,
            std::vector<SyncStep>& out, std::string destPath = {}, std::string reason = {}) {
    SyncStep step;
    step.kind = kind;
    step.path = path;
    step.destPath = std::move(destPath);
    if (local) step.local = *local;
    step.localAbsent = !local;
    if (remote) step.remote = *remote;
    step.remoteAbsent = !remote;
    step.reason = std::move(reason);
    out.push_back(std::move(step));
  }

  // Skipped items leave the planner's view on both sides; the folders above
  // them are pinned: kept wherever they exist.
  void SkipUnsyncable(const std::map<std::string, std::string>& skipped) {
    for (const auto& item : skipped) {
      if (AtOrBelowUnsynced(item.first)) continue;
      Emit(StepKind::Skip, item.first, Find(local_, item.first), Find(remote_, item.first),
           plan_.steps, {}, item.second);
      EraseSubtree(local_, item.first);
      EraseSubtree(remote_, item.first);
      EraseSubtree(base_, item.first);
      unsynced_.insert(item.first);
    }
  }

  // What a move step does to the planner's view: the side's subtree and
  // the base entries move, and so do unsynced items inside, which keep the
  // folders above their new place.
  void Move(SyncTree& side, const std::string& from, const std::string& to) {
    MoveSubtree(side, from, to);
    MoveSubtree(base_, from, to);
    basePaths_.clear();
    RebaseUnsynced(from, to);
  }

  void RebaseUnsynced(const std::string& from, const std::string& to) {
    std::set<std::string> unsynced;
    for (const std::string& path : unsynced_) unsynced.insert(Rebase(path, from, to));
    unsynced_ = std::move(unsynced);
  }

  // A folder with an unsynced item somewhere below: it stays wherever it is.
  bool Pinned(const std::string& path) const {
    const auto it = unsynced_.lower_bound(path + "/");
    return it != unsynced_.end() && IsSameOrBelow(*it, path);
  }

  bool AtOrBelowUnsynced(const std::string& path) const {
    for (std::string up = path; !up.empty(); up = Parent(up)) {
      if (unsynced_.count(up)) return true;
    }
    return false;
  }

  // Remote items that cannot be written locally under their name (the
  // topmost of a subtree only), and part files, which are never synced.
  std::map<std::string, std::string> UnusableRemoteNames() const {
    std::map<std::string, std::string> out;
    for (const auto& item : remote_) {
      const size_t slash = item.first.rfind('/');
      const std::string name =
          slash == std::string::npos ? item.first : item.first.substr(slash + 1);
      if (!IsUsableLocalName(name)) {
        out[item.first] = "a remote name unusable as a local name";
      } else if (IsPartFileName(name)) {
        out[item.first] = "a part file";
      }
    }
    return out;
  }

  // A path taken on any side, so that a new name collides with nothing.
  bool Taken(const std::string& path) const {
    return local_.count(path) || remote_.count(path) || base_.count(path);
  }

  // Local moves, found by inode, become remote moves. The destination must
  // be free on the remote side and in the base, and its parent must exist
  // there; otherwise the move is left to pass 3 (delete + create, which
  // loses nothing).
  bool MirrorLocalMoves() {
    IdentityIndex<std::uint64_t> byInode(local_, InodeOf);
    return MirrorMoves(
        [&](const SyncEntry& base) -> const std::string* {
          const std::string* path = byInode.Find(InodeOf(base));
          return path && LocalIsMoved(*path, base) ? path : nullptr;
        },
        [](const SyncEntry&, const Moves&) { return std::string(); }, local_, remote_, SameInode,
        SameRemoteId, StepKind::MoveRemote);
  }

  // File systems give a freed inode to the next new file, so the same inode
  // with other content is a new file, not a moved one (a move and an edit
  // then become a delete and an upload, which loses nothing).
  bool LocalIsMoved(const std::string& path, const SyncEntry& base) const {
    const SyncEntry* there = Find(local_, path);
    return there && (there->kind == EntryKind::Folder || SameLocalContent(*there, base));
  }

  // Remote moves, found by the item's id, become local moves.
  bool MirrorRemoteMoves() {
    IdentityIndex<std::string> byId(remote_, RemoteIdOf);
    // An item moved on both sides goes where the remote side put it, as
    // in a conflict the remote version keeps the name: the local item is
    // first moved back to its base path, so that the base follows it.
    IdentityIndex<std::uint64_t> byInode(local_, InodeOf);
    size_t indexedAt = 0;  // the local moves the index already shows
    return MirrorMoves([&](const SyncEntry& base) { return byId.Find(RemoteIdOf(base)); },
                       [&](const SyncEntry& base, const Moves& done) {
                         if (!byInode.Built()) indexedAt = done.size();
                         const std::string* found = byInode.Find(InodeOf(base));
                         if (!found) return std::string();
                         std::string path = *found;
                         for (size_t i = indexedAt; i < done.size(); ++i)
                           path = Rebase(path, done[i].first, done[i].second);
                         return LocalIsMoved(path, base) ? path : std::string();
                       },
                       remote_, local_, SameRemoteId, SameInode, StepKind::MoveLocal);
  }

  // `moved` is the side where moves are found, `other` the side they are
  // mirrored on; `movedSame`/`otherSame` tell an item on each side by its
  // identity. Folders come before their contents, so a folder moves first
  // and its children that moved with it need no step.
  // `moveBack` finds where an item moved on both sides is on `other`
  // (empty when it cannot tell).
  template <typename Locate, typename MoveBack, typename SameMoved, typename SameOther>
  bool MirrorMoves(Locate locate, MoveBack moveBack, SyncTree& moved, SyncTree& other,
                   SameMoved movedSame, SameOther otherSame, StepKind kind) {
    // Only base items not in place on the moved side; the others stay
    // where they are through this phase, which changes only `other`.
    std::vector<std::string> paths;
    auto m = moved.begin();
    for (const auto& item : base_) {
      while (m != moved.end() && m->first < item.first) ++m;
      const bool inPlace = m != moved.end() && m->first == item.first &&
                           m->second.kind == item.second.kind && movedSame(m->second, item.second);
      if (!inPlace) paths.push_back(item.first);
    }
    Moves done;
    for (std::string path : paths) {
      for (const auto& move : done) path = Rebase(path, move.first, move.second);
      const SyncEntry* base = Find(base_, path);
      if (!base) continue;
      const SyncEntry* here = Find(moved, path);
      if (here && here->kind == base->kind && movedSame(*here, *base)) continue;
      const std::string* found = locate(*base);
      if (!found || *found == path) continue;
      const std::string dest = *found;
      const SyncEntry* there = Find(moved, dest);
      if (!there || there->kind != base->kind) continue;
      std::string target;
      if (!PlaceOnOther(dest, moved, other, movedSame, kind, target)) continue;
      const SyncEntry* source = Find(other, path);
      if (!source) {
        source = MoveBackFirst(moveBack(*base, done), path, target, *base, other, otherSame, done);
      }
      if (!source || source->kind != base->kind || !otherSame(*source, *base) ||
          Find(other, target) || Find(base_, target) || IsSameOrBelow(target, path) ||
          !ParentExists(other, target)) {
        continue;
      }
      // The step names the state of the side it acts on. A remote move
      // names the base's local facts, which the moved base entry keeps: a
      // local edit made with the move is still news for the next pass.
      if (kind == StepKind::MoveRemote) {
        Emit(kind, path, base, source, plan_.steps, target);
      } else {
        Emit(kind, path, source, there, plan_.steps, target);
      }
      Move(other, path, target);
      done.emplace_back(path, target);
    }
    return !done.empty();
  }

  // Where an item that the moved side has at `dest` goes on `other` now:
  // under the other side's place of the same parent folder. When that
  // folder has not followed yet, the item goes where the folder is, and the
  // folder's own move takes it along later. A parent new on the moved side
  // is made on the other side first. False when there is no such place.
  template <typename SameMoved>
  bool PlaceOnOther(const std::string& dest, const SyncTree& moved, SyncTree& other,
                    SameMoved movedSame, StepKind kind, std::string& target) {
    const std::string parent = Parent(dest);
    target = dest;
    if (parent.empty()) return true;
    const SyncEntry* folder = Find(moved, parent);
    if (!IsFolder(folder)) return false;
    const SyncEntry* seen = Find(base_, parent);
    if (seen && seen->kind == EntryKind::Folder && movedSame(*folder, *seen)) {
      return IsFolder(Find(other, parent));
    }
    const std::string where = BasePathOf(*folder, movedSame);
    if (!where.empty()) {
      target = where + dest.substr(parent.size());
      return IsFolder(Find(other, where));
    }
    std::string above;
    if (seen || Find(other, parent) ||
        !PlaceOnOther(parent, moved, other, movedSame, kind, above) || above != parent) {
      return false;
    }
    if (kind == StepKind::MoveRemote) {
      Emit(StepKind::CreateRemoteFolder, parent, folder, nullptr, plan_.steps);
    } else {
      Emit(StepKind::CreateLocalFolder, parent, nullptr, folder, plan_.steps);
    }
    // The new folder's facts on the other side come with the next pass.
    SyncEntry made;
    made.kind = EntryKind::Folder;
    other[parent] = made;
    base_[parent] = *folder;
    basePaths_.clear();
    return true;
  }

  // The base path of the folder that is `folder` on the moved side; empty
  // when the base has no such folder.
  template <typename SameMoved>
  std::string BasePathOf(const SyncEntry& folder, SameMoved movedSame) {
    const std::string key = folder.remoteId + "/" + std::to_string(folder.inode);
    const auto cached = basePaths_.find(key);
    if (cached != basePaths_.end()) return cached->second;
    std::string found;
    for (const auto& item : base_) {
      if (item.second.kind == EntryKind::Folder && movedSame(folder, item.second)) {
        found = item.first;
        break;
      }
    }
    basePaths_[key] = found;
    return found;
  }

  // Moves the item that `other` has at `back` to its base path `path`, when
  // that leaves `path` -> `dest` possible; the item there, or null.
  template <typename SameOther>
  const SyncEntry* MoveBackFirst(const std::string& back, const std::string& path,
                                 const std::string& dest, const SyncEntry& base, SyncTree& other,
                                 SameOther otherSame, Moves& done) {
    const SyncEntry* item = back.empty() ? nullptr : Find(other, back);
    if (!item || item->kind != base.kind || !otherSame(*item, base) || Find(base_, back) ||
        Find(base_, dest) || IsSameOrBelow(path, back) || IsSameOrBelow(Parent(dest), back) ||
        IsSameOrBelow(dest, path) || !ParentExists(other, path) || !ParentExists(other, dest) ||
        (Find(other, dest) && back != dest)) {
      return nullptr;
    }
    Emit(StepKind::MoveLocal, back, item, Find(remote_, dest), plan_.steps, path,
         "moved on both sides");
    Move(other, back, path);
    done.emplace_back(back, path);
    return Find(other, path);
  }

  // True when the side's item at `path` holds something the base has not
  // seen: a new item or changed file, anywhere in a folder's subtree, or a
  // pinned folder. Such an item must not be deleted.
  bool Unseen(const SyncTree& side, const std::string& path, bool isLocal) const {
    if (Pinned(path)) return true;
    const SyncEntry* entry = Find(side, path);
    const SyncEntry* base = Find(base_, path);
    const State state = isLocal ? LocalState(entry, base) : RemoteState(entry, base);
    if (state == State::New || state == State::Changed) return true;
    if (!IsFolder(entry)) return false;
    const std::string prefix = path + "/";
    for (auto it = side.lower_bound(prefix);
         it != side.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      const SyncEntry* below = Find(base_, it->first);
      const State s = isLocal ? LocalState(&it->second, below) : RemoteState(&it->second, below);
      if (s == State::New || s == State::Changed || Pinned(it->first)) return true;
    }
    return false;
  }

  // Pass 2: two items at one path that must both survive. Files with
  // different content: the local one becomes the conflict copy. A file
  // against a folder: the side of the base's kind (or, for two new items,
  // the file) moves to the conflict name, so the base entries that move
  // with it keep describing it.
  void RenameConflicts() {
    // Only items present on both sides that differ in kind or, as files,
    // changed on both; a rename only moves items to new names, where the
    // other side has nothing.
    std::vector<std::string> paths;
    auto r = remote_.begin();
    for (const auto& item : local_) {
      while (r != remote_.end() && r->first < item.first) ++r;
      if (r == remote_.end() || r->first != item.first) continue;
      const SyncEntry* base = Find(base_, item.first);
      if (item.second.kind != r->second.kind ||
          (item.second.kind == EntryKind::File && LocalState(&item.second, base) != State::Same &&
           RemoteState(&r->second, base) != State::Same)) {
        paths.push_back(item.first);
      }
    }
    for (const std::string& path : paths) {
      const SyncEntry* local = Find(local_, path);
      const SyncEntry* remote = Find(remote_, path);
      if (!local || !remote) continue;  // renamed away with a folder above
      const SyncEntry* base = Find(base_, path);
      bool renameLocal = false;
      if (local->kind == remote->kind) {
        if (local->kind == EntryKind::Folder) continue;
        const State l = LocalState(local, base);
        const State r = RemoteState(remote, base);
        if (l == State::Same || r == State::Same || SameContent(*local, *remote)) continue;
        renameLocal = true;
      } else {
        if (!Unseen(local_, path, true) || !Unseen(remote_, path, false)) continue;
        const EntryKind renamed = base ? base->kind : EntryKind::File;
        renameLocal = local->kind == renamed;
      }
      const std::string copy = ConflictName(path, options_.device, options_.nowSeconds,
                                            [&](const std::string& p) { return Taken(p); });
      if (!renameLocal) {
        // With no base entry, the local item of the other kind keeps the
        // moved entry from ever looking synced.
        Emit(StepKind::MoveRemote, path, base ? base : local, remote, plan_.steps, copy,
             "conflict");
        Move(remote_, path, copy);
      } else if (local->kind == EntryKind::File) {
        // The base keeps its entry at `path`: the remote version replaces
        // the file there, the copy is new.
        Emit(StepKind::ConflictRename, path, local, remote, plan_.steps, copy, "conflict");
        MoveSubtree(local_, path, copy);
      } else {
        Emit(StepKind::MoveLocal, path, local, remote, plan_.steps, copy, "conflict");
        Move(local_, path, copy);
      }
    }
  }

  // Pass 3, over every path of the three trees, children before parents so
  // that a folder knows whether anything below it stays.
  void Reconcile() {
    std::vector<SyncStep> deletions;  // children first, as found
    std::vector<SyncStep> creations;  // reversed at the end: parents first
    // The three trees walked together backwards, without copying a path.
    auto l = local_.rbegin();
    auto r = remote_.rbegin();
    auto b = base_.rbegin();
    while (l != local_.rend() || r != remote_.rend() || b != base_.rend()) {
      const std::string* last = nullptr;
      for (const std::string* key :
           {l != local_.rend() ? &l->first : nullptr, r != remote_.rend() ? &r->first : nullptr,
            b != base_.rend() ? &b->first : nullptr}) {
        if (key && (!last || *last < *key)) last = key;
      }
      const std::string& path = *last;  // the trees do not change in this pass
      const SyncEntry* local = l != local_.rend() && l->first == path ? &(l++)->second : nullptr;
      const SyncEntry* remote = r != remote_.rend() && r->first == path ? &(r++)->second : nullptr;
      const SyncEntry* base = b != base_.rend() && b->first == path ? &(b++)->second : nullptr;
      // A moved item that arrived where the other side has an unsynced one.
      if (!unsynced_.empty() && AtOrBelowUnsynced(path)) continue;
      if (!local && !remote) {
        // Gone on both sides; one ForgetBase at the top of a gone subtree.
        const std::string parent = Parent(path);
        if (parent.empty() || local_.count(parent) || remote_.count(parent) ||
            !base_.count(parent)) {
          Emit(StepKind::ForgetBase, path, nullptr, nullptr, deletions);
        }
        continue;
      }
      if (local && remote) {
        ReconcileBoth(path, *local, *remote, base, deletions, creations);
        continue;
      }
      const bool isLocal = local != nullptr;
      const SyncEntry& entry = isLocal ? *local : *remote;
      const State state = isLocal ? LocalState(local, base) : RemoteState(remote, base);
      const bool keep =
          state == State::New || state == State::Changed || Pinned(path) || keptBelow_.count(path);
      if (!keep) {
        // Seen by the base and deleted on the other side.
        Emit(isLocal ? StepKind::DeleteLocal : StepKind::DeleteRemote, path, local, remote,
             deletions);
        continue;
      }
      Keep(path);
      if (entry.kind == EntryKind::Folder) {
        Emit(isLocal ? StepKind::CreateRemoteFolder : StepKind::CreateLocalFolder, path, local,
             remote, creations);
      } else {
        Emit(isLocal ? StepKind::Upload : StepKind::Download, path, local, remote, creations);
      }
    }
    plan_.steps.insert(plan_.steps.end(), std::make_move_iterator(deletions.begin()),
                       std::make_move_iterator(deletions.end()));
    plan_.steps.insert(plan_.steps.end(), std::make_move_iterator(creations.rbegin()),
                       std::make_move_iterator(creations.rend()));
  }

  void ReconcileBoth(const std::string& path, const SyncEntry& local, const SyncEntry& remote,
                     const SyncEntry* base, std::vector<SyncStep>& deletions,
                     std::vector<SyncStep>& creations) {
    Keep(path);
    const State l = LocalState(&local, base);
    const State r = RemoteState(&remote, base);
    if (local.kind != remote.kind) {
      // Pass 2 left one side seen by the base: it gives way (its children
      // have their own deletions before it) and the other side's item takes
      // the path.
      const bool localGivesWay = !Unseen(local_, path, true);
      if (!localGivesWay && Unseen(remote_, path, false)) {
        Emit(StepKind::Skip, path, &local, &remote, plan_.steps, {}, "unresolved kind conflict");
        return;
      }
      if (localGivesWay) {
        Emit(StepKind::DeleteLocal, path, &local, &remote, deletions);
        Emit(remote.kind == EntryKind::Folder ? StepKind::CreateLocalFolder : StepKind::Download,
             path, nullptr, &remote, creations);
      } else {
        Emit(StepKind::DeleteRemote, path, &local, &remote, deletions);
        Emit(local.kind == EntryKind::Folder ? StepKind::CreateRemoteFolder : StepKind::Upload,
             path, &local, nullptr, creations);
      }
      return;
    }
    if (local.kind == EntryKind::File && l == State::Same && r != State::Same) {
      Emit(StepKind::Download, path, &local, &remote, creations);
    } else if (local.kind == EntryKind::File && r == State::Same && l != State::Same) {
      Emit(StepKind::Upload, path, &local, &remote, creations);
    } else if (local.kind == EntryKind::File && l != State::Same && !SameContent(local, remote)) {
      Emit(StepKind::Skip, path, &local, &remote, plan_.steps, {}, "unresolved conflict");
    } else if (!base || base->kind != local.kind || LocalStale(local, *base) ||
               RemoteStale(remote, *base)) {
      // The same content on both sides, or a folder on both: only the base
      // needs the current facts.
      Emit(StepKind::RecordBase, path, &local, &remote, creations);
    }
  }

  // `path` stays: so does every folder above it.
  void Keep(const std::string& path) {
    for (std::string up = Parent(path); !up.empty(); up = Parent(up)) {
      if (!keptBelow_.insert(up).second) break;
    }
  }

  SyncTree local_;
  SyncTree remote_;
  SyncTree base_;
  const PlanOptions& options_;
  std::map<std::string, std::string> basePaths_;  // BasePathOf's answers
  std::set<std::string> unsynced_;                // where skipped items are, as moves go
  std::set<std::string> keptBelow_;
  SyncPlan plan_;
};

}  // namespace

SyncPlan PlanSync(SyncTree local, SyncTree remote, SyncTree base, const PlanOptions& options) {
  return Planner(std::move(local), std::move(remote), std::move(base), options).Run();
}

}  // namespace foldersync
}  // namespace TavroQOVA
