#pragma once
// The threads on which vexio calls its caller back for everything but body
// bytes: preparing a request (headers, parameters, time-out), progress, and
// the final error, completion or cancellation callbacks.
//
// The pool grows on demand: a task posted while no thread is idle gets a new
// thread, so a callback that blocks for minutes (the transfer kit sleeps in
// its error callback before retrying) never delays another transfer. Threads
// idle for a while end, down to a small reserve.
//
// Thread safety: Post may be called from any thread, also from a task. The
// mutex guards the task queue and the thread counts; it is never held while a
// task runs.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace vexio {

class VexioCallbackPool {
 public:
  static VexioCallbackPool& Instance();

  void Post(std::function<void()> task);

 private:
  VexioCallbackPool() = default;
  void Work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
  unsigned int idle_ = 0;                    // guarded by mutex_
  unsigned int threads_ = 0;                 // guarded by mutex_
};

}  // namespace vexio
