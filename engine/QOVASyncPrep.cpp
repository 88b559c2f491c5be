// Server preparation: erase a sync root, or mirror a local tree into it,
// through the public facade only.
//
// Every operation owns its sign-in session and connection through a scope
// guard, so no path out of it leaves a session registered at the identity
// service or a connection (and its long-poll worker) in the registry.

#include "qova/QOVASyncPrep.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "mondrix/Unicode.h"
#include "qova/QOVAAuthentication.h"
#include "qova/QOVAEng.h"
#include "qova/QOVAEngOverrides.h"
#include "qova/QOVAFileObj.h"
#include "qova/QOVAFilePath.h"
#include "qova/QOVALogger.h"
#include "qova/QOVANetworkSettings.h"
#include "qova/QOVASyncServerInf.h"

using namespace TavroQOVA;

namespace {

const char kChannel[] = "QOVASyncPrep";
// The device identifier of every connection this utility opens.
const std::string kDeviceId = "QOVATestMachine";
const int kMinParallelUploads = 5;

void LogFailure(const std::string& what) { QOVALogger::LogAlways(kChannel, QOVA_LOG_ERROR, what); }

std::string ErrorText(const QOVAError& error) {
  return std::to_string(static_cast<int>(error.GetQOVAError()));
}

QOVAWString Wide(const std::string& utf8) { return mondrix::utility::UTF8to16(utf8); }

QOVAWString SyncRootOf(const std::string& serverDir) {
  std::string root = serverDir;
  std::replace(root.begin(), root.end(), '\\', '/');
  return Wide(root);
}

// A signed-in session that ends with the scope.
class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (started_) QOVAAuthentication::TerminateSession(auth_);
  }

  bool SignIn(const std::string& identityURL, QOVANetworkSettings& settings,
              const std::string& user, const std::string& password) {
    QOVAError created = QOVAAuthentication::CreateNewSession(identityURL, settings, nullptr, auth_);
    if (created.GetQOVAError() != QOVA_OK) {
      LogFailure("could not create a sign-in session: error " + ErrorText(created));
      return false;
    }
    started_ = true;
    std::string unused;
    QOVAError signedIn = QOVAAuthentication::SetUserCredentials(auth_, user, password, unused);
    if (signedIn.GetQOVAError() != QOVA_OK) {
      LogFailure("sign-in of " + user + " failed: error " + ErrorText(signedIn));
      return false;
    }
    return true;
  }

  const QOVAAuthHandle& Auth() const { return auth_; }

 private:
  QOVAAuthHandle auth_;
  bool started_ = false;
};

// An open connection that is removed with the scope. Declared after the
// Session it uses, so it goes first.
class Connection {
 public:
  explicit Connection(QOVAHandle& handle) : handle_(handle) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (open_) QOVAEng::RemoveQOVAConnection(handle_);
    handle_ = QOVAHandle();
  }

  bool Open(const QOVAAuthHandle& auth, const std::string& serverDir, const std::string& syncURL) {
    QOVAEngOverrides overrides;
    if (!syncURL.empty()) overrides.SyncBase(syncURL);
    QOVAError opened = QOVAEng::CreateQOVAConnection(
        auth, SyncRootOf(serverDir), kDeviceId, handle_, syncURL.empty() ? nullptr : &overrides);
    if (opened.GetQOVAError() != QOVA_OK) {
      LogFailure("could not connect at " + serverDir + ": error " + ErrorText(opened));
      return false;
    }
    open_ = true;
    return true;
  }

 private:
  QOVAHandle& handle_;
  bool open_ = false;
};

bool InSyncRoot(const QOVAFileObj& item) {
  static const QOVAWString kSlash = Wide("/");
  static const QOVAWString kBackslash = Wide("\\");
  return item.ParentPath == kSlash || item.ParentPath == kBackslash;
}

struct LocalFile {
  std::string folder;  // "/" or "/a/b": the server folder, relative to the sync root
  std::string name;
  std::string path;  // full local path
};

struct LocalTree {
  std::vector<std::string> folders;  // "/a", "/a/b" ...: parents before children
  std::vector<LocalFile> files;
};

// Walks `dir` in name order, so two runs over the same tree create the same
// server tree in the same order. Symbolic links to folders are not followed
// (a link cycle would never end) and special files are left out (reading a
// FIFO could block for ever). Throws std::filesystem::filesystem_error when a
// folder cannot be read.
void Collect(const std::filesystem::path& dir, const std::string& relative, LocalTree& tree) {
  std::vector<std::filesystem::directory_entry> entries;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) entries.push_back(entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (entry.is_symlink() && entry.is_directory()) continue;
    if (entry.is_directory()) {
      const std::string child = relative + "/" + name;
      tree.folders.push_back(child);
      Collect(entry.path(), child, tree);
    } else if (entry.is_regular_file()) {
      tree.files.push_back({relative.empty() ? "/" : relative, name, entry.path().string()});
    }
  }
}

bool Upload(QOVAHandle& handle, const LocalFile& file) {
  QOVAError uploaded =
      QOVAEng::UploadFile(handle, QOVAFilePath(file.path), Wide(file.folder), Wide(file.name), "",
                          "", nullptr, nullptr, FILE_TRANSFER_DEFAULT);
  if (uploaded.GetQOVAError() != QOVA_OK) {
    LogFailure("upload of " + file.path + " failed: error " + ErrorText(uploaded));
    return false;
  }
  return true;
}

