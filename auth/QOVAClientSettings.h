#pragma once
// Where the identity service is and how the library identifies itself to it:
// the property store's values when set, else the defaults of the build
// (CMake cache variables QOVA_DEFAULT_IDENTITY_URL, QOVA_CLIENT_ID and
// QOVA_CLIENT_SECRET).
//
// Thread safety: callable from any thread, also inside a store access block
// (the store lock is recursive). Each function reads the store in one access
// block of its own and takes no other lock.

#include <string>

namespace TavroQOVA {

// "QOVA.System.EP.OKA" when not empty, else the build's default (which may be
// empty when the build configured none).
std::string IdentityServiceURL();
// "QOVA.System.OKA.ClientId" when not empty, else the build's default.
std::string ClientRegistrationId();
// "QOVA.System.OKA.ClientSecret" when not empty, else the build's default.
std::string ClientRegistrationSecret();

// The build's default identity service base URL, ignoring the store.
std::string DefaultIdentityServiceURL();

}  // namespace TavroQOVA
