#pragma once
// Sign-in sessions with the identity service. CreateNewSession gives a
// QOVAAuthHandle a session; a sign-in fills in its tokens; the rest of the
// library reads them from here; TerminateSession ends it.
//
// Thread safety: every operation may be called from any thread. Sessions live
// in one process-wide registry whose mutex is held only while an entry is
// copied in or out, never during a request; each operation works on a copy,
// so of two concurrent operations on the same session the later one's result
// stands. Callers that need one operation at a time per user hold the
// session's lock (GetSessionLock).

#include <boost/shared_ptr.hpp>

#include <string>

#include "qova/QOVAAuthHandle.h"
#include "qova/QOVAError.h"
#include "qova/QOVAExport.h"
#include "qova/QOVANetworkSettingsBase.h"

namespace boost {
class recursive_mutex;
}  // namespace boost

namespace TavroQOVA {

// A copy of a session's sign-in state, as handed to callers.
struct QOVA_EXPORT QOVAUserConnectInfo {
  std::string ServiceURL;   // identity service base, no trailing separator
  std::string UserName;     // login name of a password sign-in
  std::string AccessToken;  // empty: not signed in
  std::string UserId;       // cut before its last "@"
  std::string RefreshToken;
  int ExpiresIn = 0;        // "expires_in" as received; not acted upon
  void* Context = nullptr;  // the application's pointer from CreateNewSession
};

class QOVA_EXPORT QOVAAuthentication {
 public:
  QOVAAuthentication& operator=(const QOVAAuthentication&) { return *this; }

  // Starts a session for `handle` under a new key (an earlier session of the
  // handle stays registered) and copies `settings` into it. The identity
  // service base is `serviceURL`, else the stored "QOVA.System.EP.OKA", else
  // the build's default; QOVA_ERR_NO_SERVICE_URL when all are empty.
  static QOVAError CreateNewSession(const std::string& serviceURL,
                                    const QOVANetworkSettings& settings, void* context,
                                    QOVAAuthHandle& handle);

  // Password sign-in at "<service>/oka/login/v1/token" with the build's or
  // the store's client registration. QOVA_ERR_NO_TOKEN when the answer holds
  // no access token; a failed request's message is kept for GetInfoString.
  // `unused` is left untouched. QOVA_ERR_UNKNOWN when no network object
  // could be made.
  static QOVAError SetUserCredentials(const QOVAAuthHandle& handle, const std::string& userName,
                                      const std::string& password, std::string& unused);

  // Sign-in by authorization code, or renewal by refresh token when
  // `refreshToken` is not empty (it then receives the new one), at
  // "<service>/oka/token/v1". QOVA_ERR_INVALID_PARAM when both are empty,
  // QOVA_ERR_NO_TOKEN when the answer lacks a token.
  static QOVAError SetUserCredentialsExternal(const QOVAAuthHandle& handle, const std::string& code,
                                              std::string& refreshToken);

  // A token for another client (the session's own tokens stay). With
  // `useCached`, the token fetched last for the same client id and secret is
  // returned without a request. QOVA_ERR_PARSE when the answer holds no
  // "access_token".
  static QOVAError FetchAccessToken(const QOVAAuthHandle& handle, const std::string& clientId,
                                    const std::string& clientSecret, const std::string& code,
                                    const std::string& grantType, const std::string& scope,
                                    std::string& accessToken, bool useCached);

  // Signs the session in with a token the application obtained itself; the
  // library will then not sign the user out at the service. No request is
  // made. QOVA_ERR_INVALID_PARAM for an empty token, QOVA_ERR_INVALID_HANDLE
  // without a session.
  static QOVAError SetUserToken(const QOVAAuthHandle& handle, const std::string& accessToken,
                                const std::string& userId);

  // QOVA_OK when the session holds an access token, else
  // QOVA_ERR_INVALID_PARAM. Expiry is not considered; no request is made.
  static QOVAError VerifyAuthentication(const QOVAAuthHandle& handle);

  // The session's state; empty fields when the handle has no session.
  static QOVAUserConnectInfo GetQOVAConnectionInfo(const QOVAAuthHandle& handle);

  // The message of the last failed identity-service request, once: reading
  // it empties it.
  static std::string GetInfoString(const QOVAAuthHandle& handle);

  // The per-user lock (recursive) shared by every copy of the session; empty
  // when the handle has no session. It lives as long as any holder.
  static boost::shared_ptr<boost::recursive_mutex> GetSessionLock(const QOVAAuthHandle& handle);

  // Ends the session. Tokens the library obtained are first revoked at
  // "<service>/oka/logout/v1"; the session goes also when that request fails
  // (its error is returned), but stays when no network object could be made
  // (QOVA_ERR_UNKNOWN). QOVA_ERR_INVALID_HANDLE without a session.
  static QOVAError TerminateSession(const QOVAAuthHandle& handle);
};

}  // namespace TavroQOVA
