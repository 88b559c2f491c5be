#pragma once
// Legs run by the thread that waits for them (VEXIO_SEND_RUN_BY_CALLER): a
// small request whose caller blocks until it ends costs two thread hand-offs
// through the driver (there and back), which take longer than the request
// itself on a busy machine. Such a leg is left in a slot of the starting
// thread instead of going to the driver; vexioRunLeftRequest then performs it
// on that thread through a multi handle of the thread's own, so the thread
// keeps its connections (the share object still gives it the driver's DNS
// and TLS-session caches). Only legs whose every callback only copies and
// signals run this way (see VexioTransfer): no application code runs on the
// caller's thread, and the driver never waits for it.
//
// A cancel from another thread reaches the leg through VexioDriver::Cancel,
// which hands it to StopByCaller: the leg ends as cancelled on its own
// thread, whether it was still waiting in the slot or running.
//
// Thread safety: Leave and RunLeft work on thread-local state; the leg's run
// mutex (VexioLeg) guards its stop flag and the multi handle that a stop
// wakes.

#include <memory>

namespace vexio {

class VexioLeg;

class VexioCallerRun {
 public:
  // Leaves `leg` (marked MarkByCaller) for this thread's next RunLeft.
  static void Leave(const std::shared_ptr<VexioLeg>& leg);
  // Runs the leg left on this thread, if any, until it ends; then its done
  // function runs here.
  static void RunLeft();
};

}  // namespace vexio
