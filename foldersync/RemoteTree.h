#pragma once
// The remote side of a folder pair: where a relative path lives on the
// server, and the remote folder listed into a SyncTree.
//
// Thread safety: plain functions; the facade they call is thread-safe.

#include <functional>
#include <string>
#include <vector>

#include "foldersync/LocalScanner.h"
#include "foldersync/SyncTree.h"
#include "qova/QOVAError.h"
#include "qova/QOVAHandle.h"
#include "qova/QOVAWString.h"

namespace TavroQOVA {
namespace foldersync {

// A remote folder below the connection's sync root, normalised: "" for the
// root itself, otherwise "/a/b" (no trailing separator).
std::string NormaliseRemoteFolder(const std::string& folder);

// The facade's (folder, name) pair of `relative` below `remoteRoot`; the
// root's own folder is "/".
struct RemotePlace {
  QOVAWString folder;
  QOVAWString name;
};
RemotePlace PlaceOf(const std::string& remoteRoot, const std::string& relative);

// Lists `remoteRoot` recursively into `tree` (files with size, MD5, id and
// entity tag; folders with id and tag). Items whose name `usableName`
// refuses, and everything below them, go to `skipped`; `excluded` paths are
// left out silently. QOVA_ERR_NOT_FOUND when the folder does not exist.
QOVAError ListRemoteTree(QOVAHandle& handle, const std::string& remoteRoot,
                         const std::function<bool(const std::string&)>& usableName,
                         const std::function<bool(const std::string&)>& excluded, SyncTree& tree,
                         std::vector<SkippedItem>& skipped);

}  // namespace foldersync
}  // namespace TavroQOVA