// Uploads in waves of `width` threads, each wave joined before the next
// starts; stops after a wave in which an upload failed.
bool UploadInWaves(QOVAHandle& handle, const std::vector<LocalFile>& files, size_t width) {
  for (size_t first = 0; first < files.size(); first += width) {
    const size_t count = std::min(width, files.size() - first);
    // One flag per thread; std::vector<bool> packs bits, which threads may
    // not write side by side.
    std::unique_ptr<bool[]> done(new bool[count]());
    std::vector<std::thread> threads;
    threads.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const LocalFile& file = files[first + i];
      bool* result = &done[i];
      try {
        threads.emplace_back([&handle, &file, result] { *result = Upload(handle, file); });
      } catch (const std::system_error&) {
        *result = Upload(handle, file);  // no thread to be had: upload it here
      }
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t i = 0; i < count; ++i)
      if (!done[i]) return false;
  }
  return true;
}

}  // namespace

QOVASyncPrep::QOVASyncPrep(int maxParallelUploads) : MaxParallelUploads(maxParallelUploads) {}

void QOVASyncPrep::SetLoginInfo(const std::string& userName, const std::string& password) {
  UserName = userName;
  Password = password;
}

void QOVASyncPrep::SetServiceURLs(const std::string& identityURL, const std::string& syncURL) {
  IdentityURL = identityURL;
  SyncURL = syncURL;
}

bool QOVASyncPrep::EraseServerDir(const std::string& serverDir, QOVANetworkSettings& settings) {
  try {
    QOVALogScoper scope(kChannel, QOVA_LOG_TRACE, "QOVASyncPrep::EraseServerDir");
    Session session;
    if (!session.SignIn(IdentityURL, settings, UserName, Password)) return false;
    Connection connection(Handle);
    if (!connection.Open(session.Auth(), serverDir, SyncURL)) return false;

    // The listing may come in pages; every page is needed to find every
    // item of the sync root.
    QOVAFileObjList items;
    QOVAError listed = QOVAEng::PopulateAccount(Handle, items, true);
    while (listed.GetQOVAError() == QOVA_MORE_DATA)
      listed = QOVAEng::PopulateAccount(Handle, items, false);
    if (listed.GetQOVAError() != QOVA_OK) {
      LogFailure("listing " + serverDir + " failed: error " + ErrorText(listed));
      return false;
    }

    // Folders first: each takes its content with it. Every deletion is tried
    // even after one failed, but a failure is reported.
    bool erased = true;
    for (const QOVAFileObj& item : items) {
      if (item.Type != QOVAFileObj::FILEOBJ_COLLECTION || !InSyncRoot(item)) continue;
      QOVAError deleted = QOVAEng::DeleteFolder(Handle, item.ParentPath, item.Name, item.ETag);
      if (deleted.GetQOVAError() != QOVA_OK) {
        LogFailure("deleting a folder of " + serverDir + " failed: error " + ErrorText(deleted));
        erased = false;
      }
    }
    for (const QOVAFileObj& item : items) {
      if (item.Type != QOVAFileObj::FILEOBJ_ASSET || !InSyncRoot(item)) continue;
      QOVAError deleted = QOVAEng::DeleteSvrFile(Handle, item.ParentPath, item.Name, item.ETag);
      if (deleted.GetQOVAError() != QOVA_OK) {
        LogFailure("deleting a file of " + serverDir + " failed: error " + ErrorText(deleted));
        erased = false;
      }
    }
    return erased;
  } catch (const std::exception& e) {
    LogFailure(std::string("EraseServerDir: ") + e.what());
  } catch (...) {
    LogFailure("EraseServerDir: unknown exception");
  }
  return false;
}

bool QOVASyncPrep::UpdateServer(const std::string& localDir, const std::string& serverDir,
                                QOVANetworkSettings& settings, bool parallel) {
  try {
    QOVALogScoper scope(kChannel, QOVA_LOG_TRACE, "QOVASyncPrep::UpdateServer");
    std::error_code examined;
    if (localDir.empty() || !std::filesystem::is_directory(localDir, examined)) {
      LogFailure("no local folder " + localDir);
      return false;
    }
    LocalTree tree;
    try {
      Collect(localDir, "", tree);
    } catch (const std::filesystem::filesystem_error& e) {
      LogFailure(std::string("cannot read the local tree: ") + e.what());
      return false;
    }

    Session session;
    if (!session.SignIn(IdentityURL, settings, UserName, Password)) return false;
    // A mirror on top of old content would not be a mirror.
    if (!EraseServerDir(serverDir, settings)) return false;
    Connection connection(Handle);
    if (!connection.Open(session.Auth(), serverDir, SyncURL)) return false;

    for (const std::string& folder : tree.folders) {
      const size_t slash = folder.find_last_of('/');
      const std::string parent = slash == 0 ? "/" : folder.substr(0, slash);
      const std::string name = folder.substr(slash + 1);
      QOVAError made = QOVAEng::MakeFolder(Handle, Wide(parent), Wide(name));
      if (made.GetQOVAError() != QOVA_OK) {
        LogFailure("creating folder " + folder + " failed: error " + ErrorText(made));
        return false;
      }
    }

    if (parallel) {
      const size_t width = static_cast<size_t>(std::max(MaxParallelUploads, kMinParallelUploads));
      if (!UploadInWaves(Handle, tree.files, width)) return false;
    } else {
      for (const LocalFile& file : tree.files)
        if (!Upload(Handle, file)) return false;
    }

    // The journal so far records the preparation itself; clients that follow
    // the account should start from the prepared state.
    QOVASyncServerInf client(SyncURL);
    client.ResetJournal(session.Auth());
    return true;
  } catch (const std::exception& e) {
    LogFailure(std::string("UpdateServer: ") + e.what());
  } catch (...) {
    LogFailure("UpdateServer: unknown exception");
  }
  return false;
}
