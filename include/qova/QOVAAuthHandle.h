#pragma once
// The signed-in user's handle: the key of the sign-in session in the
// authentication registry, and the network settings of that user's requests.
//
// Thread safety: a plain value with no lock. Distinct objects may be used
// from distinct threads; a shared object needs outside locking once any
// thread modifies it.

#include <string>

#include "qova/QOVAExport.h"
#include "qova/QOVANetworkSettingsBase.h"

namespace TavroQOVA {

class QOVA_EXPORT QOVAAuthHandle {
 public:
  QOVAAuthHandle();
  QOVAAuthHandle(const QOVAAuthHandle& other);
  QOVAAuthHandle& operator=(const QOVAAuthHandle& other);
  virtual ~QOVAAuthHandle();

  std::string& AuthKey() { return authKey_; }
  std::string AuthKey() const { return authKey_; }
  void AuthKey(const std::string& key) { authKey_ = key; }

  QOVANetworkSettings& Settings() { return settings_; }
  const QOVANetworkSettings& Settings() const { return settings_; }
  void Settings(const QOVANetworkSettings& settings) { settings_ = settings; }

 private:
  std::string authKey_;
  QOVANetworkSettings settings_;
};

// Compare the session keys only.
QOVA_EXPORT bool operator==(const QOVAAuthHandle& lhs, const QOVAAuthHandle& rhs);
QOVA_EXPORT bool operator!=(const QOVAAuthHandle& lhs, const QOVAAuthHandle& rhs);

}  // namespace TavroQOVA
