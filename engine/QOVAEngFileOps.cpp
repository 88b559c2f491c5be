// The facade's remote file and folder operations. Every operation runs the
// same frame (RunFileOp): pre-check, record copy, authentication check,
// server paths, exclusion filter, one call of the connection's service client.
// Calls take no lock of their own (RemoteAssetExists excepted) and work on a
// copy of the connection record, so a concurrent RemoveQOVAConnection leaves
// them running on their own reference to the client.

#include <initializer_list>
#include <iterator>
#include <mutex>
#include <string>

#include "engine/QOVAConnectionRegistry.h"
#include "engine/QOVAEngFrame.h"
#include "engine/QOVAFixUpPaths.h"
#include "engine/QOVAServerPath.h"
#include "mondrix/Unicode.h"
#include "qova/QOVAAuthentication.h"
#include "qova/QOVAEng.h"
#include "qova/QOVASyncAPI.h"
#include "support/QOVASharedUtils.h"

namespace TavroQOVA {
namespace {

using engframe::Guarded;

const std::uint32_t kHashBlockSize = 1048576;

// An argument that becomes a server path: a folder (FolderPath) or a parent
// folder and a name (ItemPath).
struct PathArg {
  const QOVAWString* Folder;
  const QOVAWString* Name;  // null for a folder path
};
PathArg FolderPath(const QOVAWString& folder) { return PathArg{&folder, nullptr}; }
PathArg ItemPath(const QOVAWString& parent, const QOVAWString& name) {
  return PathArg{&parent, &name};
}

struct FrameOptions {
  bool NormalizeNames = false;             // UploadFile sends its name normalised
  bool AuthFailureIsUnauthorized = false;  // MakeFolder reports 5 whatever the check said
};
const FrameOptions kPlainFrame{};
const FrameOptions kNormalizedNames{true, false};
const FrameOptions kAuthFailureIsUnauthorized{false, true};

// What the client call gets: the record copy (holding the call's reference to
// the client), the server paths and the UTF-8 names, in argument order.
struct Prepared {
  QOVAConnectionRecord Record;
  std::string Path[2];
  std::string Name[2];

