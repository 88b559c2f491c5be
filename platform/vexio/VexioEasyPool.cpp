#include "vexio/VexioEasyPool.h"

#include <curl/curl.h>

namespace vexio {

VexioEasyPool& VexioEasyPool::Instance() {
  // Never destroyed: legs may end while static objects go away at exit.
  static VexioEasyPool* pool = new VexioEasyPool;
  return *pool;
}

void* VexioEasyPool::Take() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      void* easy = idle_.back();
      idle_.pop_back();
      return easy;
    }
  }
  return curl_easy_init();
}

void VexioEasyPool::Give(void* easy) {
  if (!easy) return;
  CURL* handle = static_cast<CURL*>(easy);
  // Outside the lock: resetting frees the leg's option strings.
  curl_easy_reset(handle);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(handle);
}

}  // namespace vexio
