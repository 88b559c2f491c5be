#pragma once
// The decision of a reconciliation, as a pure function of the three trees:
// no I/O, no clock, no randomness, so that it can be tested on generated
// trees by the thousand.
//
// Thread safety: none needed; the function touches only its arguments.

#include <cstdint>
#include <map>
#include <string>

#include "foldersync/SyncPlan.h"
#include "foldersync/SyncTree.h"

namespace TavroQOVA {
namespace foldersync {

struct PlanOptions {
  // Used in conflict copy names: "<name> (conflict <device> <YYYY-MM-DD HHMMSS>)<ext>".
  std::string device;
  std::int64_t nowSeconds = 0;  // UTC seconds since 1970, for the same names
  // Items that exist but must not sync, path -> reason: names the service
  // refuses or kinds the scan leaves out (local), names unsafe as local
  // names (remote). Each gets a Skip step; it and everything below it is
  // left alone on both sides, its absence from a tree is never taken for a
  // deletion, and the folders above it are never deleted.
  std::map<std::string, std::string> localSkipped;
  std::map<std::string, std::string> remoteSkipped;
};

// `local` as scanned (files carry their MD5 whenever their size or time
// differs from the base's), `remote` as listed, `base` as last synced.
// The plan's steps are ordered so that applying them one by one is valid:
// parents are created before their children, children are deleted before
// their parents, a conflict rename comes before the download to its path.
// The planner works on its own copies of the trees: a caller that no longer
// needs them moves them in, so a pass holds each tree once.
SyncPlan PlanSync(SyncTree local, SyncTree remote, SyncTree base, const PlanOptions& options);

}  // namespace foldersync
}  // namespace TavroQOVA
