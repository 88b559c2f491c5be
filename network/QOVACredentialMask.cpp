/*
 * Decides whether a header or parameter carries a credential by matching its name, without regard
 * to case, against two fixed lists. It then builds JSON objects of headers or parameters in which
 * each matching value is replaced by kMask.
 */
#include "network/QOVACredentialMask.h"

#include <boost/algorithm/string/predicate.hpp>
#include <map>

namespace TavroQOVA {
namespace {

const char* const kSecretHeaders[] = {"Authorization", "X-User-Token", "Cookie",
                                      "Proxy-Authorization", "Set-Cookie"};
const char* const kSecretParameters[] = {"client_secret", "password", "refresh_token",
                                         "access_token", "code"};

template <size_t N>
bool IsOneOf(const std::string& name, const char* const (&names)[N]) {
  for (const char* candidate : names)
    if (boost::algorithm::iequals(name, candidate)) return true;
  return false;
}

// Builds the object through a std::map, so members come out sorted by name rather than in the
// order of `values`. `secret` decides, name by name, whether the value is kept or replaced.
JsonValue MaskedObject(const Properties& values, bool (*secret)(const std::string&)) {
  std::map<std::string, JsonValue> members;
  for (const auto& entry : values.get())
    members[entry.first] =
        JsonValue(secret(entry.first) ? std::string(QOVACredentialMask::kMask) : entry.second);
  return JsonValue(members);
}

}  // namespace

const char* const QOVACredentialMask::kMask = "********";

bool QOVACredentialMask::SecretHeader(const std::string& name) {
  return IsOneOf(name, kSecretHeaders);
}

bool QOVACredentialMask::SecretParameter(const std::string& name) {
  return IsOneOf(name, kSecretParameters);
}

// Returns true at the first matching name, so an empty set yields false.
bool QOVACredentialMask::CarriesSecretParameter(const Properties& params) {
  for (const auto& entry : params.get())
    if (SecretParameter(entry.first)) return true;
  return false;
}

JsonValue QOVACredentialMask::MaskedHeaders(const Properties& values) {
  return MaskedObject(values, &SecretHeader);
}

JsonValue QOVACredentialMask::MaskedParameters(const Properties& values) {
  return MaskedObject(values, &SecretParameter);
}

}  // namespace TavroQOVA
