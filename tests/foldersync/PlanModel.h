/*
 * Replays a SyncPlan against three in-memory SyncTree maps (local, remote and base) and renders
 * entries, trees, steps and plans as text for failure messages. PlanModel::Apply calls Check
 * first, and it changes the trees only when Check returns an empty string. Check compares the
 * step's recorded facts with the current trees through SameLocal and SameRemote, and tests
 * parents, children and destinations. Fresh draws new inodes, mtimes, ids and tags from one
 * counter, and Merge builds base rows from both sides. UnseenVersionLost stands apart from
 * PlanModel: it reads only a step and a base.
 */
#pragma once
// A model of applying a plan: in-memory local and remote trees and the base,
// changed step by step with the semantics written in foldersync/SyncPlan.h.
// Each step's precondition (the state it names is the state of the tree)
// is checked first, as the engine checks it against the disk and the
// server; a failed check is a planner fault here, because nothing changes
// the trees behind the model's back.
//
// Thread safety: plain values with no lock.

#include <cstdint>
#include <sstream>
#include <string>

#include "foldersync/SyncPlan.h"
#include "foldersync/SyncTree.h"

namespace qova_foldersync_test {

using TavroQOVA::foldersync::EntryKind;
using TavroQOVA::foldersync::StepKind;
using TavroQOVA::foldersync::SyncEntry;
using TavroQOVA::foldersync::SyncPlan;
using TavroQOVA::foldersync::SyncStep;
using TavroQOVA::foldersync::SyncTree;

// Maps each StepKind to its enumerator name; "?" comes back only for a value outside the listed
// enumerators.
inline const char* StepName(StepKind kind) {
  switch (kind) {
    case StepKind::CreateLocalFolder:
      return "CreateLocalFolder";
    case StepKind::CreateRemoteFolder:
      return "CreateRemoteFolder";
    case StepKind::Download:
      return "Download";
    case StepKind::Upload:
      return "Upload";
    case StepKind::MoveLocal:
      return "MoveLocal";
    case StepKind::MoveRemote:
      return "MoveRemote";
    case StepKind::DeleteLocal:
      return "DeleteLocal";
    case StepKind::DeleteRemote:
      return "DeleteRemote";
    case StepKind::ConflictRename:
      return "ConflictRename";
    case StepKind::RecordBase:
      return "RecordBase";
    case StepKind::ForgetBase:
      return "ForgetBase";
    case StepKind::Skip:
      return "Skip";
  }
  return "?";
}

// Only the last six characters of the MD5 are shown, and a hash of six or fewer prints whole.
// Inode and mtime print only when inode is nonzero, and id and tag only when remoteId is set.
inline std::string Describe(const SyncEntry& e) {
  std::ostringstream out;
  out << (e.kind == EntryKind::Folder ? "dir" : "file");
  if (e.kind == EntryKind::File)
    out << " md5=" << (e.md5.size() > 6 ? e.md5.substr(e.md5.size() - 6) : e.md5)
        << " size=" << e.size;
  if (e.inode) out << " ino=" << e.inode << " mt=" << e.mtimeNs;
  if (!e.remoteId.empty()) out << " id=" << e.remoteId << " tag=" << e.etag;
  return out.str();
}

inline std::string Describe(const SyncTree& tree) {
  std::string out;
  // Prints one indented line per path, in the map's key order.
  for (const auto& item : tree) out += "    " + item.first + ": " + Describe(item.second) + "\n";
  return out;
}

inline std::string Describe(const SyncStep& step) {
  std::string out = std::string(StepName(step.kind)) + " " + step.path;
  if (!step.destPath.empty()) out += " -> " + step.destPath;
  // An absent side prints no entry facts.
  out += step.localAbsent ? " [local absent]" : " [local " + Describe(step.local) + "]";
  out += step.remoteAbsent ? " [remote absent]" : " [remote " + Describe(step.remote) + "]";
  if (!step.reason.empty()) out += " (" + step.reason + ")";
  return out;
}

inline std::string Describe(const SyncPlan& plan) {
  std::string out;
  // Steps are numbered from 0 in plan order, so a message can name the failing index.
  for (size_t i = 0; i < plan.steps.size(); ++i)
    out += "    " + std::to_string(i) + ". " + Describe(plan.steps[i]) + "\n";
  return out;
}

// The local facts of an item, as a scan sees them.
inline bool SameLocal(const SyncEntry& a, const SyncEntry& b) {
  // Folders compare kind and inode only, while files also compare size, mtime and MD5; remote id
  // and tag play no part.
  return a.kind == b.kind && a.inode == b.inode &&
         (a.kind == EntryKind::Folder ||
          (a.size == b.size && a.mtimeNs == b.mtimeNs && a.md5 == b.md5));
}

// The remote facts of an item, as a listing shows them.
inline bool SameRemote(const SyncEntry& a, const SyncEntry& b) {
  // Content is not compared here: a remote match is kind, id and tag.
  return a.kind == b.kind && a.remoteId == b.remoteId && a.etag == b.etag;
}

// Empty when `step` destroys only versions the base has seen (a local
// file's content, a remote file's tag or content); otherwise why not.
// Checked against the base as it is when the step runs.
inline std::string UnseenVersionLost(const SyncStep& step, const SyncTree& base) {
  // seen is null when the base has no row for the path, and then any file the step destroys counts
  // as unseen.
  const auto it = base.find(step.path);
  const SyncEntry* seen = it == base.end() ? nullptr : &it->second;
  // A download over an existing local item replaces it, so it destroys the local version just as
  // DeleteLocal does.
  const bool localVictim =
      step.kind == StepKind::DeleteLocal || (step.kind == StepKind::Download && !step.localAbsent);
  const bool remoteVictim =
      step.kind == StepKind::DeleteRemote || (step.kind == StepKind::Upload && !step.remoteAbsent);
  // A local file counts as seen only if the base holds a file with the same nonempty MD5; local
  // "x1" against base "x2" is reported, and folders are never reported.
  if (localVictim && step.local.kind == EntryKind::File &&
      !(seen && seen->kind == EntryKind::File && !step.local.md5.empty() &&
        step.local.md5 == seen->md5)) {
    return "destroys a local version the base has not seen";
  }
  // On the remote side, a matching nonempty tag or a matching nonempty MD5 is enough, so a new tag
  // with unchanged content still counts as seen.
  if (remoteVictim && step.remote.kind == EntryKind::File &&
      !(seen && seen->kind == EntryKind::File &&
        ((!step.remote.etag.empty() && step.remote.etag == seen->etag) ||
         (!step.remote.md5.empty() && step.remote.md5 == seen->md5)))) {
    return "destroys a remote version the base has not seen";
  }
  return "";
}

class PlanModel {
 public:
  // The trees are taken by value and moved in; counter_ starts at 0, so the first Fresh entry gets
  // 1.
  PlanModel(SyncTree local, SyncTree remote, SyncTree base)
      : local_(std::move(local)), remote_(std::move(remote)), base_(std::move(base)) {}

