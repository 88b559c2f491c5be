#pragma once
// A fixed set of worker threads to which the engine's control thread hands
// independent transfers, and from which it takes back the ones that ended.
// The jobs report nothing to the application themselves: what they did is
// told and recorded by the control thread once it takes them back.
//
// Thread safety: Submit, Pending and Finished belong to one thread (the
// control thread); the jobs run on the workers. mutex_ guards jobs_,
// finished_ and closing_.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace TavroQOVA {
namespace foldersync {

class TransferPool {
 public:
  // At least one worker.
  explicit TransferPool(int workers);
  // Waits for the jobs already handed over, then ends the workers.
  ~TransferPool();
  TransferPool(const TransferPool&) = delete;
  TransferPool& operator=(const TransferPool&) = delete;

  // Runs `job` on the next free worker; `ticket` names it in Finished.
  void Submit(std::size_t ticket, std::function<void()> job);
  // Jobs submitted and not yet taken back through Finished.
  std::size_t Pending() const { return pending_; }
  // The tickets of the jobs that ended since the last call, waiting up to
  // `wait` for one when none has.
  std::vector<std::size_t> Finished(std::chrono::milliseconds wait);

 private:
  struct Job {
    std::size_t ticket;
    std::function<void()> run;
  };
  void Work();

  std::mutex mutex_;
  std::condition_variable jobAdded_;   // a worker waits for a job
  std::condition_variable jobEnded_;   // the control thread waits for one to end
  std::deque<Job> jobs_;               // guarded by mutex_
  std::vector<std::size_t> finished_;  // guarded by mutex_
  bool closing_ = false;               // guarded by mutex_
  std::size_t pending_ = 0;            // the control thread's own count
  std::vector<std::thread> workers_;
};

}  // namespace foldersync
}  // namespace TavroQOVA
