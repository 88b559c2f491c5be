/*
 * Gives the out-of-line constructors, assignments and destructors of the engine's value types.
 * Default constructors set flags to false, counts and times to zero, and pointers to null. Copies
 * and moves are defaulted, so they work member by member.
 */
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

// Only the AuthKey values are compared, so two handles with the same key are equal whatever else
// they hold.
bool operator==(const QOVAAuthHandle& lhs, const QOVAAuthHandle& rhs) {
  return lhs.AuthKey() == rhs.AuthKey();
}
bool operator!=(const QOVAAuthHandle& lhs, const QOVAAuthHandle& rhs) { return !(lhs == rhs); }

// A default overrides object has no long-poll hook, no sync API and no request-id callback, skips
// no creation checks, and forces nothing.
QOVAEngOverrides::QOVAEngOverrides()
    : longPoll_(nullptr),
      syncAPI_(nullptr),
      requestIdCallback_(nullptr),
      requestIdData_(nullptr),
      hasNetworkSettings_(false),
      skipDirCreation_(false),
      skipSvrCreationChecks_(false),
      forcePosixPaths_(false),
      forceCheckJournalCount_(0),
      useCachedConnection_(false) {}

QOVAEngOverrides::QOVAEngOverrides(const QOVAEngOverrides& other) = default;
QOVAEngOverrides& QOVAEngOverrides::operator=(const QOVAEngOverrides& other) = default;
QOVAEngOverrides::~QOVAEngOverrides() = default;

// All three strings are replaced together, so an empty argument clears the value stored before it.
void QOVAEngOverrides::AppInfo(const std::string& product, const std::string& version,
                               const std::string& info) {
  productName_ = product;
  versionStr_ = version;
  infoData_ = info;
}

// The flag is set only here, so a default-constructed object reports no network settings until
// this is called. This tells an empty settings object apart from none at all.
void QOVAEngOverrides::NetworkSettings(const QOVANetworkSettings& settings) {
  networkSettings_ = settings;
  hasNetworkSettings_ = true;
}

// A new object counts as an asset with no MD5, no size, no change and zero times until it is
// filled in.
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
// Because the moves are noexcept, std::vector moves elements rather than copying them when it
// grows.
QOVAFileObj::QOVAFileObj(QOVAFileObj&& other) noexcept = default;
QOVAFileObj& QOVAFileObj::operator=(QOVAFileObj&& other) noexcept = default;
QOVAFileObj::~QOVAFileObj() = default;

QOVAFileObjList::QOVAFileObjList()
    : FullListing(false), NotUserJournal(false), QuotaAvailable(0), QuotaTotal(0) {}

QOVAFileObjList::QOVAFileObjList(const QOVAFileObjList& other) = default;
QOVAFileObjList& QOVAFileObjList::operator=(const QOVAFileObjList& other) = default;
QOVAFileObjList::QOVAFileObjList(QOVAFileObjList&& other) noexcept = default;
QOVAFileObjList& QOVAFileObjList::operator=(QOVAFileObjList&& other) noexcept = default;
QOVAFileObjList::~QOVAFileObjList() = default;

// The type is the enumeration's zero value, whichever enumerator that is.
QOVANotification::QOVANotification()
    : type_(static_cast<QOVANotificationType>(0)), userData_(nullptr), retriesRemaining_(0) {}

QOVANotification::QOVANotification(QOVANotificationType type, const QOVAError& error,
                                   const std::string& text, void* userData)
    : type_(type),
      error_(error),
      notificationStr_(text),
      userData_(userData),
      retriesRemaining_(0) {}

QOVANotification::QOVANotification(const QOVANotification& other) = default;
QOVANotification& QOVANotification::operator=(const QOVANotification& other) = default;
QOVANotification::~QOVANotification() = default;

QOVAItemChange::QOVAItemChange() : changeType_(ITEM_NONE) {}

// Members are set in declaration order (item, type, time), not in parameter order.
QOVAItemChange::QOVAItemChange(const QOVAWString& item, const std::string& time, CHANGETYPE type)
    : item_(item), changeType_(type), time_(time) {}

QOVAItemChange::QOVAItemChange(const QOVAItemChange& other) = default;
QOVAItemChange& QOVAItemChange::operator=(const QOVAItemChange& other) = default;
QOVAItemChange::~QOVAItemChange() = default;

}  // namespace TavroQOVA
