/*
 * Implements the authentication adapter interfaces by passing each call to the function of the
 * same name on QOVAAuthentication, with its arguments unchanged and in the same order, and
 * returning that result untouched. Nothing is kept here; the session lives behind the
 * QOVAAuthHandle that every call takes by reference and that QOVAAuthentication may update.
 */
#include "qova/QOVAAuthAdapter.h"

namespace TavroQOVA {

QOVAAuthAdapter::~QOVAAuthAdapter() = default;
QOVAAuthAdapterImpl::~QOVAAuthAdapterImpl() = default;
QOVAAuthPrivAdapter::~QOVAAuthPrivAdapter() = default;
QOVAAuthPrivAdapterImpl::~QOVAAuthPrivAdapterImpl() = default;

// The handle is filled in by QOVAAuthentication; the context pointer is handed on without being
// read here.
QOVAError QOVAAuthAdapterImpl::CreateNewSession(const std::string& serviceURL,
                                                const QOVANetworkSettings& settings, void* context,
                                                QOVAAuthHandle& handle) {
  return QOVAAuthentication::CreateNewSession(serviceURL, settings, context, handle);
}

QOVAError QOVAAuthAdapterImpl::SetUserCredentials(QOVAAuthHandle& handle,
                                                  const std::string& userName,
                                                  const std::string& password,
                                                  std::string& unused) {
  // The fourth argument is passed by reference, so whatever QOVAAuthentication writes to it
  // reaches the caller.
  return QOVAAuthentication::SetUserCredentials(handle, userName, password, unused);
}

QOVAError QOVAAuthAdapterImpl::SetUserCredentialsExternal(QOVAAuthHandle& handle,
                                                          const std::string& code,
                                                          std::string& refreshToken) {
  return QOVAAuthentication::SetUserCredentialsExternal(handle, code, refreshToken);
}

QOVAError QOVAAuthAdapterImpl::SetUserToken(QOVAAuthHandle& handle, const std::string& accessToken,
                                            const std::string& userId) {
  return QOVAAuthentication::SetUserToken(handle, accessToken, userId);
}

QOVAError QOVAAuthAdapterImpl::VerifyAuthentication(QOVAAuthHandle& handle) {
  return QOVAAuthentication::VerifyAuthentication(handle);
}

QOVAError QOVAAuthAdapterImpl::FetchAccessToken(QOVAAuthHandle& handle, const std::string& clientId,
                                                const std::string& clientSecret,
                                                const std::string& code,
                                                const std::string& grantType,
                                                const std::string& scope, std::string& accessToken,
                                                bool useCached) {
  // useCached is passed on as given; whether a cached token is returned is decided by
  // QOVAAuthentication.
  return QOVAAuthentication::FetchAccessToken(handle, clientId, clientSecret, code, grantType,
                                              scope, accessToken, useCached);
}

QOVAUserConnectInfo QOVAAuthAdapterImpl::GetQOVAConnectionInfo(QOVAAuthHandle& handle) {
  return QOVAAuthentication::GetQOVAConnectionInfo(handle);
}

QOVAError QOVAAuthAdapterImpl::TerminateSession(QOVAAuthHandle& handle) {
  return QOVAAuthentication::TerminateSession(handle);
}

std::string QOVAAuthAdapterImpl::GetInfoString(QOVAAuthHandle& handle) {
  return QOVAAuthentication::GetInfoString(handle);
}

// The lock comes back as shared ownership, so the caller's copy keeps the mutex alive while it is
// held. Being recursive, it can be locked again by the thread that already holds it.
boost::shared_ptr<boost::recursive_mutex> QOVAAuthPrivAdapterImpl::GetSessionLock(
    QOVAAuthHandle& handle) {
  return QOVAAuthentication::GetSessionLock(handle);
}

}  // namespace TavroQOVA
