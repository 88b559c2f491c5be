#pragma once
// The command line of `qova`: global options, the command and its arguments.
// Parsing is pure (no I/O); a plain value.

#include <stdexcept>
#include <string>
#include <vector>

namespace qovacli {

// Exit codes, documented in the help text.
enum ExitCode {
  kExitOk = 0,
  kExitService = 1,        // the operation failed at the service
  kExitUsage = 2,          // unknown command or option, missing argument, bad remote path
  kExitLocal = 3,          // a local file is missing, unreadable or cannot be written
  kExitSignIn = 4,         // sign-in failed
  kExitNetwork = 5,        // network or TLS failure
  kExitSkipped = 6,        // mirror, sync: items were skipped (sync: or deletions held)
  kExitInterrupted = 130,  // SIGINT (128 + 2)
  kExitTerminated = 143,   // SIGTERM (128 + 15)
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string server;    // empty: the library's setting
  std::string identity;  // empty: the library's setting
  std::string caFile;
  std::string user;
  std::string root = "QOVA";
  std::string device;    // empty: the stable id kept in the state folder
  std::string stateDir;  // empty: ~/.local/state/qova
  std::string logFile;   // empty: no log file
  bool verbose = false;
  bool json = false;
  bool help = false;
  bool version = false;
  bool yes = false;         // push, erase: no question before emptying the sync root
  bool createRoot = false;  // a missing sync root is created without asking

  std::string command;
  std::vector<std::string> args;  // positional arguments of the command
  bool recursive = false;         // ls -r
  bool longListing = false;       // ls -l
  long count = 0;                 // watch --count (0: unbounded)
  long idleExit = -1;             // mirror --idle-exit (-1: never)
  std::string remote;             // sync --remote (empty: the sync root)
  bool once = false;              // sync --once
  long maxDelete = -1;            // sync --max-delete (-1: the library's limits)
  // put, push: parts at once; get: ranges at once; sync: files at once (0: the library's)
  long parallel = 0;
  long partSize = 0;  // put, push --part-size: bytes per part (0: the library's)

  // Throws UsageError for unknown commands and options, missing or surplus
  // arguments and bad option values.
  // `qova help [COMMAND]` and `--help` parse to help = true, with the
  // command (if any) in helpTopic.
  static Options Parse(const std::vector<std::string>& argv);
  static std::string HelpText();
  // The usage and description of one command; empty for an unknown one.
  static std::string CommandHelp(const std::string& command);

  std::string helpTopic;
};

}  // namespace qovacli
