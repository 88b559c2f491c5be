#pragma once
// Asks for one journal page at a time on a thread of its own, so a listing's
// next page is on its way while the current one is applied. One thread serves
// every page of a read: a thread per page cost more than the page's own
// request (its start, its join, and the transfer layer's per-thread buffers
// mapped and unmapped each time).
//
// Thread safety: Ask, Holds and Take are called by the reading thread only.
// `mutex_` guards `job_`, `response_`, `failure_`, `busy_` and `stopping_`;
// `changed_` wakes the helper for a job and the reader for its answer. The
// destructor waits for a request still running and joins the thread.

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qova/QOVANetworkResponse.h"

namespace TavroQOVA {

class QOVAPageFetcher {
 public:
  QOVAPageFetcher() = default;
  ~QOVAPageFetcher();
  QOVAPageFetcher(const QOVAPageFetcher&) = delete;
  QOVAPageFetcher& operator=(const QOVAPageFetcher&) = delete;

  // Runs `request` (the GET of `url`) on the helper thread, after the answer
  // asked for before has been taken or dropped. False when no thread could be
  // started; the caller then asks for the page in turn.
  bool Ask(const std::string& url, std::function<QOVANetworkResponse()> request);
  // Whether a request for `url` was asked for and not yet taken.
  bool Holds(const std::string& url) const { return pending_ && url_ == url; }
  // Waits for the pending request's answer and hands it over; rethrows what
  // the request threw. Only after Ask returned true.
  QOVANetworkResponse Take();
  // Waits for a pending request and drops its answer.
  void Drop();

 private:
  void Run();

  bool pending_ = false;  // a request was asked for and not taken; reading thread only
  std::string url_;       // the pending request's page; reading thread only

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<QOVANetworkResponse()> job_;  // waiting for the helper
  bool busy_ = false;                         // a job is queued or running
  bool stopping_ = false;
  QOVANetworkResponse response_;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace TavroQOVA
