#pragma once
// Where the service client gets the user's sign-in state. QOVAAuthAdapter
// hands out the connection information and access token; QOVAAuthPrivAdapter
// the per-user lock. The Impl classes forward to QOVAAuthentication; an
// application may pass adapters of its own to QOVASyncServerInf to supply
// tokens from elsewhere.
//
// Thread safety: the service client calls its adapters from every thread
// that uses it, concurrently; implementations must allow that. The Impl
// classes hold no data and inherit QOVAAuthentication's guarantees.

#include <boost/shared_ptr.hpp>

#include <string>

#include "qova/QOVAAuthHandle.h"
#include "qova/QOVAAuthentication.h"
#include "qova/QOVAError.h"
#include "qova/QOVAExport.h"
#include "qova/QOVANetworkSettingsBase.h"

namespace boost {
class recursive_mutex;
}  // namespace boost

namespace TavroQOVA {

class QOVA_EXPORT QOVAAuthAdapter {
 public:
  virtual ~QOVAAuthAdapter();
  virtual QOVAError CreateNewSession(const std::string& serviceURL,
                                     const QOVANetworkSettings& settings, void* context,
                                     QOVAAuthHandle& handle) = 0;
  virtual QOVAError SetUserCredentials(QOVAAuthHandle& handle, const std::string& userName,
                                       const std::string& password, std::string& unused) = 0;
  virtual QOVAError SetUserCredentialsExternal(QOVAAuthHandle& handle, const std::string& code,
                                               std::string& refreshToken) = 0;
  virtual QOVAError SetUserToken(QOVAAuthHandle& handle, const std::string& accessToken,
                                 const std::string& userId) = 0;
  virtual QOVAError VerifyAuthentication(QOVAAuthHandle& handle) = 0;
  virtual QOVAError FetchAccessToken(QOVAAuthHandle& handle, const std::string& clientId,
                                     const std::string& clientSecret, const std::string& code,
                                     const std::string& grantType, const std::string& scope,
                                     std::string& accessToken, bool useCached) = 0;
  virtual QOVAUserConnectInfo GetQOVAConnectionInfo(QOVAAuthHandle& handle) = 0;
  virtual QOVAError TerminateSession(QOVAAuthHandle& handle) = 0;
  virtual std::string GetInfoString(QOVAAuthHandle& handle) = 0;
};

class QOVA_EXPORT QOVAAuthAdapterImpl : public QOVAAuthAdapter {
 public:
  ~QOVAAuthAdapterImpl() override;
  QOVAError CreateNewSession(const std::string& serviceURL, const QOVANetworkSettings& settings,
                             void* context, QOVAAuthHandle& handle) override;
  QOVAError SetUserCredentials(QOVAAuthHandle& handle, const std::string& userName,
                               const std::string& password, std::string& unused) override;
  QOVAError SetUserCredentialsExternal(QOVAAuthHandle& handle, const std::string& code,
                                       std::string& refreshToken) override;
  QOVAError SetUserToken(QOVAAuthHandle& handle, const std::string& accessToken,
                         const std::string& userId) override;
  QOVAError VerifyAuthentication(QOVAAuthHandle& handle) override;
  QOVAError FetchAccessToken(QOVAAuthHandle& handle, const std::string& clientId,
                             const std::string& clientSecret, const std::string& code,
                             const std::string& grantType, const std::string& scope,
                             std::string& accessToken, bool useCached) override;
  QOVAUserConnectInfo GetQOVAConnectionInfo(QOVAAuthHandle& handle) override;
  QOVAError TerminateSession(QOVAAuthHandle& handle) override;
  std::string GetInfoString(QOVAAuthHandle& handle) override;
};

class QOVA_EXPORT QOVAAuthPrivAdapter {
 public:
  virtual ~QOVAAuthPrivAdapter();
  // The user's lock (recursive), shared with every other holder; empty when
  // the handle's user is not signed in.
  virtual boost::shared_ptr<boost::recursive_mutex> GetSessionLock(QOVAAuthHandle& handle) = 0;
};

class QOVA_EXPORT QOVAAuthPrivAdapterImpl : public QOVAAuthPrivAdapter {
 public:
  ~QOVAAuthPrivAdapterImpl() override;
  boost::shared_ptr<boost::recursive_mutex> GetSessionLock(QOVAAuthHandle& handle) override;
};

}  // namespace TavroQOVA
