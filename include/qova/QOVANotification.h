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

  QOVANotificationType Type() const { return type_; }
  void Type(QOVANotificationType type) { type_ = type; }

  QOVAError Error() const { return error_; }
  void Error(const QOVAError& error) { error_ = error; }

  std::string NotificationStr() const { return notificationStr_; }
  void NotificationStr(const std::string& text) { notificationStr_ = text; }

  void* UserData() const { return userData_; }
  void UserData(void* data) { userData_ = data; }

  int RetriesRemaining() const { return retriesRemaining_; }
  void RetriesRemaining(int count) { retriesRemaining_ = count; }

 private:
  QOVANotificationType type_;
  QOVAError error_;
  std::string notificationStr_;
  void* userData_;
  int retriesRemaining_;
};

}  // namespace TavroQOVA
