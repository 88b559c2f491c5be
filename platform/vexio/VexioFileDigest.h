#pragma once
// The MD5 of an open file, read from start to end with positional reads: at
// once (Compute), or on a thread of its own while the caller goes on (Start),
// so that a chunked upload sends its first parts without waiting for a pass
// over the whole file.
//
// Thread safety: one owner calls Start, Ready, Wait and the destructor; the
// hashing thread works on its own copy of the descriptor. `mutex_` guards
// `done_` and `hex_`; `stop_` is atomic so the owner can end the pass early.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace vexio {

class VexioFileDigest {
 public:
  VexioFileDigest() = default;
  ~VexioFileDigest();
  VexioFileDigest(const VexioFileDigest&) = delete;
  VexioFileDigest& operator=(const VexioFileDigest&) = delete;

  // The first `size` bytes of `fd` in lower-case hex; empty on a read error
  // or when `stop` turns true.
  static std::string Compute(int fd, uint64_t size, const std::atomic<bool>* stop = nullptr);

  // Begins the pass on a thread over a duplicate of `fd`; false when none
  // could be started (then nothing runs).
  bool Start(int fd, uint64_t size);
  // The digest once the pass has ended (empty on failure); false while it runs
  // or when it never started.
  bool Ready(std::string& hex);
  // Waits for the pass to end; its digest (empty on failure or when it never
  // started).
  std::string Wait();

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  bool done_ = false;  // guarded by mutex_
  std::string hex_;    // guarded by mutex_
};

}  // namespace vexio
