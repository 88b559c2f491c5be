/*
 * Computes a file's digest on a separate thread; Get blocks on the condition variable until Run
 * has stored the result under the mutex.
 */
#include "syncclient/QOVAUploadDigest.h"

#include <system_error>

#include "support/QOVASharedUtils.h"

namespace TavroQOVA {

QOVAUploadDigest::QOVAUploadDigest(const QOVAFilePath& file, std::uint32_t blockSize) {
  try {
    thread_ = std::thread([this, file, blockSize] { Run(file, blockSize); });
  } catch (const std::system_error&) {
    // Runs the digest on the constructor's own thread instead, so done_ is already set before any
    // Get.
    Run(file, blockSize);
  }
}

QOVAUploadDigest::~QOVAUploadDigest() {
  // The pass checks stop_ and ends early; the digest it stores is then empty.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void QOVAUploadDigest::Run(const QOVAFilePath& file, std::uint32_t blockSize) {
  std::string digest;
  if (!QOVASharedUtils::GetMD5DigestForFile(file, digest, true, blockSize, &stop_)) digest.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  digest_ = std::move(digest);
  done_ = true;
  ready_.notify_all();
}

std::string QOVAUploadDigest::Get() {
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait(lock, [this] { return done_; });
  return digest_;
}

}  // namespace TavroQOVA
