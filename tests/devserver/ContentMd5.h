#pragma once
// The "Content-MD5" value clients send, for the development server's tests.

#include <openssl/evp.h>

#include <cstddef>
#include <string>

namespace qova_test {

// Base64 of the MD5 of `data`.
inline std::string ContentMd5(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  unsigned char text[64];
  const int n = EVP_EncodeBlock(text, digest, static_cast<int>(size));
  return std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(n));
}

}  // namespace qova_test
