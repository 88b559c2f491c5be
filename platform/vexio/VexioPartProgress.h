#pragma once
// Progress of a transfer whose parts run at once (parallel upload parts,
// parallel download ranges): the bytes of parts done plus what each running
// part has moved so far, never more than the total.
//
// Thread safety: every member may be called from any thread (parts report on
// the driver thread, the transfer settles them in its queue); one mutex
// guards the figures and is never held while calling out.

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>

namespace vexio {

class VexioPartProgress {
 public:
  // A running part has moved `moved` bytes; the figure to report.
  uint64_t Moved(uint32_t part, uint64_t moved, uint64_t total) {
    std::lock_guard<std::mutex> lock(mutex_);
    running_[part] = moved;
    uint64_t sum = done_;
    for (const auto& entry : running_) sum += entry.second;
    return std::min(sum, total);
  }
  // A part ended: its `length` bytes count when it arrived whole.
  void Ended(uint32_t part, bool whole, uint64_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    running_.erase(part);
    if (whole) done_ += length;
  }
  // Starts over with `done` bytes already in place.
  void Reset(uint64_t done) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = done;
    running_.clear();
  }
  uint64_t Done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }

 private:
  std::mutex mutex_;
  uint64_t done_ = 0;                     // guarded by mutex_
  std::map<uint32_t, uint64_t> running_;  // guarded by mutex_
};

}  // namespace vexio
