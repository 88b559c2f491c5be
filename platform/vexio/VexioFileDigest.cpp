/*
 * Computes the lower-case hex MD5 of a file's first bytes, either at once on the calling thread
 * (Compute) or on a worker thread (Start). The worker hashes a private duplicate of the descriptor
 * and stores its result under `mutex_`. Ready polls that result without blocking, and Wait joins
 * the worker first. The destructor raises `stop_` and joins, so the worker never outlives the
 * object.
 */
#include "vexio/VexioFileDigest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace vexio {

VexioFileDigest::~VexioFileDigest() {
  // Raising `stop_` before joining makes a running pass leave its loop at the next block instead
  // of reading to the end.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string VexioFileDigest::Compute(int fd, uint64_t size, const std::atomic<bool>* stop) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (!context || EVP_DigestInit_ex(context, EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(context);
    return std::string();
  }
  std::vector<char> buffer(1 << 20);
  uint64_t done = 0;
  bool ok = true;
  // Reads 1 MiB blocks at offset `done` until `size` bytes are hashed. A 3 MiB file takes three
  // reads. EINTR retries the same offset, while a read error, an early end of file (zero bytes) or
  // a stop request ends the loop with an empty result.
  while (ok && done < size) {
    if (stop && stop->load(std::memory_order_relaxed)) ok = false;
    const ssize_t got =
        ok ? ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(done)) : 0;
    if (got < 0 && errno == EINTR) continue;
    ok = ok && got > 0 && EVP_DigestUpdate(context, buffer.data(), static_cast<size_t>(got)) == 1;
    done += got > 0 ? static_cast<uint64_t>(got) : 0;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(context, digest, &length) == 1;
  EVP_MD_CTX_free(context);
  if (!ok) return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

bool VexioFileDigest::Start(int fd, uint64_t size) {
  // While the thread is joinable (running, or ended but not yet joined by Wait), a second Start is
  // refused.
  if (thread_.joinable()) return false;
  // The duplicate lets the caller close its own descriptor while the pass runs; the worker closes
  // it when done.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  try {
    thread_ = std::thread([this, own, size] {
      std::string hex = Compute(own, size, &stop_);
      ::close(own);
      std::lock_guard<std::mutex> lock(mutex_);
      hex_ = std::move(hex);
      done_ = true;
    });
  } catch (const std::system_error&) {
    ::close(own);
    return false;
  }
  return true;
}

std::string VexioFileDigest::Wait() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  return hex_;
}

bool VexioFileDigest::Ready(std::string& hex) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (done_) hex = hex_;
  return done_;
}

}  // namespace vexio
