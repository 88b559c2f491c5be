#pragma once
// The one libcurl multi driver of the process: a single thread that runs
// every request leg of every handle, so that all handles share one
// connection cache (with HTTP/2 multiplexing) and, through a share object,
// the DNS and TLS-session caches. Creating a handle costs no thread.
//
// Legs are handed over with Start and stopped with Cancel from any thread;
// both only queue a command and wake the thread (curl_multi_wakeup). When a
// leg ends, its Done function runs on the driver thread; it must only hand
// the leg on (the transfers post it to their own callback queue).
//
// Thread safety: Start, Cancel and Share may be called from any thread. The
// command mutex guards the command queue only and is a leaf lock (a caller
// may hold its transfer lock while calling Start or Cancel). Everything else
// belongs to the driver thread. The driver is created on first use and lives
// until the process ends.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace vexio {

class VexioLeg;

class VexioDriver {
 public:
  static VexioDriver& Instance();

  void Start(const std::shared_ptr<VexioLeg>& leg);
  // Ends a running or queued leg as cancelled; ignored once it has ended.
  void Cancel(const std::shared_ptr<VexioLeg>& leg);

  // The share object (CURLSH*) that every easy handle joins.
  void* Share() const { return share_; }

  // True on the driver thread, where the body callbacks of legs run.
  static bool OnDriverThread();

 private:
  VexioDriver();
  void Run();
  void Finish(const std::shared_ptr<VexioLeg>& leg, int curlCode, bool cancelled);

  struct Command {
    std::shared_ptr<VexioLeg> leg;
    bool cancel;
  };

  void* multi_ = nullptr;  // CURLM*
  void* share_ = nullptr;  // CURLSH*
  std::mutex commandMutex_;
  std::deque<Command> commands_;  // guarded by commandMutex_
  // Legs inside the multi handle, by easy handle; driver thread only.
  std::unordered_map<void*, std::shared_ptr<VexioLeg>> running_;
  std::thread thread_;
};

}  // namespace vexio
