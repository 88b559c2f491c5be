#include "auth/QOVAClientSettings.h"

#include "support/QOVAPropStore.h"

// The build passes these in; the fallbacks keep a stray compile (an IDE's
// indexer, a tool) working and mean "no default".
#ifndef QOVA_DEFAULT_IDENTITY_URL
#define QOVA_DEFAULT_IDENTITY_URL ""
#endif
#ifndef QOVA_CLIENT_ID
#define QOVA_CLIENT_ID ""
#endif
#ifndef QOVA_CLIENT_SECRET
#define QOVA_CLIENT_SECRET ""
#endif

namespace TavroQOVA {
namespace {

// An empty stored value counts as unset: clearing a key in the file must
// bring the default back rather than leave the library with nothing.
std::string StoredOr(const char* key, const char* fallback) {
  std::string value;
  {
    QOVAPropStoreAccess access(QOVAPropStore::Instance());
    QOVAPropStore::Instance().Get(key, value);
  }
  return value.empty() ? std::string(fallback) : value;
}

}  // namespace

std::string IdentityServiceURL() {
  return StoredOr("QOVA.System.EP.OKA", QOVA_DEFAULT_IDENTITY_URL);
}

std::string ClientRegistrationId() { return StoredOr("QOVA.System.OKA.ClientId", QOVA_CLIENT_ID); }

std::string ClientRegistrationSecret() {
  return StoredOr("QOVA.System.OKA.ClientSecret", QOVA_CLIENT_SECRET);
}

std::string DefaultIdentityServiceURL() { return QOVA_DEFAULT_IDENTITY_URL; }

}  // namespace TavroQOVA
