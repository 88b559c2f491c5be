#include "auth/QOVAConnectionInfo.h"

#include <boost/lexical_cast.hpp>

#include <exception>

#include "qova/JsonHandler.h"

namespace TavroQOVA {

void _QOVAConnectionInfo::UpdateUserFromJson(const JsonHandler& json) {
  if (!json.isValid()) return;
  // Each member is written as soon as it is read: a later bad member must not
  // undo the earlier ones.
  try {
    if (json.Has("expires_in")) {
      const JsonValue& expires = json.GetValue().GetMap().at("expires_in");
      if (expires.GetType() == JsonValue::StringType) {
        ExpiresIn = boost::lexical_cast<int>(expires.GetString());
      } else {
        ExpiresIn = static_cast<int>(json.GetNumber("expires_in"));
      }
    }
    json.GetStringIfAvail("access_token", AccessToken);
    json.GetStringIfAvail("refresh_token", RefreshToken);
    if (json.GetStringIfAvail("userId", UserId)) {
      const std::string::size_type at = UserId.rfind('@');
      if (at != std::string::npos) UserId.erase(at);
    }
  } catch (const std::exception&) {
    // A malformed response stops the update; what was taken so far stays.
  }
}

QOVAAuthInfo::~QOVAAuthInfo() = default;

}  // namespace TavroQOVA
