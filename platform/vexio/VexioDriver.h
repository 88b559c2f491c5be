#pragma once
// The one libcurl multi driver of the process: a single thread that runs
// every request leg of every handle, so that all handles share one
// connection cache (with HTTP/2 multiplexing) and, through a share object,
// the DNS and TLS-session caches. Creating a handle costs no thread.
//
// The thread is event driven (curl_multi_socket_action over epoll): it acts
// only on the sockets that are ready and on libcurl's one timer, so a
// thousand held long polls cost nothing while they wait, and an answer on one
// of them is read without walking the others.
//
// Legs are handed over with Start and stopped with Cancel from any thread;
// both only queue a command and wake the thread (an eventfd). Cancel passes a
// leg that its caller runs (VexioCallerRun) to that run instead. When a leg ends,
// its Done function runs on the driver thread; it must only hand the leg on
// (the transfers post it to their own callback queue).
//
// Thread safety: Start, Cancel and Share may be called from any thread
// (when the driver is broken, Start ends the leg on a callback-pool thread). The
// command mutex guards the command queue only and is a leaf lock (a caller
// may hold its transfer lock while calling Start or Cancel). Everything else
// belongs to the driver thread. The driver is created on first use and lives
// until the process ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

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

  // How often the thread has gone round its loop (each wake-up once): lets
  // tests tell an idle driver from a spinning one.
  uint64_t Rounds() const { return rounds_.load(std::memory_order_relaxed); }

 private:
  VexioDriver();
  void Run();
  void RunCommands();
  void Act(int socket, int events);
  void ReadDone();
  void Finish(const std::shared_ptr<VexioLeg>& leg, int curlCode, bool cancelled);
  void Wake();
  // libcurl's socket and timer callbacks (driver thread).
  static int OnSocket(void* easy, int socket, int what, void* self, void* socketData);
  static int OnTimer(void* multi, long timeoutMs, void* self);

  struct Command {
    std::shared_ptr<VexioLeg> leg;
    bool cancel;
  };

  // Set once in the constructor when the thread could not be set up; then
  // Start ends every leg at once with an out-of-memory result.
  bool broken_ = false;
  void* multi_ = nullptr;  // CURLM*
  void* share_ = nullptr;  // CURLSH*
  int epoll_ = -1;
  int wakeFd_ = -1;  // eventfd in the epoll set
  std::mutex commandMutex_;
  std::deque<Command> commands_;  // guarded by commandMutex_
  // Driver thread only: the legs inside the multi handle, by easy handle, the
  // parked sockets, and libcurl's timer (none while `timerSet_` is false).
  std::unordered_map<void*, std::shared_ptr<VexioLeg>> running_;
  // Sockets libcurl stopped watching that were left in the epoll set.
  std::unordered_set<int> parked_;
  bool timerSet_ = false;
  std::chrono::steady_clock::time_point timerDue_;
  long maxConnects_ = 0;
  std::atomic<uint64_t> rounds_{0};
  std::thread thread_;
};

}  // namespace vexio
