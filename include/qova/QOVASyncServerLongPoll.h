#pragma once
// The library's own long-poll registry: one worker thread per registered
// entry, which long-polls the sync service and delivers journal pages to the
// entry's callback. Connections whose QOVAEngOverrides name no registry use
// one process-wide instance of it.
//
// Thread safety: as QOVARemotePollInf. StartPolling and StopPolling may wait
// for a worker to end (interrupt, then join); they hold no lock of the
// registry's while they wait, and workersLock_ only while the list below is
// changed. Concurrent SetLPEntry calls for one key must be serialised by the
// caller (the engine's registration functions are). A stop called on a
// worker's own thread (its callback removing its entry) cannot join: the
// worker is asked to end at its next interruption point and StopPolling
// throws, so RemoveLPEntry reports false.

#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "qova/QOVAExport.h"
#include "qova/QOVARemotePollInf.h"

namespace TavroQOVA {

class QOVA_EXPORT QOVASyncServerLongPoll : public QOVARemotePollInf {
 public:
  QOVASyncServerLongPoll();
  // Stops every worker it started that is still running (interrupts, then
  // joins all but the calling thread), so none outlives the registry it reads
  // its entry from.
  ~QOVASyncServerLongPoll() override;

  bool Setup() override;     // true
  bool Teardown() override;  // true
  // Re-registration with the stored entry's callback keeps the running worker
  // (the entry takes over its Thread). Otherwise false without an access
  // token or a callback; else the stored entry's worker is stopped and a new
  // worker started on a copy of `entry`, whose Thread receives it.
  bool StartPolling(QOVALPEntry& entry) override;
  // Interrupts and joins the entry's worker; true when it has ended (or there
  // was none). Throws boost::thread_resource_error on the worker's own thread.
  bool StopPolling(QOVALPEntry& entry) override;

 protected:
  std::string GetExtendedErrInfo() override;  // ""

 private:
  void Forget(const boost::shared_ptr<boost::thread>& worker);

  std::mutex workersLock_;
  // Every worker started and not yet joined; guarded by workersLock_.
  std::vector<boost::shared_ptr<boost::thread>> workers_;
};

}  // namespace TavroQOVA