  QOVASyncAPI& Client() const { return *Record.SyncAPI; }
};

std::string JoinedServerPath(const std::string& root, const std::string& folder,
                             const std::string* name) {
  std::string path = MakeServerPath(root, folder);
  if (name) path = MakeServerPath(path, *name);
  NormalizeServerPath(path);
  return path;
}

// Frame steps 2 to 5 (the table's pre-check has passed).
QOVAError Prepare(QOVAHandle& handle, std::initializer_list<PathArg> paths,
                  std::initializer_list<const QOVAWString*> names, const FrameOptions& options,
                  Prepared& op) {
  // Every argument is converted before anything else is asked, so a path that
  // cannot be sent is refused the same way by every operation.
  std::string folders[2], pathNames[2];
  size_t index = 0;
  for (const PathArg& arg : paths) {
    if (!engframe::ToServerText(*arg.Folder, folders[index]))
      return QOVAError(QOVA_ERR_INVALID_PARAM);
    if (arg.Name && (!engframe::ToServerText(*arg.Name, pathNames[index]) ||
                     engframe::IsSeparatorsOnly(pathNames[index])))
      return QOVAError(QOVA_ERR_INVALID_PARAM);
    ++index;
  }
  index = 0;
  for (const QOVAWString* name : names) {
    std::string& utf8 = op.Name[index++];
    if (!engframe::ToServerText(*name, utf8) || engframe::IsSeparatorsOnly(utf8))
      return QOVAError(QOVA_ERR_INVALID_PARAM);
    if (options.NormalizeNames) NormalizeServerPath(utf8);
  }

  if (!QOVAConnectionRegistry::Instance().Find(handle.Id(), op.Record) || !op.Record.SyncAPI)
    return QOVAError(QOVA_ERR_INVALID_HANDLE);
  const QOVAError auth = QOVAAuthentication::VerifyAuthentication(op.Record.Auth);
  if (auth.GetQOVAError() != QOVA_OK)
    return options.AuthFailureIsUnauthorized ? QOVAError(QOVA_ERR_UNAUTHORIZED) : auth;

  index = 0;
  for (const PathArg& arg : paths) {
    op.Path[index] = JoinedServerPath(op.Record.ServerRoot, folders[index],
                                      arg.Name ? &pathNames[index] : nullptr);
    if (op.Client().AssetExcluded(op.Path[index])) return QOVAError(QOVA_ERR_EXCLUDED);
    ++index;
  }
  return QOVAError(QOVA_OK);
}

// The whole frame. `argumentsPresent` is the operation's pre-check; `call`
// makes the one client call from the prepared arguments.
template <typename PreCheck, typename Call>
QOVAError RunFileOp(const char* operation, QOVAHandle& handle, PreCheck&& argumentsPresent,
                    std::initializer_list<PathArg> paths,
                    std::initializer_list<const QOVAWString*> names, FrameOptions options,
                    Call&& call) noexcept {
  return Guarded(operation, [&]() -> QOVAError {
    if (!argumentsPresent()) return QOVAError(QOVA_ERR_INVALID_PARAM);
    Prepared op;
    QOVAError ready = Prepare(handle, paths, names, options, op);
    if (ready.GetQOVAError() != QOVA_OK) return ready;
    return call(op);
  });
}

const auto kNoPreCheck = [] { return true; };

}  // namespace

QOVAError QOVAEng::ListFolder(QOVAHandle& handle, const QOVAWString& folder,
                              QOVAFileObjList& result, std::string& etag, bool recursive) {
  return RunFileOp("TavroQOVA::QOVAEng::ListFolder", handle, kNoPreCheck, {FolderPath(folder)}, {},
                   kPlainFrame, [&](Prepared& op) {
                     // Listed into a list of its own: the rewrite below would
                     // otherwise also hit items the caller already holds (an
                     // earlier page, already relative) and drop them.
                     QOVAFileObjList listed;
                     QOVAError error = op.Client().ListCollection(op.Record.Auth, op.Path[0],
                                                                  listed, etag, recursive);
                     const QOVAErrorType type = error.GetQOVAError();
                     if (type == QOVA_OK || type == QOVA_MORE_DATA) {
                       FixUpPaths(mondrix::utility::UTF8to16(op.Record.ServerRoot), listed,
                                  op.Record.ForcePosixPaths);
                     }
                     // Moved, not copied: a large folder's listing weighs
                     // tens of megabytes, and a copy would double the peak.
                     if (result.empty()) {
                       result.swap(listed);
                     } else {
                       result.insert(result.end(), std::make_move_iterator(listed.begin()),
                                     std::make_move_iterator(listed.end()));
                     }
                     return error;
                   });
}

QOVAError QOVAEng::UploadFile(QOVAHandle& handle, const QOVAFilePath& localFile,
                              const QOVAWString& folder, const QOVAWString& name,
                              const std::string& creationTime, const std::string& modificationTime,
                              QOVAProgressCallback progress, void* context,
                              QOVAFileTransferOpts /*options: not interpreted*/) {
  return RunFileOp(
      "TavroQOVA::QOVAEng::UploadFile", handle,
      [&] { return !folder.empty() && localFile.Exists(false); }, {FolderPath(folder)}, {&name},
      kNormalizedNames,
      [&](Prepared& op) {
        // No entity tag: the asset is created, never replaced unseen.
        return op.Client().UploadAsset(op.Record.Auth, localFile, op.Path[0], op.Name[0], "",
                                       creationTime, modificationTime, progress, context);
      });
}

QOVAError QOVAEng::UpdateFile(QOVAHandle& handle, const QOVAFilePath& localFile,
                              const QOVAWString& folder, const QOVAWString& name,
                              const std::string& etag, const std::string& creationTime,
                              const std::string& modificationTime, QOVAProgressCallback progress,
                              void* context, QOVAFileTransferOpts /*options: not interpreted*/) {
  return RunFileOp(
      "TavroQOVA::QOVAEng::UpdateFile", handle,
      [&] { return !folder.empty() && localFile.Exists(false); }, {FolderPath(folder)}, {&name},
      kPlainFrame,
      [&](Prepared& op) {
        return op.Client().UploadAsset(op.Record.Auth, localFile, op.Path[0], op.Name[0], etag,
                                       creationTime, modificationTime, progress, context);
      });
}

QOVAError QOVAEng::DownloadFile(QOVAHandle& handle, const QOVAWString& folder,
                                const QOVAWString& name, const QOVAFilePath& destination,
                                std::string& etag, QOVAProgressCallback progress, void* context,
                                QOVAFileTransferOpts /*options: not interpreted*/) {
  return RunFileOp(
      "TavroQOVA::QOVAEng::DownloadFile", handle, [&] { return !folder.empty(); },
      {FolderPath(folder)}, {&name}, kPlainFrame,
      [&](Prepared& op) {
        return op.Client().DownloadAsset(op.Record.Auth, op.Path[0], op.Name[0], destination,
                                         progress, context, etag);
      });
}

QOVAError QOVAEng::GetRemoteAssetInfo(QOVAHandle& handle, const QOVAWString& folder,
                                      const QOVAWString& name, QOVAFileObj& result) {
  return RunFileOp(
      "TavroQOVA::QOVAEng::GetRemoteAssetInfo", handle, [&] { return !folder.empty(); },
      {FolderPath(folder)}, {&name}, kPlainFrame,
      [&](Prepared& op) {
        return op.Client().AssetInfo(op.Record.Auth, op.Path[0], op.Name[0], result);
      });
}

QOVAError QOVAEng::RemoteAssetExists(QOVAHandle& handle, const QOVAWString& folder,
                                     const QOVAWString& name) {
  return Guarded("TavroQOVA::QOVAEng::RemoteAssetExists", [&] {
    // Held for the whole call: connection creation asks this while it holds
    // the (recursive) lock, and other callers must not see a half-made root.
    std::lock_guard<std::recursive_mutex> engine(QOVAEngineLock());
    return RunFileOp(
        "TavroQOVA::QOVAEng::RemoteAssetExists", handle, [&] { return !folder.empty(); },
        {FolderPath(folder)}, {&name}, kPlainFrame,
        [&](Prepared& op) {
          return op.Client().AssetExists(op.Record.Auth, op.Path[0], op.Name[0]);
        });
  });
}

QOVAError QOVAEng::DeleteSvrFile(QOVAHandle& handle, const QOVAWString& folder,
                                 const QOVAWString& name, const std::string& etag) {
  return RunFileOp(
      "TavroQOVA::QOVAEng::DeleteSvrFile", handle, [&] { return !folder.empty() && !name.empty(); },
      {FolderPath(folder)}, {&name}, kPlainFrame,
      [&](Prepared& op) {
        return op.Client().RemoveAsset(op.Record.Auth, op.Path[0], op.Name[0], etag, nullptr,
                                       nullptr);
      });
}

QOVAError QOVAEng::DeleteFolder(QOVAHandle& handle, const QOVAWString& parent,
                                const QOVAWString& name, const std::string& etag) {
  return RunFileOp(
      "TavroQOVA::QOVAEng::DeleteFolder", handle, [&] { return !parent.empty() && !name.empty(); },
      {ItemPath(parent, name)}, {}, kPlainFrame,
      [&](Prepared& op) {
        return op.Client().RemoveCollection(op.Record.Auth, op.Path[0], etag, nullptr, nullptr);
      });
}

QOVAError QOVAEng::MakeFolder(QOVAHandle& handle, const QOVAWString& parent,
                              const QOVAWString& name) {
  return RunFileOp(
      "TavroQOVA::QOVAEng::MakeFolder", handle, [&] { return !parent.empty() && !name.empty(); },
      {FolderPath(parent)}, {&name}, kAuthFailureIsUnauthorized,
      [&](Prepared& op) {
        return op.Client().MakeCollection(op.Record.Auth, op.Path[0], op.Name[0], nullptr, nullptr);
      });
}

QOVAError QOVAEng::MoveSvrFile(QOVAHandle& handle, const QOVAWString& sourceFolder,
                               const QOVAWString& name, const QOVAWString& destinationFolder) {
  return RunFileOp(
      "TavroQOVA::QOVAEng::MoveSvrFile", handle,
      [&] { return !sourceFolder.empty() && !name.empty() && !destinationFolder.empty(); },
      {FolderPath(sourceFolder), FolderPath(destinationFolder)}, {&name}, kPlainFrame,
      [&](Prepared& op) {
        return op.Client().MoveAsset(op.Record.Auth, op.Path[0], op.Name[0], op.Path[1], op.Name[0],
                                     nullptr, nullptr);
      });
}

QOVAError QOVAEng::MoveAsset(QOVAHandle& handle, const QOVAWString& sourceFolder,
                             const QOVAWString& sourceName, const QOVAWString& destinationFolder,
                             const QOVAWString& destinationName) {
  return RunFileOp("TavroQOVA::QOVAEng::MoveAsset", handle, kNoPreCheck,
                   {FolderPath(sourceFolder), FolderPath(destinationFolder)},
                   {&sourceName, &destinationName}, kPlainFrame, [&](Prepared& op) {
                     return op.Client().MoveAsset(op.Record.Auth, op.Path[0], op.Name[0],
                                                  op.Path[1], op.Name[1], nullptr, nullptr);
                   });
}

QOVAError QOVAEng::MoveFolder(QOVAHandle& handle, const QOVAWString& sourceParent,
                              const QOVAWString& sourceName, const QOVAWString& destinationParent,
                              const QOVAWString& destinationName) {
  return RunFileOp(
      "TavroQOVA::QOVAEng::MoveFolder", handle,
      [&] {
        return !sourceParent.empty() && !sourceName.empty() && !destinationParent.empty() &&
               !destinationName.empty();
      },
      {ItemPath(sourceParent, sourceName), ItemPath(destinationParent, destinationName)}, {},
      kPlainFrame,
      [&](Prepared& op) {
        return op.Client().MoveCollection(op.Record.Auth, op.Path[0], op.Path[1], nullptr, nullptr);
      });
}

QOVAError QOVAEng::RenameSvrFile(QOVAHandle& handle, const QOVAWString& folder,
                                 const QOVAWString& name, const QOVAWString& newName) {
  return RunFileOp("TavroQOVA::QOVAEng::RenameSvrFile", handle, kNoPreCheck, {FolderPath(folder)},
                   {&name, &newName}, kPlainFrame, [&](Prepared& op) {
                     return op.Client().RenameAsset(op.Record.Auth, op.Path[0], op.Name[0],
                                                    op.Name[1], nullptr, nullptr);
                   });
}

QOVAError QOVAEng::RenameFolder(QOVAHandle& handle, const QOVAWString& parent,
                                const QOVAWString& name, const QOVAWString& newName) {
  return RunFileOp(
      "TavroQOVA::QOVAEng::RenameFolder", handle,
      [&] { return !parent.empty() && !name.empty() && !newName.empty(); },
      {ItemPath(parent, name), ItemPath(parent, newName)}, {}, kPlainFrame,
      [&](Prepared& op) {
        return op.Client().RenameCollection(op.Record.Auth, op.Path[0], op.Path[1], nullptr,
                                            nullptr);
      });
}

std::string QOVAEng::GetRemoteFileHash(QOVAHandle& handle, const QOVAWString& /*folder*/,
                                       const QOVAWString& /*name*/) {
  // The service has no hash request. The lookup and authentication check stay,
  // their outcome does not matter: the answer is always empty.
  Guarded("TavroQOVA::QOVAEng::GetRemoteFileHash", [&] {
    QOVAConnectionRecord record;
    if (QOVAConnectionRegistry::Instance().Find(handle.Id(), record))
      return QOVAAuthentication::VerifyAuthentication(record.Auth);
    return QOVAError(QOVA_ERR_INVALID_HANDLE);
  });
  return std::string();
}

bool QOVAEng::GetFileHash(const QOVAFilePath& file, std::string& hash, bool encoded) {
  return GuardedOr("TavroQOVA::QOVAEng::GetFileHash", false, [&] {
    return QOVASharedUtils::GetMD5DigestForFile(file, hash, encoded, kHashBlockSize);
  });
}

}  // namespace TavroQOVA
