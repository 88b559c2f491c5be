#include "foldersync/UploadAnswer.h"

#include <openssl/evp.h>

#include "foldersync/FileDigest.h"
#include "qova/QOVANetworkResponse.h"

namespace TavroQOVA {
namespace foldersync {

std::string SentDigest(const QOVANetworkResponse& answer) {
  const std::string encoded = answer.Header().get("Content-MD5", "", true);
  // 16 bytes are 24 Base64 characters, the last two of them padding.
  if (encoded.size() != 24 || encoded.compare(22, 2, "==") != 0) return "";
  unsigned char raw[18] = {};
  if (EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(encoded.data()), 24) != 18)
    return "";
  return Md5Hex(raw);
}

std::string StoredTag(const QOVANetworkResponse& answer) {
  const std::string tag = answer.Header().get("ETag", "", true);
  // A weak tag ("W/...") does not name one version's bytes.
  if (tag.size() < 3 || tag.front() != '"' || tag.back() != '"') return "";
  return tag.substr(1, tag.size() - 2);
}

}  // namespace foldersync
}  // namespace TavroQOVA
