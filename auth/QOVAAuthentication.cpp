/*
 * Implements the sign-in session calls on top of the process-wide session registry: each call
 * looks up the entry for the handle's key, works on a copy and stores the copy back. Requests to
 * the identity service go through Send, each on a network object built from the session's stored
 * settings. CreateNewSession must run first, since it makes the key and the entry; after
 * TerminateSession removes the entry, lookups with that key fail with QOVA_ERR_INVALID_HANDLE. A
 * failed request leaves its message in InfoString, which GetInfoString hands out once.
 */
#include "qova/QOVAAuthentication.h"

#include <boost/make_shared.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <exception>

#include "auth/QOVAClientSettings.h"
#include "auth/QOVAConnectionInfo.h"
#include "auth/QOVASessionRegistry.h"
#include "logging/QOVAEntryGuard.h"
#include "mondrix/Guid.h"
#include "mondrix/Unicode.h"
#include "qova/JsonHandler.h"
#include "qova/Properties.h"
#include "qova/QOVANetwork.h"
#include "qova/QOVANetworkSettings.h"

namespace TavroQOVA {
namespace {

// Only CreateNewSession uses this, to trim a single trailing slash or backslash from the service
// URL.
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Every token request sends this scope, except a FetchAccessToken call that names its own.
const char kDefaultScope[] = "openid,TavroID,quillon_cloud,dromel";

// One identity-service request on a network object of its own, made with the
// session's settings. False when no network object could be made.
bool Send(const QOVAAuthInfo& info, bool post, const std::string& path, const Properties& params,
          QOVANetworkResponse& response) {
  // The settings come from the handle held in the registry entry, not from the caller's handle.
  QOVANetworkSettings settings(info.AuthHandle.Settings());
  std::shared_ptr<QOVANetwork> network = QOVANetwork::createInstance(&settings);
  if (!network) return false;
  // ServiceURL never ends in a separator (CreateNewSession trims one), so a base "host/" is stored
  // as "host" and joins the path as "host/oka/token/v1".
  const std::string url = info.ConnectionInfo.ServiceURL + path;
  if (post) {
    Properties headers;
    headers.set("Content-type", "application/x-www-form-urlencoded");
    // Only POST carries the form-encoding header; the GET below sends its parameters with no
    // headers.
    response = network->Post(url, params, headers);
  } else {
    response = network->Get(url, params, Properties());
  }
  return true;
}

}  // namespace

// Password sign-in. The last parameter is never written.
QOVAError QOVAAuthentication::SetUserCredentials(const QOVAAuthHandle& handle,
                                                 const std::string& userName,
                                                 const std::string& password,
                                                 std::string& /*unused*/) {
  return Guarded("TavroQOVA::QOVAAuthentication::SetUserCredentials", [&]() -> QOVAError {
    QOVAAuthInfo info;
    if (!QOVASessionRegistry::Instance().Lookup(handle.AuthKey(), info)) {
      return QOVA_ERR_INVALID_HANDLE;
    }
    // These changes reach the registry only on the error path or on success; if Send fails,
    // nothing is stored.
    info.ConnectionInfo.UserName = userName;
    info.ConnectionInfo.ClientId = ClientRegistrationId();
    Properties params;
    params.set("username", userName);
    params.set("password", password);
    params.set("scope", kDefaultScope);
    params.set("client_id", info.ConnectionInfo.ClientId);
    QOVANetworkResponse response;
    if (!Send(info, true, "/oka/login/v1/token", params, response)) return QOVA_ERR_UNKNOWN;
    if (response.IsError()) {
      info.ConnectionInfo.InfoString = response.Error();
      // The error is built from the response, and the entry with the new InfoString, UserName and
      // ClientId is stored before returning it.
      QOVAError failed(response);
      QOVASessionRegistry::Instance().Store(handle.AuthKey(), info);
      return failed;
    }
    // The access token of an earlier sign-in must not pass for the answer's.
    info.ConnectionInfo.AccessToken.clear();
    info.ConnectionInfo.UpdateUserFromJson(JsonHandler(response.Response()));
    // Returning without Store leaves the registry entry as it was, so an earlier sign-in's token
    // is still in force there.
    if (info.ConnectionInfo.AccessToken.empty()) return QOVA_ERR_NO_TOKEN;
    QOVASessionRegistry::Instance().Store(handle.AuthKey(), info);
    return QOVA_OK;
  });
}

// `refreshToken` is in and out: when it is not empty it wins over `code`, and when both are empty
// the call fails before any request.
QOVAError QOVAAuthentication::SetUserCredentialsExternal(const QOVAAuthHandle& handle,
                                                         const std::string& code,
                                                         std::string& refreshToken) {
  return Guarded("TavroQOVA::QOVAAuthentication::SetUserCredentialsExternal", [&]() -> QOVAError {
    QOVAAuthInfo info;
    if (!QOVASessionRegistry::Instance().Lookup(handle.AuthKey(), info)) {
      return QOVA_ERR_INVALID_HANDLE;
    }
    Properties params;
    if (!refreshToken.empty()) {
      params.set("refresh_token", refreshToken);
      params.set("grant_type", "refresh_token");
    } else if (code.empty()) {
      return QOVA_ERR_INVALID_PARAM;
    } else {
      params.set("code", code);
      params.set("grant_type", "authorization_code");
    }
    const std::string clientId = ClientRegistrationId();
    const std::string clientSecret = ClientRegistrationSecret();
    params.set("client_id", clientId);
    params.set("client_secret", clientSecret);
    params.set("scope", kDefaultScope);
    QOVANetworkResponse response;
    // Any existing refresh token is not cleared before the merge, so a service answer without one
    // keeps the earlier one and still passes the check below.
    if (!Send(info, true, "/oka/token/v1", params, response)) return QOVA_ERR_UNKNOWN;
    if (response.IsError()) {
      info.ConnectionInfo.InfoString = response.Error();
      QOVAError failed(response);
      QOVASessionRegistry::Instance().Store(handle.AuthKey(), info);
      return failed;
    }
    // The access token of an earlier sign-in must not pass for the answer's.
    // The refresh token may stay: a service need not issue a new one.
    _QOVAConnectionInfo updated = info.ConnectionInfo;
    updated.AccessToken.clear();
    updated.UpdateUserFromJson(JsonHandler(response.Response()));
    // Both tokens are required; on this path nothing is stored, so the entry keeps its previous
    // tokens.
    if (updated.AccessToken.empty() || updated.RefreshToken.empty()) return QOVA_ERR_NO_TOKEN;
    info.ConnectionInfo = updated;
    info.ConnectionInfo.ClientId = clientId;
    info.ConnectionInfo.ClientSecret = clientSecret;
    // The caller gets the refresh token now stored, which may be the one it passed in.
    refreshToken = info.ConnectionInfo.RefreshToken;
    QOVASessionRegistry::Instance().Store(handle.AuthKey(), info);
    return QOVA_OK;
  });
}

// Token for a named client, kept in FetchedToken apart from the user's AccessToken. With
// useCached, a stored token is reused only if both clientId and clientSecret equal the
// registration last stored, which SetUserCredentialsExternal also sets.
QOVAError QOVAAuthentication::FetchAccessToken(
    const QOVAAuthHandle& handle, const std::string& clientId, const std::string& clientSecret,
    const std::string& code, const std::string& grantType, const std::string& scope,
    std::string& accessToken, bool useCached) {
  return Guarded("TavroQOVA::QOVAAuthentication::FetchAccessToken", [&]() -> QOVAError {
    QOVAAuthInfo info;
    if (!QOVASessionRegistry::Instance().Lookup(handle.AuthKey(), info)) {
      return QOVA_ERR_INVALID_HANDLE;
    }
    const _QOVAConnectionInfo& current = info.ConnectionInfo;
    if (useCached && !current.FetchedToken.empty() && clientId == current.ClientId &&
        clientSecret == current.ClientSecret) {
      accessToken = current.FetchedToken;
      return QOVA_OK;
    }
    Properties params;
    // Empty arguments are left out of the request; grant_type and scope fall back to defaults
    // instead.
    if (!clientId.empty()) params.set("client_id", clientId);
    if (!clientSecret.empty()) params.set("client_secret", clientSecret);
    if (!code.empty()) params.set("code", code);
    params.set("grant_type", grantType.empty() ? std::string("authorization_code") : grantType);
    params.set("scope", scope.empty() ? std::string(kDefaultScope) : scope);
    QOVANetworkResponse response;
    if (!Send(info, true, "/oka/token/v1", params, response)) return QOVA_ERR_UNKNOWN;
    // Unlike the other token calls, this one stores the entry on every path after Send succeeds,
    // so an error message or a parse failure is recorded too.
    QOVAError result(QOVA_OK);
    if (response.IsError()) {
      info.ConnectionInfo.InfoString = response.Error();
      result = response;
    } else {
      const JsonHandler json(response.Response());
      std::string token;
      bool found = false;
      try {
        // A missing or non-string "access_token", an invalid document or a thrown parse error all
        // end as QOVA_ERR_PARSE.
        found = json.isValid() && json.GetStringIfAvail("access_token", token);
      } catch (const std::exception&) {
        found = false;
      }
      if (found) {
        accessToken = token;
        info.ConnectionInfo.FetchedToken = token;
        // The registration is recorded as passed, even when empty, because the cache check
        // compares against it.
        info.ConnectionInfo.ClientId = clientId;
        info.ConnectionInfo.ClientSecret = clientSecret;
      } else {
        result = QOVA_ERR_PARSE;
      }
    }
    QOVASessionRegistry::Instance().Store(handle.AuthKey(), info);
    return result;
  });
}

QOVAError QOVAAuthentication::CreateNewSession(const std::string& serviceURL,
                                               const QOVANetworkSettings& settings, void* context,
                                               QOVAAuthHandle& handle) {
  return Guarded("TavroQOVA::QOVAAuthentication::CreateNewSession", [&]() -> QOVAError {
    // Clearing the key first means a failed call leaves a handle whose lookups fail.
    handle.AuthKey().clear();
    handle.Settings(settings);

    _QOVAConnectionInfo info;
    info.Context = context;
    // The store is read only when the caller names no service, so a caller
    // that always passes one never pays for a store access block.
    std::string url = serviceURL.empty() ? IdentityServiceURL() : serviceURL;
    if (url.empty()) return QOVA_ERR_NO_SERVICE_URL;
    // Endpoint paths begin with "/"; one trailing separator here would double it.
    if (IsSeparator(url.back())) url.pop_back();
    info.ServiceURL = url;
    // Every copy of the entry shares this one mutex through the shared pointer, so GetSessionLock
    // hands all callers the same lock.
    info.SessionLock = boost::make_shared<boost::recursive_mutex>();

    // A new unique GUID, converted from UTF-16, becomes the registry key.
    handle.AuthKey(
        mondrix::utility::UTF16toUTF8String(mondrix::utility::Guid::CreateUnique().AsString()));
    // The entry keeps a copy of the handle, and Send later reads its network settings from that
    // copy.
    QOVASessionRegistry::Instance().Store(handle.AuthKey(), QOVAAuthInfo(handle, info));
    return QOVA_OK;
  });
}

QOVAError QOVAAuthentication::SetUserToken(const QOVAAuthHandle& handle,
                                           const std::string& accessToken,
                                           const std::string& userId) {
  return Guarded("TavroQOVA::QOVAAuthentication::SetUserToken", [&]() -> QOVAError {
    // An empty token is rejected before the handle is even looked up.
    if (accessToken.empty()) return QOVA_ERR_INVALID_PARAM;
    QOVAAuthInfo info;
    if (!QOVASessionRegistry::Instance().Lookup(handle.AuthKey(), info)) {
      return QOVA_ERR_INVALID_HANDLE;
    }
    info.ConnectionInfo.AccessToken = accessToken;
    // The application's own id is kept as given: only token responses follow
    // the "cut at the last @" rule.
    info.ConnectionInfo.UserId = userId;
    // A token that the application supplies is not revoked by TerminateSession. The refresh token
    // and expiry are left as they were.
    info.ConnectionInfo.OwnsSignIn = false;
    QOVASessionRegistry::Instance().Store(handle.AuthKey(), info);
    return QOVA_OK;
  });
}

QOVAError QOVAAuthentication::VerifyAuthentication(const QOVAAuthHandle& handle) {
  return Guarded("TavroQOVA::QOVAAuthentication::VerifyAuthentication", [&]() -> QOVAError {
    // Only checks that an access token is present, not its expiry; an unknown handle yields empty
    // info and so QOVA_ERR_INVALID_PARAM.
    return GetQOVAConnectionInfo(handle).AccessToken.empty() ? QOVA_ERR_INVALID_PARAM : QOVA_OK;
  });
}

QOVAUserConnectInfo QOVAAuthentication::GetQOVAConnectionInfo(const QOVAAuthHandle& handle) {
  // On failure the caller sees "not signed in".
  return GuardedOr("TavroQOVA::QOVAAuthentication::GetQOVAConnectionInfo", QOVAUserConnectInfo(),
                   [&]() -> QOVAUserConnectInfo {
                     QOVAAuthInfo info;
                     if (QOVASessionRegistry::Instance().Lookup(handle.AuthKey(), info))
                       return info.ConnectionInfo;
                     return QOVAUserConnectInfo();
                   });
}

std::string QOVAAuthentication::GetInfoString(const QOVAAuthHandle& handle) {
  return GuardedOr("TavroQOVA::QOVAAuthentication::GetInfoString", std::string(), [&] {
    QOVAAuthInfo info;
    if (!QOVASessionRegistry::Instance().Lookup(handle.AuthKey(), info)) return std::string();
    std::string message;
    // The swap empties the stored message, so a second call returns "" until another request
    // fails. Storing the whole entry back can overwrite a concurrent change to the same session.
    message.swap(info.ConnectionInfo.InfoString);
    QOVASessionRegistry::Instance().Store(handle.AuthKey(), info);
    return message;
  });
}

boost::shared_ptr<boost::recursive_mutex> QOVAAuthentication::GetSessionLock(
    const QOVAAuthHandle& handle) {
  typedef boost::shared_ptr<boost::recursive_mutex> Lock;
  // On failure an empty lock reads as "no session".
  return GuardedOr("TavroQOVA::QOVAAuthentication::GetSessionLock", Lock(), [&] {
    QOVAAuthInfo info;
    if (QOVASessionRegistry::Instance().Lookup(handle.AuthKey(), info))
      return info.ConnectionInfo.SessionLock;
    return Lock();
  });
}

QOVAError QOVAAuthentication::TerminateSession(const QOVAAuthHandle& handle) {
  return Guarded("TavroQOVA::QOVAAuthentication::TerminateSession", [&]() -> QOVAError {
    QOVAAuthInfo info;
    if (!QOVASessionRegistry::Instance().Lookup(handle.AuthKey(), info)) {
      return QOVA_ERR_INVALID_HANDLE;
    }
    QOVAError result(QOVA_OK);
    // The library's own tokens are revoked at the service; a session that
    // never got one has nothing to revoke.
    if (info.ConnectionInfo.OwnsSignIn && !info.ConnectionInfo.AccessToken.empty()) {
      Properties params;
      params.set("client_id", ClientRegistrationId());
      params.set("access_token", info.ConnectionInfo.AccessToken);
      params.set("client_secret", ClientRegistrationSecret());
      QOVANetworkResponse response;
      // If no network object can be made, the call returns before Remove and the session stays
      // registered.
      if (!Send(info, false, "/oka/logout/v1", params, response)) return QOVA_ERR_UNKNOWN;
      // A logout error from the service is returned, but the session is still removed below.
      result = response;
    }
    QOVASessionRegistry::Instance().Remove(handle.AuthKey());
    return result;
  });
}

}  // namespace TavroQOVA
