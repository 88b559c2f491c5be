#include "engine/QOVAEngLifecycle.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <ctime>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include "engine/QOVAConnectionRegistry.h"
#include "engine/QOVAMimeTable.h"
#include "engine/QOVAServerPath.h"
#include "logging/QOVAEntryGuard.h"
#include "logging/QOVATraceHandler.h"
#include "longpoll/LongPollWorker.h"
#include "mondrix/Dir.h"
#include "mondrix/File.h"
#include "mondrix/Guid.h"
#include "mondrix/Trace.h"
#include "mondrix/Unicode.h"
#include "network/QOVATrustAnchorSource.h"
#include "qova/QOVAAuthentication.h"
#include "qova/QOVAEng.h"
#include "qova/QOVALogger.h"
#include "qova/QOVANetworkSettings.h"
#include "qova/QOVARemotePollInf.h"
#include "qova/QOVASyncAPI.h"
#include "qova/QOVASyncServerInf.h"
#include "qova/QOVASyncServerLongPoll.h"
#include "qova/QOVATransferOptions.h"
#include "support/QOVAPropStore.h"

using mondrix::filesupport::Dir;
using mondrix::filesupport::File;
using mondrix::utility::AsciiToUTF16;
using mondrix::utility::UTF16toUTF8String;
using mondrix::utility::UTF8to16;