  const SyncTree& Local() const { return local_; }
  const SyncTree& Remote() const { return remote_; }
  const SyncTree& Base() const { return base_; }

  // Applies `step`; false with `error` set, and nothing changed, when its
  // precondition does not hold.
  bool Apply(const SyncStep& step, std::string& error) {
    // Check runs before any change, so a refused step leaves all three trees untouched.
    error = Check(step);
    if (!error.empty()) return false;
    const std::string& path = step.path;
    switch (step.kind) {
      case StepKind::CreateLocalFolder:
        // The new folder gets fresh local facts, and its base row adds the remote folder's id and
        // tag.
        local_[path] = Fresh(EntryKind::Folder, step.remote, true);
        base_[path] = Merge(local_[path], remote_[path]);
        break;
      case StepKind::CreateRemoteFolder:
        remote_[path] = Fresh(EntryKind::Folder, step.local, false);
        base_[path] = Merge(local_[path], remote_[path]);
        break;
      case StepKind::Download:
        // Check proved remote_[path] is a file; the new local file copies its size and MD5 with a
        // new inode and mtime.
        local_[path] = Fresh(EntryKind::File, remote_[path], true);
        base_[path] = Merge(local_[path], remote_[path]);
        break;
      case StepKind::Upload: {
        // The upload gets the local content and a new tag. When a remote file existed, its id
        // replaces the fresh one, so the id stays the same across versions.
        SyncEntry uploaded = Fresh(EntryKind::File, local_[path], false);
        if (!step.remoteAbsent) uploaded.remoteId = remote_[path].remoteId;
        remote_[path] = uploaded;
        base_[path] = Merge(local_[path], remote_[path]);
        break;
      }
      case StepKind::MoveLocal:
        // The base moves with the local subtree so its rows stay keyed by the new paths.
        MoveSubtree(local_, path, step.destPath);
        MoveSubtree(base_, path, step.destPath);
        break;
      case StepKind::MoveRemote: {
        MoveSubtree(remote_, path, step.destPath);
        MoveSubtree(base_, path, step.destPath);
        // The moved entry takes the step's local facts with the remote
        // ones, as the engine records it; a content that is not the remote
        // one leaves the tag unknown, so the next pass looks at it again.
        SyncEntry entry = Merge(step.local, remote_[step.destPath]);
        // With step.local MD5 "aa" and remote "bb", the base keeps "aa" and its tag is cleared.
        if (entry.kind == EntryKind::File && entry.md5 != remote_[step.destPath].md5)
          entry.etag.clear();
        base_[step.destPath] = entry;
        break;
      }
      case StepKind::DeleteLocal:
        // Only the path itself is erased, since Check refused the step if anything lay below it;
        // the base subtree goes too.
        local_.erase(path);
        EraseSubtree(base_, path);
        break;
      case StepKind::DeleteRemote:
        remote_.erase(path);
        EraseSubtree(base_, path);
        break;
      case StepKind::ConflictRename:
        // Only the local subtree moves; the base keeps its row under the old path.
        MoveSubtree(local_, path, step.destPath);
        break;
      case StepKind::RecordBase:
        // Check ensured both sides exist, so operator[] inserts nothing here.
        base_[path] = Merge(local_[path], remote_[path]);
        break;
      case StepKind::ForgetBase:
        EraseSubtree(base_, path);
        break;
      case StepKind::Skip:
        break;
    }
    return true;
  }

