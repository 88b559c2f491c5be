#pragma once
// Faults queued through the control resource /_dev/faults, taken by the HTTP
// layer for the next requests that match them.
//
// Thread safety: every member may be called from any thread; mutex_ guards the
// queue.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "HttpExchange.h"

namespace devserver {

struct Fault {
  std::string method = "*";  // "GET", ... or "*"
  std::string path = "*";    // glob on the raw (still encoded) path; "*" matches any run
  int count = 1;             // requests still to hit
  int status = 0;            // answer this status instead of the service (0: the service answers)
  std::string retryAfter;    // "Retry-After" of that answer ("" none)
  std::string body;          // body of that answer
  int delayMs = 0;           // wait before handling the request
  std::int64_t resetAfterBytes = -1;  // close the connection after this many body bytes (-1: no)
  std::int64_t resetBeforeEnd = -1;   // close it this many bytes before the body's end (-1: no)
  std::string location;               // "Location" of a replacing answer ("" none)
  bool notJson = false;               // answer (status or 200) with a body that is not JSON
  bool trickle = false;               // send the answer one byte per second

  // Whether the answer is made here rather than by the service.
  bool Replaces() const { return status != 0 || notJson; }
  // The answer of a fault that replaces the service's.
  HttpResponse MakeResponse() const;
};

class FaultInjector {
 public:
  // POST /_dev/faults (queue one), DELETE /_dev/faults (clear), GET /_dev/faults
  // (list what is still queued). Answers 400 to a body of the wrong shape.
  HttpResponse HandleControl(const HttpRequest& request);

  // The first queued fault matching the request, with one use consumed; a fault
  // used up leaves the queue.
  std::optional<Fault> Take(const std::string& method, const std::string& path);
  // Whether Take would find a fault now; consumes nothing.
  bool Matches(const std::string& method, const std::string& path);

  // Glob with "*" as the only wildcard (it also matches "/").
  static bool GlobMatch(const std::string& pattern, const std::string& text);

  // Parses a fault description; "" on success, else what is wrong.
  static std::string ParseFault(const std::string& json, Fault& fault);

 private:
  std::mutex mutex_;
  std::deque<Fault> queue_;  // guarded by mutex_; oldest first
};

}  // namespace devserver
