#pragma once
// Where the library's log lines go. The tool always installs its own log
// callback, so the library writes no log files of its own: lines are
// dropped unless -v asks for them on stderr or --log-file names a file to
// append them to.
//
// Thread safety: Install() once on the main thread before the library is
// used; the callback may then run on any thread (one write per line).

#include <string>

#include "Options.h"

namespace qovacli {

class LogSink {
 public:
  // Returns an error message (the log file cannot be opened), else empty.
  static std::string Install(const Options& options);
};

}  // namespace qovacli
