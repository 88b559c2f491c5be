#pragma once
// The "Content-MD5" of a file being uploaded, computed on a thread of its own
// while the upload runs: the parts of a large file leave at once instead of
// after a pass over the whole file, and the commit (or a single request, which
// asks for its headers before it starts) waits for the digest.
//
// Thread safety: Get may be called from any thread, from several at once.
// `mutex_` guards `done_` and `digest_`; `ready_` tells waiters the pass has
// ended. The destructor stops a pass still running (before its next block)
// and joins the thread, which holds no reference to this object's owner.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "qova/QOVAFilePath.h"

namespace TavroQOVA {

class QOVAUploadDigest {
 public:
  // Starts the pass (or, when no thread can be had, computes it at once).
  QOVAUploadDigest(const QOVAFilePath& file, std::uint32_t blockSize);
  ~QOVAUploadDigest();
  QOVAUploadDigest(const QOVAUploadDigest&) = delete;
  QOVAUploadDigest& operator=(const QOVAUploadDigest&) = delete;

  // The digest in Base64, waiting for the pass; empty when the file could not
  // be read to its end.
  std::string Get();

 private:
  void Run(const QOVAFilePath& file, std::uint32_t blockSize);

  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable ready_;
  bool done_ = false;   // guarded by mutex_
  std::string digest_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace TavroQOVA
