/*
 * Wraps an OpenSSL EVP MD5 context: the constructor initialises it, Update and UpdateFromFile feed
 * bytes, and Finish returns the raw digest. CopyFrom copies another stream's running state into
 * this one, and Swap exchanges contexts. Two static helpers convert between raw bytes and padded
 * Base64.
 */
#include "Md5Stream.h"

#include <openssl/evp.h>

#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

namespace devserver {

Md5Stream::Md5Stream() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_, EVP_md5(), nullptr) != 1) {
    // EVP_MD_CTX_free accepts null, so this covers both a failed allocation and a failed init.
    EVP_MD_CTX_free(context_);
    throw std::runtime_error("MD5 is not available");
  }
}

Md5Stream::~Md5Stream() { EVP_MD_CTX_free(context_); }

void Md5Stream::CopyFrom(const Md5Stream& other) {
  if (EVP_MD_CTX_copy_ex(context_, other.context_) != 1)
    throw std::runtime_error("MD5 copy failed");
}

void Md5Stream::Swap(Md5Stream& other) noexcept { std::swap(context_, other.context_); }

void Md5Stream::Update(const void* data, std::size_t size) {
  // A zero size skips the OpenSSL call.
  if (size && EVP_DigestUpdate(context_, data, size) != 1)
    throw std::runtime_error("MD5 update failed");
}

bool Md5Stream::UpdateFromFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  // Reads in 1 MiB chunks; a short read means end of file or an error, told apart by ferror. An
  // empty file hashes nothing and returns true.
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  while (true) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file);
    Update(buffer.data(), got);
    if (got < buffer.size()) {
      ok = !std::ferror(file);
      break;
    }
  }
  std::fclose(file);
  return ok;
}

std::string Md5Stream::Finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context_, digest, &size) != 1)
    throw std::runtime_error("MD5 final failed");
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string Md5Stream::Base64(const std::string& raw) {
  // Four characters per three bytes, rounded up, plus one for the NUL EVP_EncodeBlock writes; n
  // excludes it. A 16-byte digest reserves 25 and keeps 24.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool Md5Stream::DecodeBase64(const std::string& text, std::string& raw) {
  // Only non-empty text in whole groups of four is accepted.
  if (text.empty() || text.size() % 4 != 0) return false;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return false;
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes.
  if (text.size() >= 1 && text[text.size() - 1] == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  raw.swap(out);
  return true;
}

}  // namespace devserver
