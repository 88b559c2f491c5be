/*
 * Runs queued jobs on worker threads and hands their tickets back to the control thread. Submit
 * queues a job and wakes one worker; Work runs it outside the lock and records its ticket in
 * finished_; Finished takes those tickets and lowers pending_. The destructor sets closing_;
 * workers drain the queue before exiting.
 */
#include "foldersync/TransferPool.h"

#include <algorithm>

namespace TavroQOVA {
namespace foldersync {

TransferPool::TransferPool(int workers) {
  workers_.reserve(static_cast<std::size_t>(std::max(1, workers)));
  for (int i = 0; i < std::max(1, workers); ++i) workers_.emplace_back([this] { Work(); });
}

TransferPool::~TransferPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  jobAdded_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void TransferPool::Submit(std::size_t ticket, std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back({ticket, std::move(job)});
  }
  // pending_ is touched only by the control thread, so it needs no lock.
  ++pending_;
  jobAdded_.notify_one();
}

std::vector<std::size_t> TransferPool::Finished(std::chrono::milliseconds wait) {
  std::vector<std::size_t> ended;
  std::unique_lock<std::mutex> lock(mutex_);
  // On timeout with nothing ended, an empty list comes back.
  jobEnded_.wait_for(lock, wait, [this] { return !finished_.empty(); });
  ended.swap(finished_);
  pending_ -= ended.size();
  return ended;
}

void TransferPool::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Jobs handed over before closing still run: their results are awaited.
    jobAdded_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
    // Reached with an empty queue only once closing_ is set.
    if (jobs_.empty()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Unlocked while the job runs, so Submit and Finished are not blocked.
    lock.unlock();
    job.run();
    lock.lock();
    finished_.push_back(job.ticket);
    jobEnded_.notify_one();
  }
}

}  // namespace foldersync
}  // namespace TavroQOVA
