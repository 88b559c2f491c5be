#pragma once
// The process-wide logging callback of vexio.
//
// Levels: 3 information (a transfer starts or ends), 4 debug (legs of a
// transfer, resumes, connection details). Messages never carry a header
// value, a URL query, a user name or password in a URL, or a body: those may
// hold credentials. Use SafeUrl for every URL that goes into a message.
//
// Thread safety: Set and Write may be called from any thread. A shared lock is
// held while the callback runs, so Set (which takes it exclusively) returns
// only when no call to the previous callback is still running; the callback
// therefore must not call vexioRegisterLoggingCallback itself.

#include <string>

#include "vexio/vexio.h"

namespace vexio {

class VexioLog {
 public:
  static void Set(vexio_logging_callback fn, void* context);
  static void Write(int level, const std::string& message);
  static bool Enabled();

  // The URL with its query, fragment and user information removed.
  static std::string SafeUrl(const std::string& url);
};

}  // namespace vexio