 private:
  static bool HasParent(const SyncTree& tree, const std::string& path) {
    // A path without '/' sits at the top level and always has a parent; otherwise the parent must
    // exist and be a folder.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return true;
    const auto it = tree.find(path.substr(0, slash));
    return it != tree.end() && it->second.kind == EntryKind::Folder;
  }

  static bool HasChildren(const SyncTree& tree, const std::string& path) {
    // Children of "a" sort from "a/" on, so testing the first key at or after "a/" is enough.
    const auto it = tree.lower_bound(path + "/");
    return it != tree.end() && TavroQOVA::foldersync::IsSameOrBelow(it->first, path);
  }

  static void EraseSubtree(SyncTree& tree, const std::string& path) {
    // The scan starts at the path itself and steps over keys that share its prefix without lying
    // below it, such as "a!b". It stops at the first key lacking the prefix.
    for (auto it = tree.lower_bound(path); it != tree.end();) {
      if (TavroQOVA::foldersync::IsSameOrBelow(it->first, path)) {
        it = tree.erase(it);
      } else if (it->first.compare(0, path.size(), path) == 0) {
        ++it;  // "a!b" sorts between "a" and "a/b"
      } else {
        break;
      }
    }
  }

  static void MoveSubtree(SyncTree& tree, const std::string& from, const std::string& to) {
    // Renamed copies are collected before erasing, so no source key is overwritten while being
    // read; moving "a" to "b" turns "a/x" into "b/x".
    SyncTree moved;
    for (const auto& item : tree)
      if (TavroQOVA::foldersync::IsSameOrBelow(item.first, from))
        moved[to + item.first.substr(from.size())] = item.second;
    EraseSubtree(tree, from);
    tree.insert(moved.begin(), moved.end());
  }

  // What a transfer or a mkdir leaves: a new local file (a part file renamed
  // into place) or a new remote version, with the content of `source`.
  SyncEntry Fresh(EntryKind kind, const SyncEntry& source, bool isLocal) {
    SyncEntry entry;
    entry.kind = kind;
    if (kind == EntryKind::File) {
      entry.size = source.size;
      entry.md5 = source.md5;
    }
    // One counter serves both sides, so each call gets a number no earlier call had.
    ++counter_;
    if (isLocal) {
      // Local facts are 900000000 plus the counter, e.g. 900000001 on the first call.
      entry.inode = 900000000 + counter_;
      entry.mtimeNs = 900000000 + counter_;
    } else {
      // Remote facts are "m" and "t" plus the counter, e.g. "m3" and "t3" on the third call.
      entry.remoteId = "m" + std::to_string(counter_);
      entry.etag = "t" + std::to_string(counter_);
    }
    return entry;
  }

  static SyncEntry Merge(const SyncEntry& local, const SyncEntry& remote) {
    // Local facts win; the remote side supplies id and tag, and supplies its MD5 only when the
    // local entry has none.
    SyncEntry entry = local;
    entry.remoteId = remote.remoteId;
    entry.etag = remote.etag;
    if (entry.md5.empty()) entry.md5 = remote.md5;
    return entry;
  }

