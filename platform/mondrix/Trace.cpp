#include "mondrix/Trace.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "mondrix/ConsoleLogFile.h"

namespace mondrix {
namespace debug {
namespace {

class ConsoleTraceHandler : public TraceHandler {
 public:
  void Trace(const unsigned char* line) override {
    console::ConsoleLogFile::GetInstance().WriteLine(line);
  }
};

struct TraceState {
  std::shared_mutex mutex;  // guards master
  TraceHandler* master = nullptr;
  std::atomic<long> changeCount{0};
  std::atomic<bool> writeToStdOut{false};
  ConsoleTraceHandler defaultHandler;
};

// Never destroyed: trace calls may come from static destructors at exit.
TraceState& State() {
  static TraceState* state = new TraceState();
  return *state;
}

}  // namespace

void SetAssertWriteToStdOut(bool on) { State().writeToStdOut = on; }

void InstallMasterTraceHandler(TraceHandler* handler) {
  TraceState& s = State();
  std::unique_lock<std::shared_mutex> lock(s.mutex);
  s.master = handler;
  ++s.changeCount;
}

TraceHandler* GetMasterTraceHandler() {
  TraceState& s = State();
  std::shared_lock<std::shared_mutex> lock(s.mutex);
  return s.master ? s.master : &s.defaultHandler;
}

void RemoveMasterTraceHandler() {
  TraceState& s = State();
  std::unique_lock<std::shared_mutex> lock(s.mutex);
  s.master = nullptr;
  ++s.changeCount;
}

void Trace(const unsigned char* line) {
  if (!line) return;
  TraceState& s = State();
  std::shared_lock<std::shared_mutex> lock(s.mutex);
  (s.master ? s.master : &s.defaultHandler)->Trace(line);
}

long TraceChangeCount() { return State().changeCount.load(); }

}  // namespace debug

namespace threads {
namespace {
// The kernel's id of this thread, asked once per thread: a log line per
// request would otherwise cost a system call for its prefix. A forked child
// asks again (its one thread has a new id).
thread_local unsigned long tThreadId = 0;
void ForgetThreadId() { tThreadId = 0; }
}  // namespace

unsigned long GetCurrentThreadID() {
  if (tThreadId == 0) {
    static const int registered = ::pthread_atfork(nullptr, nullptr, &ForgetThreadId);
    (void)registered;
    tThreadId = static_cast<unsigned long>(::syscall(SYS_gettid));
  }
  return tThreadId;
}
}  // namespace threads

}  // namespace mondrix
