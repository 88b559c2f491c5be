#include "vexio/VexioCallbackPool.h"

#include <chrono>
#include <thread>

namespace vexio {

namespace {
constexpr unsigned int kReserveThreads = 2;
constexpr std::chrono::seconds kIdleExit(30);
}  // namespace

VexioCallbackPool& VexioCallbackPool::Instance() {
  // Never destroyed: detached pool threads may still wait on it at exit.
  static VexioCallbackPool* pool = new VexioCallbackPool;
  return *pool;
}

void VexioCallbackPool::Post(std::function<void()> task) {
  bool spawn = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    // Each idle thread takes one task; any task beyond them needs a new thread.
    if (tasks_.size() > idle_) {
      spawn = true;
      ++threads_;
    }
  }
  if (spawn)
    std::thread([this] { Work(); }).detach();
  else
    wake_.notify_one();
}

void VexioCallbackPool::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (tasks_.empty()) {
      ++idle_;
      const bool woken = wake_.wait_for(lock, kIdleExit, [this] { return !tasks_.empty(); });
      --idle_;
      if (!woken && threads_ > kReserveThreads) {
        --threads_;
        return;
      }
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release what the task captured before sleeping again
    lock.lock();
  }
}

}  // namespace vexio
