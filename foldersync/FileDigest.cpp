/*
 * Hashes a descriptor's whole content with OpenSSL's MD5 and writes digests as hex.
 */
#include "foldersync/FileDigest.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace TavroQOVA {
namespace foldersync {

bool Md5OfOpenFile(int fd, std::string& hex, int& error) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // A failure to allocate or to initialise the context is reported as ENOMEM.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    error = ENOMEM;
    return false;
  }
  std::vector<unsigned char> buffer(1 << 17);
  off_t offset = 0;
  while (true) {
    // pread with its own offset always starts at byte 0 and leaves the descriptor's file position
    // untouched.
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = errno;
      return false;
    }
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(got));
    offset += got;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  EVP_DigestFinal_ex(ctx.get(), digest, nullptr);
  hex = Md5Hex(digest);
  return true;
}

// Reads exactly 16 bytes and writes the high nibble of each byte first.
std::string Md5Hex(const unsigned char* digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

}  // namespace foldersync
}  // namespace TavroQOVA
