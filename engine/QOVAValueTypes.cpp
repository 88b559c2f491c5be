#include "qova/QOVAAuthHandle.h"
#include "qova/QOVAEngOverrides.h"
#include "qova/QOVAFileObj.h"
#include "qova/QOVAItemChange.h"
#include "qova/QOVANotification.h"

namespace TavroQOVA {

QOVAAuthHandle::QOVAAuthHandle() = default;
QOVAAuthHandle::QOVAAuthHandle(const QOVAAuthHandle& other) = default;
QOVAAuthHandle& QOVAAuthHandle::operator=(const QOVAAuthHandle& other) = default;
QOVAAuthHandle::~QOVAAuthHandle() = default;

bool operator==(const QOVAAuthHandle& lhs, const QOVAAuthHandle& rhs) {
  return lhs.AuthKey() == rhs.AuthKey();
}
bool operator!=(const QOVAAuthHandle& lhs, const QOVAAuthHandle& rhs) { return !(lhs == rhs); }

QOVAEngOverrides::QOVAEngOverrides()
    : mLongPoll(nullptr),
      mSyncAPI(nullptr),
      mRequestIdCallback(nullptr),
      mRequestIdData(nullptr),
      mHasNetworkSettings(false),
      mSkipDirCreation(false),
      mSkipSvrCreationChecks(false),
      mForcePosixPaths(false),
      mForceCheckJournalCount(0),
      mUseCachedConnection(false) {}

QOVAEngOverrides::QOVAEngOverrides(const QOVAEngOverrides& other) = default;
QOVAEngOverrides& QOVAEngOverrides::operator=(const QOVAEngOverrides& other) = default;
QOVAEngOverrides::~QOVAEngOverrides() = default;

void QOVAEngOverrides::AppInfo(const std::string& product, const std::string& version,
                               const std::string& info) {
  mProductName = product;
  mVersionStr = version;
  mInfoData = info;
}

void QOVAEngOverrides::NetworkSettings(const QOVANetworkSettings& settings) {
  mNetworkSettings = settings;
  mHasNetworkSettings = true;
}

QOVAFileObj::QOVAFileObj()
    : Type(FILEOBJ_ASSET),
      NotUserJournal(false),
      Size(0),
      MD5Present(0),
      ChangeType(CHANGE_NONE),
      CreatedTime(0),
      ModifiedTime(0),
      ChangeTimeValue(0) {}

QOVAFileObj::QOVAFileObj(const QOVAFileObj& other) = default;
QOVAFileObj& QOVAFileObj::operator=(const QOVAFileObj& other) = default;
QOVAFileObj::~QOVAFileObj() = default;

QOVAFileObjList::QOVAFileObjList()
    : FullListing(false), NotUserJournal(false), QuotaAvailable(0), QuotaTotal(0) {}

QOVAFileObjList::QOVAFileObjList(const QOVAFileObjList& other) = default;
QOVAFileObjList& QOVAFileObjList::operator=(const QOVAFileObjList& other) = default;
QOVAFileObjList::~QOVAFileObjList() = default;

QOVANotification::QOVANotification()
    : mType(static_cast<QOVANotificationType>(0)), mUserData(nullptr), mRetriesRemaining(0) {}

QOVANotification::QOVANotification(QOVANotificationType type, const QOVAError& error,
                                   const std::string& text, void* userData)
    : mType(type), mError(error), mNotificationStr(text), mUserData(userData),
      mRetriesRemaining(0) {}

QOVANotification::QOVANotification(const QOVANotification& other) = default;
QOVANotification& QOVANotification::operator=(const QOVANotification& other) = default;
QOVANotification::~QOVANotification() = default;

QOVAItemChange::QOVAItemChange() : mChangeType(ITEM_NONE) {}

QOVAItemChange::QOVAItemChange(const QOVAWString& item, const std::string& time, CHANGETYPE type)
    : mItem(item), mChangeType(type), mTime(time) {}

QOVAItemChange::QOVAItemChange(const QOVAItemChange& other) = default;
QOVAItemChange& QOVAItemChange::operator=(const QOVAItemChange& other) = default;
QOVAItemChange::~QOVAItemChange() = default;

}  // namespace TavroQOVA
