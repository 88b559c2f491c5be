#include "qova/QOVASyncServerLongPoll.h"

#include <algorithm>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include "longpoll/LongPollWorker.h"
#include "qova/QOVAAuthentication.h"

namespace TavroQOVA {

QOVASyncServerLongPoll::QOVASyncServerLongPoll() = default;

QOVASyncServerLongPoll::~QOVASyncServerLongPoll() {
  std::vector<boost::shared_ptr<boost::thread>> running;
  {
    std::lock_guard<std::mutex> lock(workersLock_);
    running.swap(workers_);
  }
  // All asked first, so they wind down together rather than one by one.
  for (const auto& worker : running) worker->interrupt();
  for (const auto& worker : running) {
    if (worker->get_id() == boost::this_thread::get_id()) continue;
    try {
      worker->join();
    } catch (...) {
    }
  }
}

bool QOVASyncServerLongPoll::Setup() { return true; }
bool QOVASyncServerLongPoll::Teardown() { return true; }
std::string QOVASyncServerLongPoll::GetExtendedErrInfo() { return std::string(); }

bool QOVASyncServerLongPoll::StartPolling(QOVALPEntry& entry) {
  const QOVALPEntry stored = FindLPEntry(entry.Key);
  const bool known = stored.IsValid();
  // An entry stored without a worker (UpdateLPEntry) gets one here; keeping
  // "the running worker" when none runs would leave the entry unpolled.
  if (known && stored.Callback == entry.Callback && stored.Thread) {
    entry.Thread = stored.Thread;
    return true;
  }
  if (QOVAAuthentication::GetQOVAConnectionInfo(entry.AuthHandle).AccessToken.empty() ||
      !entry.Callback)
    return false;

  if (known && stored.Thread) {
    stored.Thread->interrupt();
    // From the old worker's own thread (its callback re-registering) a join
    // cannot succeed; it ends at its next interruption point instead, and the
    // new worker must still start, or following would stop altogether.
    if (stored.Thread->get_id() != boost::this_thread::get_id()) {
      stored.Thread->join();
      Forget(stored.Thread);
    }
  }

  const QOVALPEntry copy(entry);
  auto worker = boost::make_shared<boost::thread>([copy] { LongPollWorker(copy); });
  entry.Thread = worker;
  std::lock_guard<std::mutex> lock(workersLock_);
  workers_.push_back(worker);
  return true;
}

bool QOVASyncServerLongPoll::StopPolling(QOVALPEntry& entry) {
  if (!entry.Thread) return true;
  entry.Thread->interrupt();
  entry.Thread->join();  // throws on the worker's own thread; see the header
  Forget(entry.Thread);
  return true;
}

void QOVASyncServerLongPoll::Forget(const boost::shared_ptr<boost::thread>& worker) {
  std::lock_guard<std::mutex> lock(workersLock_);
  workers_.erase(std::remove(workers_.begin(), workers_.end(), worker), workers_.end());
}

}  // namespace TavroQOVA
