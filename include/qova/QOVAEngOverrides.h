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
  QOVARemotePollInf* LongPoll() const { return mLongPoll; }
  void LongPoll(QOVARemotePollInf* longPoll) { mLongPoll = longPoll; }

  // The application's service client; it must outlive every connection
  // opened with it.
  QOVASyncAPI* SyncAPI() const { return mSyncAPI; }
  void SyncAPI(QOVASyncAPI* syncAPI) { mSyncAPI = syncAPI; }

  QOVARequestIdCallback RequestIdCallback() const { return mRequestIdCallback; }
  void RequestIdCallback(QOVARequestIdCallback callback, void* data) {
    mRequestIdCallback = callback;
    mRequestIdData = data;
  }
  void* RequestIdData() const { return mRequestIdData; }

  std::string SyncBase() const { return mSyncBase; }
  void SyncBase(const std::string& value) { mSyncBase = value; }
  std::string JournalFilter() const { return mJournalFilter; }
  void JournalFilter(const std::string& value) { mJournalFilter = value; }
  std::string LogDir() const { return mLogDir; }
  void LogDir(const std::string& value) { mLogDir = value; }
  std::string SyncStateDir() const { return mSyncStateDir; }
  void SyncStateDir(const std::string& value) { mSyncStateDir = value; }

  void AppInfo(const std::string& product, const std::string& version, const std::string& info);
  std::string ProductName() const { return mProductName; }
  std::string VersionStr() const { return mVersionStr; }
  std::string InfoData() const { return mInfoData; }

  bool SkipDirCreation() const { return mSkipDirCreation; }
  void SkipDirCreation(bool value) { mSkipDirCreation = value; }
  bool SkipSvrCreationChecks() const { return mSkipSvrCreationChecks; }
  void SkipSvrCreationChecks(bool value) { mSkipSvrCreationChecks = value; }
  bool ForcePosixPaths() const { return mForcePosixPaths; }
  void ForcePosixPaths(bool value) { mForcePosixPaths = value; }
  int ForceCheckJournalCount() const { return mForceCheckJournalCount; }
  void ForceCheckJournalCount(int value) { mForceCheckJournalCount = value; }
  bool UseCachedConnection() const { return mUseCachedConnection; }
  void UseCachedConnection(bool value) { mUseCachedConnection = value; }

  // Null until the setter has been called; then the stored copy, valid as
  // long as this object.
  QOVANetworkSettings* NetworkSettings() { return mHasNetworkSettings ? &mNetworkSettings : nullptr; }
  const QOVANetworkSettings* NetworkSettings() const {
    return mHasNetworkSettings ? &mNetworkSettings : nullptr;
  }
  void NetworkSettings(const QOVANetworkSettings& settings);

 private:
  QOVARemotePollInf* mLongPoll;
  QOVASyncAPI* mSyncAPI;
  QOVARequestIdCallback mRequestIdCallback;
  void* mRequestIdData;
  std::string mSyncBase;
  std::string mJournalFilter;
  std::string mLogDir;
  std::string mSyncStateDir;
  std::string mProductName;
  std::string mVersionStr;
  std::string mInfoData;
  bool mHasNetworkSettings;
  bool mSkipDirCreation;
  bool mSkipSvrCreationChecks;
  bool mForcePosixPaths;
  int mForceCheckJournalCount;
  bool mUseCachedConnection;
  QOVANetworkSettings mNetworkSettings;
};

}  // namespace TavroQOVA
