/*
 * Runs page requests on one helper thread, started by the first successful Ask and kept for later
 * ones. Ask drops any answer not yet taken, hands the job over under `mutex_` and sets `busy_`;
 * Run swaps the job out, runs it unlocked, then stores the response or the exception, clears
 * `busy_` and wakes the reader. Take waits for `busy_` to clear and moves the answer out.
 */
#include "syncclient/QOVAPageFetcher.h"

#include <system_error>
#include <utility>

namespace TavroQOVA {

QOVAPageFetcher::~QOVAPageFetcher() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool QOVAPageFetcher::Ask(const std::string& url, std::function<QOVANetworkResponse()> request) {
  // Waits out the previous request first, so its answer cannot overwrite the single response slot
  // this request will use.
  Drop();
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(&QOVAPageFetcher::Run, this);
    } catch (const std::system_error&) {
      return false;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = std::move(request);
    busy_ = true;
  }
  changed_.notify_all();
  pending_ = true;
  url_ = url;
  return true;
}

QOVANetworkResponse QOVAPageFetcher::Take() {
  // Cleared before waiting, so a Take that rethrows still leaves no pending request for Drop to
  // wait on.
  pending_ = false;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
  if (failure_) {
    std::exception_ptr failure;
    // Swapping leaves `failure_` empty, so the next Take does not rethrow an old failure.
    std::swap(failure, failure_);
    std::rethrow_exception(failure);
  }
  QOVANetworkResponse response;
  std::swap(response, response_);
  return response;
}

void QOVAPageFetcher::Drop() {
  if (!pending_) return;
  try {
    Take();
  } catch (...) {
    // Not the page the read went on with: its failure does not count.
  }
}

void QOVAPageFetcher::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || job_; });
    // A job queued before stopping still runs: the loop returns only once `job_` is empty.
    if (!job_) return;  // stopping, nothing left to run
    std::function<QOVANetworkResponse()> job;
    std::swap(job, job_);
    lock.unlock();
    QOVANetworkResponse response;
    std::exception_ptr failure;
    try {
      response = job();
    } catch (...) {
      failure = std::current_exception();
    }
    job = nullptr;  // the request's network object goes on this thread, not under the lock
    lock.lock();
    std::swap(response_, response);
    failure_ = failure;
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace TavroQOVA
