#pragma once
// Incremental MD5 over OpenSSL's EVP interface, and the two text forms of a
// digest the service uses: Base64 ("Content-MD5") and lower-case hex (the
// journal's "md5"). One object per stream; not shared between threads.

#include <cstddef>
#include <memory>
#include <string>

struct evp_md_ctx_st;

namespace devserver {

class Md5Stream {
 public:
  Md5Stream();
  ~Md5Stream();
  Md5Stream(const Md5Stream&) = delete;
  Md5Stream& operator=(const Md5Stream&) = delete;

  // Continues from where `other` stands (a copy of its state, not of the
  // object); throws std::runtime_error when OpenSSL fails.
  void CopyFrom(const Md5Stream& other);
  void Swap(Md5Stream& other) noexcept;

  void Update(const void* data, std::size_t size);
  // Adds the whole file; false when it cannot be read.
  bool UpdateFromFile(const std::string& path);
  std::string Finish();  // the 16 raw bytes; the stream is spent afterwards

  static std::string Base64(const std::string& raw);
  static bool DecodeBase64(const std::string& text, std::string& raw);

 private:
  evp_md_ctx_st* context_;
};

}  // namespace devserver
