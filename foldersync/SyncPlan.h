#pragma once
// What a reconciliation decided: a list of steps that the engine applies in
// order from its control thread (transfers of paths that do not overlap
// side by side). Each step names the state of
// the item it relies on; the engine checks that state right before acting
// and, when the item changed in the meantime, drops the rest of the plan and
// reconciles again rather than acting on stale facts.
//
// Thread safety: plain values with no lock.

#include <string>
#include <vector>

#include "foldersync/SyncTree.h"

namespace TavroQOVA {
namespace foldersync {

enum class StepKind {
  // mkdir `path` locally; base[path] = the folder with `remote`'s id.
  CreateLocalFolder,
  // Make folder `path` remotely; base[path] = the folder with `local`'s inode.
  CreateRemoteFolder,
  // Download `remote` (a file) into a part file, then put it at `path` only
  // if the local item still is `local` (or still absent when
  // `localAbsent`); base[path] = both sides' facts.
  Download,
  // Upload the local file `local` to `path`: with `remote.etag` as the
  // precondition when it replaces a version (the base's tag), as a new item
  // when `remoteAbsent`; a 412 answer means the remote side changed: plan
  // again. base[path] = both sides' facts.
  Upload,
  // Rename/move `path` to `destPath` locally (a folder with its subtree),
  // only if `local` still matches; base entries move with it.
  MoveLocal,
  // Move/rename `path` to `destPath` remotely (a folder with its subtree),
  // with `remote.etag` as precondition; base entries move with it, and the
  // moved entry becomes `local` (the base's local facts) merged with the
  // remote facts after the move.
  MoveRemote,
  // Delete `path` locally only if it still is `local`. A folder is removed
  // only when empty: its children have steps of their own before it.
  DeleteLocal,
  // Delete `path` remotely with `remote.etag` as precondition.
  DeleteRemote,
  // Rename the local file `path` (still `local`) to `destPath`, the conflict
  // copy's name; the steps that follow download the remote version to
  // `path` and upload the copy. The base keeps no entry for the copy until
  // its upload is applied.
  ConflictRename,
  // Both sides already agree (the same content on both, or only the local
  // time changed): base[path] = `local` and `remote` merged. No I/O.
  RecordBase,
  // Gone on both sides: the base forgets `path` (and its subtree). No I/O.
  ForgetBase,
  // Not synced, for `reason` (a name unsafe locally or refused remotely,
  // an excluded item); reported, never deleted on either side.
  Skip,
};

struct SyncStep {
  StepKind kind = StepKind::Skip;
  std::string path;
  std::string destPath;  // moves and the conflict rename
  SyncEntry local;       // the local state the step relies on
  bool localAbsent = false;
  SyncEntry remote;  // the remote state the step relies on
  bool remoteAbsent = false;
  std::string reason;  // Skip, and a short why for logs and callbacks
};

struct SyncPlan {
  std::vector<SyncStep> steps;
};

}  // namespace foldersync
}  // namespace TavroQOVA
