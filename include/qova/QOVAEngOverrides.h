#pragma once
// Optional settings for opening a connection. A plain value with no lock;
// the pointers it carries are borrowed, never owned or destroyed by it.

#include <string>

#include "qova/QOVACallbacks.h"
#include "qova/QOVAExport.h"
#include "qova/QOVANetworkSettingsBase.h"

namespace TavroQOVA {

class QOVARemotePollInf;
class QOVASyncAPI;

class QOVA_EXPORT QOVAEngOverrides {
 public:
  QOVAEngOverrides();
  QOVAEngOverrides(const QOVAEngOverrides& other);
  QOVAEngOverrides& operator=(const QOVAEngOverrides& other);
  ~QOVAEngOverrides();

  // The application's long-poll registry; it must outlive every connection
  // opened with it.
  QOVARemotePollInf* LongPoll() const { return longPoll_; }
  void LongPoll(QOVARemotePollInf* longPoll) { longPoll_ = longPoll; }

  // The application's service client; it must outlive every connection
  // opened with it.
  QOVASyncAPI* SyncAPI() const { return syncAPI_; }
  void SyncAPI(QOVASyncAPI* syncAPI) { syncAPI_ = syncAPI; }

  QOVARequestIdCallback RequestIdCallback() const { return requestIdCallback_; }
  void RequestIdCallback(QOVARequestIdCallback callback, void* data) {
    requestIdCallback_ = callback;
    requestIdData_ = data;
  }
  void* RequestIdData() const { return requestIdData_; }

  std::string SyncBase() const { return syncBase_; }
  void SyncBase(const std::string& value) { syncBase_ = value; }
  std::string JournalFilter() const { return journalFilter_; }
  void JournalFilter(const std::string& value) { journalFilter_ = value; }
  std::string LogDir() const { return logDir_; }
  void LogDir(const std::string& value) { logDir_ = value; }
  std::string SyncStateDir() const { return syncStateDir_; }
  void SyncStateDir(const std::string& value) { syncStateDir_ = value; }

  void AppInfo(const std::string& product, const std::string& version, const std::string& info);
  std::string ProductName() const { return productName_; }
  std::string VersionStr() const { return versionStr_; }
  std::string InfoData() const { return infoData_; }

  bool SkipDirCreation() const { return skipDirCreation_; }
  void SkipDirCreation(bool value) { skipDirCreation_ = value; }
  bool SkipSvrCreationChecks() const { return skipSvrCreationChecks_; }
  void SkipSvrCreationChecks(bool value) { skipSvrCreationChecks_ = value; }
  bool ForcePosixPaths() const { return forcePosixPaths_; }
  void ForcePosixPaths(bool value) { forcePosixPaths_ = value; }
  int ForceCheckJournalCount() const { return forceCheckJournalCount_; }
  void ForceCheckJournalCount(int value) { forceCheckJournalCount_ = value; }
  bool UseCachedConnection() const { return useCachedConnection_; }
  void UseCachedConnection(bool value) { useCachedConnection_ = value; }

  // Null until the setter has been called; then the stored copy, valid as
  // long as this object.
  QOVANetworkSettings* NetworkSettings() {
    return hasNetworkSettings_ ? &networkSettings_ : nullptr;
  }
  const QOVANetworkSettings* NetworkSettings() const {
    return hasNetworkSettings_ ? &networkSettings_ : nullptr;
  }
  void NetworkSettings(const QOVANetworkSettings& settings);

 private:
  QOVARemotePollInf* longPoll_;
  QOVASyncAPI* syncAPI_;
  QOVARequestIdCallback requestIdCallback_;
  void* requestIdData_;
  std::string syncBase_;
  std::string journalFilter_;
  std::string logDir_;
  std::string syncStateDir_;
  std::string productName_;
  std::string versionStr_;
  std::string infoData_;
  bool hasNetworkSettings_;
  bool skipDirCreation_;
  bool skipSvrCreationChecks_;
  bool forcePosixPaths_;
  int forceCheckJournalCount_;
  bool useCachedConnection_;
  QOVANetworkSettings networkSettings_;
};

}  // namespace TavroQOVA
