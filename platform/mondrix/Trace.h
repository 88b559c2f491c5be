#pragma once
// Trace hooks: every trace line goes to one process-wide master handler. The
// default master handler writes the line to the console log file; a component
// can install its own handler in front of it (and usually forwards to the one
// it replaced).
//
// Thread safety: all functions may be called from any thread. Trace() holds a
// shared lock while it calls the handler, so Install/Remove wait until no call
// into the old handler is running; a handler must not install or remove
// handlers from inside Trace().

namespace mondrix {
namespace debug {

class TraceHandler {
 public:
  // Receives one NUL-terminated UTF-8 line.
  virtual void Trace(const unsigned char* line) = 0;
  virtual ~TraceHandler() = default;
};

// Kept for the start-up sequence; nothing in this layer writes to stdout.
void SetAssertWriteToStdOut(bool on);

// Makes `handler` (not owned; must outlive its installation) the master.
void InstallMasterTraceHandler(TraceHandler* handler);
// The current master: the installed handler, or the default one.
TraceHandler* GetMasterTraceHandler();
// Restores the default master handler.
void RemoveMasterTraceHandler();

void Trace(const unsigned char* line);

// Changes whenever the master handler changes; starts at 0.
long TraceChangeCount();

}  // namespace debug

namespace threads {
// The kernel thread id of the calling thread.
unsigned long GetCurrentThreadID();
}  // namespace threads

}  // namespace mondrix
