#pragma once
// Idle libcurl easy handles kept for the next leg. Making an easy handle and
// freeing it again costs a request's worth of allocations (the handle, its
// receive buffer, its state), so a leg that ends gives its handle back here,
// reset to libcurl's defaults, and the next leg takes it. Connections are not
// the pool's business: they stay in the driver's multi handle whichever easy
// handle uses them.
//
// A returned handle keeps none of its leg's options (curl_easy_reset), only
// libcurl's caches; the share object is set again by every leg.
//
// Thread safety: Take and Give may be called from any thread; `mutex_`
// guards the idle list and is a leaf lock. A handle belongs to one leg
// between Take and Give.

#include <mutex>
#include <vector>

namespace vexio {

class VexioEasyPool {
 public:
  static VexioEasyPool& Instance();

  // An idle handle with default options, or a new one; null when libcurl
  // cannot make one.
  void* Take();
  // Takes back a handle that is in no multi handle (null is ignored).
  void Give(void* easy);

  // Idle handles kept at most; more are freed.
  static constexpr size_t kMaxIdle = 8;

 private:
  VexioEasyPool() = default;

  std::mutex mutex_;
  std::vector<void*> idle_;  // guarded by mutex_: CURL*
};

}  // namespace vexio
