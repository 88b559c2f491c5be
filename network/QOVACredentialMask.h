#pragma once
// Which headers and parameters carry credentials, and their masked form in the
// network layer's log records. Pure; callable from any thread.

#include <string>

#include "qova/JsonValue.h"
#include "qova/Properties.h"

namespace TavroQOVA {

class QOVACredentialMask {
 public:
  // The value logs show in place of a credential.
  static const char* const kMask;

  // Header names compare without regard to case, in requests and responses
  // alike: Authorization, X-User-Token, Cookie, Proxy-Authorization,
  // Set-Cookie.
  static bool SecretHeader(const std::string& name);
  // client_secret, password, refresh_token, access_token, code (any case). A
  // response to a request that carried one may hand out tokens, so callers
  // mask its body too.
  static bool SecretParameter(const std::string& name);
  static bool CarriesSecretParameter(const Properties& params);

  // A JSON object of `values`, secret ones replaced by kMask.
  static JsonValue MaskedHeaders(const Properties& values);
  static JsonValue MaskedParameters(const Properties& values);
};

}  // namespace TavroQOVA