  // Null when the path is absent; unlike operator[], these lookups never insert.
  const SyncEntry* Local(const std::string& path) const {
    const auto it = local_.find(path);
    return it == local_.end() ? nullptr : &it->second;
  }
  const SyncEntry* Remote(const std::string& path) const {
    const auto it = remote_.find(path);
    return it == remote_.end() ? nullptr : &it->second;
  }

  // "" when the step may run now.
  std::string Check(const SyncStep& step) const {
    // An absent side gives a null pointer, and its matching flag is then false.
    const SyncEntry* local = Local(step.path);
    const SyncEntry* remote = Remote(step.path);
    const bool localMatches = local && SameLocal(*local, step.local);
    const bool remoteMatches = remote && SameRemote(*remote, step.remote);
    const std::string& dest = step.destPath;
    switch (step.kind) {
      case StepKind::CreateLocalFolder:
        if (local) return "the local path is taken";
        if (!HasParent(local_, step.path)) return "no local parent";
        // The remote entry must match the step's facts and be a folder.
        if (!remoteMatches || remote->kind != EntryKind::Folder) return "no such remote folder";
        return "";
      case StepKind::CreateRemoteFolder:
        if (remote) return "the remote path is taken";
        if (!HasParent(remote_, step.path)) return "no remote parent";
        if (!localMatches || local->kind != EntryKind::Folder) return "no such local folder";
        return "";
      case StepKind::Download:
        if (!remoteMatches || remote->kind != EntryKind::File) return "no such remote file";
        // A download planned over an absent local path needs the path still absent; otherwise the
        // local item must be exactly the one the step names.
        if (step.localAbsent ? local != nullptr : !localMatches) return "the local item changed";
        if (!HasParent(local_, step.path)) return "no local parent";
        return "";
      case StepKind::Upload:
        if (!localMatches || local->kind != EntryKind::File) return "no such local file";
        // Only the kind and tag of the remote file are compared here, not the full SameRemote
        // facts.
        if (step.remoteAbsent
                ? remote != nullptr
                : !(remote && remote->kind == EntryKind::File && remote->etag == step.remote.etag))
          return "the remote item changed";
        if (!HasParent(remote_, step.path)) return "no remote parent";
        return "";
      case StepKind::MoveLocal:
      case StepKind::ConflictRename:
        if (!localMatches) return "no such local item";
        // A conflict rename also needs the destination absent on the remote side.
        if (Local(dest) || (step.kind == StepKind::ConflictRename && Remote(dest)))
          return "the destination is taken";
        // A move into itself or below itself is refused, e.g. "a" to "a/b".
        if (!HasParent(local_, dest) || TavroQOVA::foldersync::IsSameOrBelow(dest, step.path))
          return "no local destination folder";
        return "";
      case StepKind::MoveRemote:
        if (!remoteMatches) return "no such remote item";
        if (Remote(dest)) return "the destination is taken";
        if (!HasParent(remote_, dest) || TavroQOVA::foldersync::IsSameOrBelow(dest, step.path))
          return "no remote destination folder";
        return "";
      case StepKind::DeleteLocal:
        if (!localMatches) return "no such local item";
        // A folder is deleted only once nothing lies below it, so a plan must delete children
        // first.
        if (HasChildren(local_, step.path)) return "the local folder is not empty";
        return "";
      case StepKind::DeleteRemote:
        if (!remoteMatches) return "no such remote item";
        if (HasChildren(remote_, step.path)) return "the remote folder is not empty";
        return "";
      case StepKind::RecordBase:
        // Both sides must be as named and of one kind, and files need a nonempty, equal MD5.
        if (!localMatches || !remoteMatches) return "the sides are not as named";
        if (local->kind != remote->kind) return "the sides differ in kind";
        if (local->kind == EntryKind::File && (local->md5.empty() || local->md5 != remote->md5))
          return "the sides differ in content";
        return "";
      case StepKind::ForgetBase:
        // Forgetting is allowed only once the item is gone from both sides.
        if (local || remote) return "the item still exists";
        return "";
      case StepKind::Skip:
        return "";
    }
    // Reached only for a value outside the switch's cases.
    return "unknown step";
  }

  // All three trees are keyed by relative path; the map order lets the subtree helpers scan from a
  // prefix.
  SyncTree local_;
  SyncTree remote_;
  SyncTree base_;
  // Never reset, so fresh facts stay unique for the model's lifetime.
  std::uint64_t counter_ = 0;
};

}  // namespace qova_foldersync_test
