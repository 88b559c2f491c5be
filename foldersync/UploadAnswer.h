#pragma once
// What an upload's answer tells about the version it stored: the digest of
// the bytes sent (the library adds it to a successful answer as
// "Content-MD5", and the service checked it) and the stored version's
// entity tag. Reading them from the answer saves a request per upload.
//
// Thread safety: stateless; any thread.

#include <string>

namespace TavroQOVA {

class QOVANetworkResponse;

namespace foldersync {

// The MD5 of the bytes sent, as 32 lower-case hex digits; empty when the
// answer carries none.
std::string SentDigest(const QOVANetworkResponse& answer);

// The stored version's entity tag as listings give it (without quotes);
// empty when the answer has no strong tag.
std::string StoredTag(const QOVANetworkResponse& answer);

}  // namespace foldersync
}  // namespace TavroQOVA