namespace TavroQOVA {
namespace {

const char kConfigFolder[] = "Tavro/QOVA/config";
const char kStoreFileName[] = "QOVAEng.cfg";
const char kDefaultRootName[] = "dromel.store";
const double kEngineVersion = 1.0;
// Log files older than this are removed at start-up, unless the store's
// "QOVA.System.Log.KeepDays" says otherwise (0 keeps them all).
const std::int32_t kDefaultLogKeepDays = 14;

bool IsSeparator(unsigned short c) { return c == '/' || c == '\\'; }

std::string FormatVersionNumber() {
  char text[32];
  std::snprintf(text, sizeof text, "%2.2f", kEngineVersion);
  return text;
}

// The configuration folder under the global preference folder, created one
// component at a time, private to the user. The preference folder itself is
// not created: without it the installation is not usable.
bool CreateConfigFolder(Dir& configFolder) {
  try {
    Dir folder = Dir::GlobalPrefDir();
    if (folder.FullPath().empty() || !folder.Exists()) return false;
    std::vector<std::string> parts;
    boost::split(parts, kConfigFolder, boost::is_any_of("\\/"));
    for (const std::string& part : parts) {
      if (part.empty()) continue;
      folder = Dir(folder, AsciiToUTF16(part.c_str()));
      folder.Create(0700);
    }
    configFolder = folder;
    return true;
  } catch (...) {
    return false;
  }
}

Dir GlobalConfigFolder() {
  Dir folder = Dir::GlobalPrefDir();
  std::vector<std::string> parts;
  boost::split(parts, kConfigFolder, boost::is_any_of("\\/"));
  for (const std::string& part : parts)
    if (!part.empty()) folder = Dir(folder, AsciiToUTF16(part.c_str()));
  return folder;
}

bool RunStartupStep() {
  QOVALogger::Init();
  QOVALogger::LogAlways("qova", QOVA_LOG_ALWAYS, "Log Initted");
  QOVAMimeTable::Lookup("pdf");
  mondrix::debug::SetAssertWriteToStdOut(true);

  Dir configFolder;
  if (!CreateConfigFolder(configFolder)) {
    QOVALogger::LogAlways("qova", QOVA_LOG_CRITICAL, "Could not create or open config folder");
    return false;
  }
  QOVAPropStore& store = QOVAPropStore::Instance();
  const QOVAFilePath storeFile(File(configFolder, AsciiToUTF16(kStoreFileName)).FullPath());
  if (!store.Open(storeFile, true)) {
    QOVALogger::LogAlways("qova", QOVA_LOG_CRITICAL, "Could not create or open config file");
    return false;
  }
  std::int32_t keepLogDays = kDefaultLogKeepDays;
  {
    QOVAPropStoreAccess access(store);
    std::string version;
    store.Get("QOVAPropStoreVersion", version);
    if (version.empty()) store.Put("QOVAPropStoreVersion", FormatVersionNumber());
    store.Get("QOVA.System.Log.KeepDays", keepLogDays);
  }
  QOVATraceHandler::RemoveOldLogFiles(keepLogDays, std::time(nullptr));
  QOVATrustAnchorSource::Install();
  QOVATransferOptions::Reload();
  return true;
}

// Makes `stateDir`/QOVAEng.cfg the process-wide store. The global store file
// is deleted only once the new one is open, and never when both are the same
// file: deleting first would lose the installation's settings whenever the
// new file cannot be opened, and would empty the store outright when the
// state directory is the global configuration folder itself.
QOVAErrorType UseStateDirectory(const std::string& stateDir) {
  const Dir folder(UTF8to16(stateDir));
  if (!folder.Exists()) {
    QOVALogger::LogAlways("qova.eng", QOVA_LOG_ERROR,
                          "The supplied state directory does not exist");
    return QOVA_ERR_STATE_DIR;
  }
  const File stateFile(folder, AsciiToUTF16(kStoreFileName));
  QOVAPropStore& store = QOVAPropStore::Instance();
  bool opened = false;
  {
    QOVAPropStoreAccess access(store);
    opened = store.Open(QOVAFilePath(stateFile.FullPath()), true);
  }
  if (!opened) {
    QOVALogger::LogAlways("qova.eng", QOVA_LOG_ERROR,
                          "Could not create or open config file with client specified path");
    return QOVA_ERR_STATE_DIR;
  }
  QOVATrustAnchorSource::Install();  // the new store may name another anchor
  QOVATransferOptions::Reload();     // and other transfer options
  try {
    const File globalFile(GlobalConfigFolder(), AsciiToUTF16(kStoreFileName));
    std::error_code ec;
    if (globalFile.Exists() &&
        !std::filesystem::equivalent(globalFile.NativePath(), stateFile.NativePath(), ec) && !ec)
      globalFile.Delete();
  } catch (...) {
  }
  return QOVA_OK;
}

// Step 3 of creation: a non-empty sync root must name exactly one folder
// below the top of the user's space. Returns the validated name (separators
// trimmed) in `name`.
bool ValidSyncRoot(const QOVAWString& syncRoot, QOVAWString& name) {
  name = syncRoot;
  if (name.empty()) return true;
  for (unsigned short& c : name)
    if (c == '\\') c = '/';
  if (name.size() == 1 && name[0] == '/') return false;
  if (IsSeparator(name.front())) name.erase(0, 1);
  if (!name.empty() && IsSeparator(name.back())) name.pop_back();
  return !name.empty() && name.find('/') == QOVAWString::npos;
}

QOVAError CreateConnectionLocked(QOVAAuthHandle& auth, const QOVAWString& syncRoot,
                                 const std::string& deviceId, QOVAHandle& outHandle,
                                 QOVAEngOverrides* overrides) {
  if (!QOVAEngineInitialized()) return QOVAError(QOVA_ERR_NOT_INITIALIZED);

  QOVAError verified = QOVAAuthentication::VerifyAuthentication(auth);
  if (verified.GetQOVAError() != QOVA_OK) return verified;

  QOVAWString validatedRoot;
  if (!ValidSyncRoot(syncRoot, validatedRoot)) return QOVAError(QOVA_ERR_INVALID_PARAM);

  QOVAConnectionRegistry& registry = QOVAConnectionRegistry::Instance();
  if (overrides && overrides->UseCachedConnection() && !validatedRoot.empty()) {
    QOVAConnectionRecord cached;
    if (registry.FindCached(UTF16toUTF8String(validatedRoot), auth, cached)) {
      outHandle = cached.Handle;
      registry.Set(cached.Handle.Id(), cached);
      return QOVAError(QOVA_OK);
    }
  }

  if (overrides && !overrides->SyncStateDir().empty()) {
    const QOVAErrorType stateResult = UseStateDirectory(overrides->SyncStateDir());
    if (stateResult != QOVA_OK) return QOVAError(stateResult);
  }

  const bool skipChecks = overrides ? overrides->SkipSvrCreationChecks() : false;
  const QOVAWString rootName = syncRoot.empty() ? AsciiToUTF16(kDefaultRootName) : syncRoot;
  QOVAWString filterName = rootName;
  if (overrides && !overrides->JournalFilter().empty())
    filterName = UTF8to16(overrides->JournalFilter());

  // Read after the store re-pointing above; only an engine-created client
  // takes them.
  const StoredRetrySettings retrySettings = ReadStoredRetrySettings(QOVAPropStore::Instance());

  const std::string userString =
      overrides ? BuildUserString(overrides->ProductName(), overrides->VersionStr(),
                                  overrides->InfoData())
                : QOVAEng::GetQOVAEngVersionStr();

  QOVASyncAPI* api = overrides ? overrides->SyncAPI() : nullptr;
  const bool ownsSyncAPI = api == nullptr;
  // Held from creation on, so every early return below destroys an
  // engine-created client, and never an application's one.
  boost::shared_ptr<QOVASyncAPI> client;
  std::string serverRoot;
  if (api) {
    client = WrapSyncAPI(api, false);
    if (overrides->RequestIdCallback())
      api->RequestIdCallback(overrides->RequestIdCallback(), overrides->RequestIdData());
    api->UserString(userString);
    serverRoot = api->GetSyncBase();
  } else {
    QOVASyncServerInf* own = new QOVASyncServerInf(std::string());
    client = WrapSyncAPI(own, true);
    api = own;
    if (overrides) {
      if (overrides->RequestIdCallback())
        own->RequestIdCallback(overrides->RequestIdCallback(), overrides->RequestIdData());
      if (!overrides->SyncBase().empty()) own->SetSyncEndPoint(overrides->SyncBase());
    }
    own->NetworkSettings(
        ComposeClientNetworkSettings(own->NetworkSettings(), overrides, retrySettings));
    own->UserString(userString);
    std::string rootURL;
    QOVAError found = own->GetSyncResourceURL(auth, "resources#root", rootURL);
    if (found.GetQOVAError() != QOVA_OK) return found;
    const std::string::size_type lastSlash = rootURL.rfind('/');
    serverRoot = lastSlash == std::string::npos ? rootURL : rootURL.substr(lastSlash);
    own->SetSyncEndPoint(rootURL.substr(0, rootURL.find("/api/")));
  }

  api->DeviceId(deviceId);
  if (!serverRoot.empty() && IsSeparator(static_cast<unsigned char>(serverRoot.back())))
    serverRoot.pop_back();

  QOVARemotePollInf* longPoll =
      overrides && overrides->LongPoll() ? overrides->LongPoll() : DefaultLongPoll();

  QOVAHandle handle;
  handle.Id(UTF16toUTF8String(mondrix::utility::Guid::CreateUnique().AsString()));
  handle.Auth(auth);
  QOVAConnectionRecord record;
  record.SyncAPI = client;
  record.SyncAPI->QOVAConnection(handle);
  record.Auth = auth;
  record.Handle = handle;
  record.ServerRoot = serverRoot;
  record.JournalFilter = UTF16toUTF8String(filterName);
  record.LongPoll = longPoll;
  record.OwnsSyncAPI = ownsSyncAPI;
  if (overrides) {
    record.ForcePosixPaths = overrides->ForcePosixPaths();
    record.ForceCheckJournalCount = overrides->ForceCheckJournalCount();
  }

  const QOVAUserConnectInfo info = QOVAAuthentication::GetQOVAConnectionInfo(auth);
  const std::string syncBase = record.SyncAPI->GetSyncBase();
  const std::string journalKey = JournalPositionKey(syncBase, info.UserId, record.JournalFilter);
  const std::string exclusionKey = ExclusionKey(syncBase, info.UserId);
  std::string pattern;
  {
    QOVAPropStore& store = QOVAPropStore::Instance();
    QOVAPropStoreAccess access(store);
    store.Get(journalKey, record.JournalPosition);
    store.Get(exclusionKey, pattern);
  }
  if (!pattern.empty() && !record.SyncAPI->SetExclusionFilter(pattern)) {
    QOVALogger::LogAlways("qova.eng", QOVA_LOG_ERROR, "The exclusion list is not valid");
    return QOVAError(QOVA_ERR_INVALID_PARAM);
  }

  // From here the handle is visible: the server checks below go through the
  // facade with it, and so may other threads.
  registry.Set(handle.Id(), record);
  try {
    QOVAError result(QOVA_OK);
    if (!skipChecks) {
      const QOVAWString top = AsciiToUTF16("/");
      result = QOVAEng::RemoteAssetExists(handle, top, rootName);
      if (result.GetQOVAError() == QOVA_ERR_NOT_FOUND &&
          !(overrides && overrides->SkipDirCreation()))
        result = QOVAEng::MakeFolder(handle, top, rootName);
      // 412 only says that the folder exists in another version.
      const bool rootOk =
          result.GetQOVAError() == QOVA_OK || result.GetQOVAError() == QOVA_ERR_PRECONDITION;
      if (filterName != top && rootOk && filterName != rootName)
        result = QOVAEng::RemoteAssetExists(handle, top, filterName);
    }
    if (result.GetQOVAError() != QOVA_OK && result.GetQOVAError() != QOVA_ERR_PRECONDITION) {
      registry.Erase(handle.Id());
      return result;
    }

    record.JournalFilter = MakeServerPath(record.ServerRoot, record.JournalFilter);
    record.ServerRoot = MakeServerPath(record.ServerRoot, UTF16toUTF8String(rootName));
    registry.Set(handle.Id(), record);
    outHandle = handle;
    return QOVAError(QOVA_OK);
  } catch (...) {
    // The application never received this handle; a record left behind
    // could not be removed by anyone.
    registry.Erase(handle.Id());
    throw;
  }
}

}  // namespace

std::string BuildUserString(const std::string& product, const std::string& version,
                            const std::string& info) {
  std::string text = product;
  if (!version.empty()) text.append("/").append(version);
  if (!info.empty()) text.append(" (").append(info).append(")");
  if (!text.empty()) text.append(" ");
  return text + QOVAEng::GetQOVAEngVersionStr();
}

StoredRetrySettings ReadStoredRetrySettings(QOVAPropStore& store) {
  StoredRetrySettings stored;
  QOVAPropStoreAccess access(store);
  stored.HasRetryCnt = store.Get("QOVA.System.Network.RetryCnt", stored.RetryCnt);
  stored.HasRetryErrorList =
      store.GetList("QOVA.System.Network.RetryErrorList", stored.RetryErrorList);
  return stored;
}

QOVANetworkSettings ComposeClientNetworkSettings(const QOVANetworkSettings& clientSettings,
                                                 const QOVAEngOverrides* overrides,
                                                 const StoredRetrySettings& stored) {
  QOVANetworkSettings settings(clientSettings);
  if (overrides && overrides->NetworkSettings()) settings = *overrides->NetworkSettings();
  if (stored.HasRetryCnt) settings.DefaultRetryCnt(stored.RetryCnt);
  if (stored.HasRetryErrorList)
    settings.RetryHandlerErrorList(
        std::list<int>(stored.RetryErrorList.begin(), stored.RetryErrorList.end()));
  return settings;
}

QOVARemotePollInf* DefaultLongPoll() { return &DefaultSyncServerLongPoll(); }

void QOVAEng::QOVAInitialize() {
  GuardedOr("TavroQOVA::QOVAEng::QOVAInitialize", false, [] {
    static std::once_flag exitActionOnce;
    std::call_once(exitActionOnce, [] { std::atexit(&QOVALogger::Term); });
    if (QOVAEngineInitialized()) return true;
    // Serialises racing first calls, so the start-up step never runs twice at
    // once; the engine lock may be held around the store's lock.
    std::lock_guard<std::recursive_mutex> engine(QOVAEngineLock());
    if (QOVAEngineInitialized()) return true;
    // A start-up step that throws leaves the flag false, so the next call
    // runs it again.
    QOVAEngineInitialized(RunStartupStep());
    return true;
  });
}

std::string QOVAEng::GetQOVAEngVersionStr() {
  char text[96];
  std::snprintf(text, sizeof text, "%s/%2.2f (%s)", "TavroQOVAEng", kEngineVersion,
                "QOAVEng Windows");
  return text;
}

QOVAError QOVAEng::CreateQOVAConnection(QOVAAuthHandle auth, const QOVAWString& syncRoot,
                                        const std::string& deviceId, QOVAHandle& outHandle,
                                        QOVAEngOverrides* overrides) {
  return Guarded("TavroQOVA::QOVAEng::CreateQOVAConnection", [&] {
    std::lock_guard<std::recursive_mutex> engine(QOVAEngineLock());
    return CreateConnectionLocked(auth, syncRoot, deviceId, outHandle, overrides);
  });
}

QOVAError QOVAEng::RemoveQOVAConnection(QOVAHandle& handle) {
  return Guarded("TavroQOVA::QOVAEng::RemoveQOVAConnection", [&] {
    QOVAConnectionRecord record;
    {
      std::lock_guard<std::recursive_mutex> engine(QOVAEngineLock());
      record = QOVAConnectionRegistry::Instance().Take(handle.Id());
    }
    if (record.Handle.Id().empty()) return QOVAError(QOVA_ERR_INVALID_HANDLE);
    // Stopping the worker waits for a journal delivery in progress, and the
    // application's change callback may call into the facade and take the
    // engine lock: so the wait happens outside it. The record is already out
    // of the registry, so no other call can find the connection meanwhile.
    // The record's own auth handle rather than the caller's copy: the entry
    // was registered with it, and a caller's handle with an empty auth key
    // would fail the entry test and leave the worker running.
    if (record.LongPoll) record.LongPoll->RemoveLPEntry(record.Auth, record.Handle.Id());
    if (record.SyncAPI && record.SyncAPI.use_count() != 1)
      QOVALogger::LogAlways("qova.eng", QOVA_LOG_WARN,
                            "QOVAEng connection closed with pending operations");
    return QOVAError(QOVA_OK);
  });
}

bool QOVAEng::CheckHandle(QOVAHandle& handle) {
  QOVAConnectionRecord record;
  return QOVAConnectionRegistry::Instance().Find(handle.Id(), record);
}

void QOVAEng::SetAppInfo(QOVAHandle& handle, const std::string& product, const std::string& version,
                         const std::string& info) {
  GuardedOr("TavroQOVA::QOVAEng::SetAppInfo", false, [&] {
    QOVAConnectionRecord record;
    if (!QOVAConnectionRegistry::Instance().Find(handle.Id(), record)) return false;
    const std::string userString = BuildUserString(product, version, info);
    std::lock_guard<std::recursive_mutex> engine(QOVAEngineLock());
    if (record.SyncAPI) record.SyncAPI->UserString(userString);
    return true;
  });
}

}  // namespace TavroQOVA
