#include "qova/QOVAAuthentication.h"

#include <boost/make_shared.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <exception>

#include "auth/QOVAClientSettings.h"
#include "auth/QOVAConnectionInfo.h"
#include "auth/QOVASessionRegistry.h"
#include "mondrix/Guid.h"
#include "mondrix/Unicode.h"

namespace TavroQOVA {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

QOVAError QOVAAuthentication::CreateNewSession(const std::string& serviceURL,
                                               const QOVANetworkSettings& settings, void* context,
                                               QOVAAuthHandle& handle) {
  try {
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
    info.SessionLock = boost::make_shared<boost::recursive_mutex>();

    handle.AuthKey(mondrix::utility::UTF16toUTF8String(
        mondrix::utility::Guid::CreateUnique().AsString()));
    QOVASessionRegistry::Instance().Store(handle.AuthKey(), QOVAAuthInfo(handle, info));
    return QOVA_OK;
  } catch (...) {
    return QOVA_ERR_EXCEPTION;
  }
}

QOVAError QOVAAuthentication::SetUserToken(const QOVAAuthHandle& handle,
                                           const std::string& accessToken,
                                           const std::string& userId) {
  try {
    if (accessToken.empty()) return QOVA_ERR_INVALID_PARAM;
    QOVAAuthInfo info;
    if (!QOVASessionRegistry::Instance().Lookup(handle.AuthKey(), info)) {
      return QOVA_ERR_INVALID_HANDLE;
    }
    info.ConnectionInfo.AccessToken = accessToken;
    // The application's own id is kept as given: only token responses follow
    // the "cut at the last @" rule.
    info.ConnectionInfo.UserId = userId;
    info.ConnectionInfo.OwnsSignIn = false;
    QOVASessionRegistry::Instance().Store(handle.AuthKey(), info);
    return QOVA_OK;
  } catch (...) {
    return QOVA_ERR_EXCEPTION;
  }
}

QOVAError QOVAAuthentication::VerifyAuthentication(const QOVAAuthHandle& handle) {
  try {
    return GetQOVAConnectionInfo(handle).AccessToken.empty() ? QOVA_ERR_INVALID_PARAM : QOVA_OK;
  } catch (...) {
    return QOVA_ERR_EXCEPTION;
  }
}

QOVAUserConnectInfo QOVAAuthentication::GetQOVAConnectionInfo(const QOVAAuthHandle& handle) {
  try {
    QOVAAuthInfo info;
    if (QOVASessionRegistry::Instance().Lookup(handle.AuthKey(), info)) return info.ConnectionInfo;
  } catch (...) {
    // Only allocation can fail here; the caller then sees "not signed in".
  }
  return QOVAUserConnectInfo();
}

std::string QOVAAuthentication::GetInfoString(const QOVAAuthHandle& handle) {
  try {
    QOVAAuthInfo info;
    if (!QOVASessionRegistry::Instance().Lookup(handle.AuthKey(), info)) return std::string();
    std::string message;
    message.swap(info.ConnectionInfo.InfoString);
    QOVASessionRegistry::Instance().Store(handle.AuthKey(), info);
    return message;
  } catch (...) {
    return std::string();
  }
}

boost::shared_ptr<boost::recursive_mutex> QOVAAuthentication::GetSessionLock(
    const QOVAAuthHandle& handle) {
  try {
    QOVAAuthInfo info;
    if (QOVASessionRegistry::Instance().Lookup(handle.AuthKey(), info)) {
      return info.ConnectionInfo.SessionLock;
    }
  } catch (...) {
    // Only allocation can fail here; an empty lock reads as "no session".
  }
  return boost::shared_ptr<boost::recursive_mutex>();
}

QOVAError QOVAAuthentication::TerminateSession(const QOVAAuthHandle& handle) {
  try {
    QOVAAuthInfo info;
    if (!QOVASessionRegistry::Instance().Lookup(handle.AuthKey(), info)) {
      return QOVA_ERR_INVALID_HANDLE;
    }
    if (info.ConnectionInfo.OwnsSignIn) {
      // Tokens the library obtained must be revoked with a sign-out request
      // before the session may go. That request comes with the HTTP layer;
      // until then no network object can be made, and a session that could
      // not be signed out is kept, so the caller may try again.
      return QOVA_ERR_UNKNOWN;
    }
    QOVASessionRegistry::Instance().Remove(handle.AuthKey());
    return QOVA_OK;
  } catch (...) {
    return QOVA_ERR_EXCEPTION;
  }
}

}  // namespace TavroQOVA
