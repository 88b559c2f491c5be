#pragma once
// An event for the application's notification callback: authorisation
// failures, a busy or unavailable server, long-poll errors and retries.
//
// Thread safety: a plain value with no lock; the user data pointer is the
// application's and is passed back untouched.

#include <string>

#include "qova/QOVAError.h"
#include "qova/QOVAExport.h"

namespace TavroQOVA {

enum QOVANotificationType {
  NOTIFY_AUTH_FAILURE = 100,
  NOTIFY_SERVER_BUSY = 101,
  NOTIFY_SERVER_UNAVAILABLE = 102,
  NOTIFY_LONGPOLL_ERROR = 103,
  NOTIFY_NETWORK_RETRY = 104,
};

class QOVA_EXPORT QOVANotification {
 public:
  // Type 0, error type 0, empty text, null user data, no retries.
  QOVANotification();
  // RetriesRemaining starts at 0.
  QOVANotification(QOVANotificationType type, const QOVAError& error, const std::string& text,
                   void* userData);
  QOVANotification(const QOVANotification& other);
  QOVANotification& operator=(const QOVANotification& other);
  ~QOVANotification();

  QOVANotificationType Type() const { return mType; }
  void Type(QOVANotificationType type) { mType = type; }

  QOVAError Error() const { return mError; }
  void Error(const QOVAError& error) { mError = error; }

  std::string NotificationStr() const { return mNotificationStr; }
  void NotificationStr(const std::string& text) { mNotificationStr = text; }

  void* UserData() const { return mUserData; }
  void UserData(void* data) { mUserData = data; }

  int RetriesRemaining() const { return mRetriesRemaining; }
  void RetriesRemaining(int count) { mRetriesRemaining = count; }

 private:
  QOVANotificationType mType;
  QOVAError mError;
  std::string mNotificationStr;
  void* mUserData;
  int mRetriesRemaining;
};

}  // namespace TavroQOVA
