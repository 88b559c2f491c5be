#pragma once
// What the session registry holds for one sign-in session.
//
// Thread safety: plain values with no lock. The registry copies them in and
// out under its mutex; a copy belongs to the thread that made it.

#include <boost/shared_ptr.hpp>

#include <string>

#include "qova/QOVAAuthHandle.h"
#include "qova/QOVAAuthentication.h"

namespace TavroQOVA {

class JsonHandler;

class _QOVAConnectionInfo : public QOVAUserConnectInfo {
 public:
  // True while the tokens are the library's own, so ending the session must
  // sign out at the service. Starts true; SetUserToken clears it for good.
  bool OwnsSignIn = true;
  // Message of the last failed identity-service request; GetInfoString
  // reads and empties it.
  std::string InfoString;
  // Registration used by the last successful token request.
  std::string ClientId;
  std::string ClientSecret;
  // The token last obtained for a named client.
  std::string FetchedToken;
  // The per-user lock: shared by every copy, created by CreateNewSession.
  boost::shared_ptr<boost::recursive_mutex> SessionLock;

  // Takes "expires_in", "access_token", "refresh_token" and "userId" from a
  // token response, in that order, each only when present. A member of the
  // wrong type or an "expires_in" text that is not a number stops the update
  // there, keeping what was taken before it; an invalid document changes
  // nothing. Never throws.
  void UpdateUserFromJson(const JsonHandler& json);
};

class QOVAAuthInfo {
 public:
  QOVAAuthInfo() = default;
  QOVAAuthInfo(const QOVAAuthHandle& handle, const _QOVAConnectionInfo& info)
      : AuthHandle(handle), ConnectionInfo(info) {}
  QOVAAuthInfo(const QOVAAuthInfo&) = default;
  QOVAAuthInfo& operator=(const QOVAAuthInfo&) = default;
  virtual ~QOVAAuthInfo();

  QOVAAuthHandle AuthHandle;  // key and network settings of the session
  _QOVAConnectionInfo ConnectionInfo;
};

}  // namespace TavroQOVA
