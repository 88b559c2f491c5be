#include "Options.h"

#include <cerrno>
#include <cstdlib>
#include <map>

namespace qovacli {

namespace {

struct CommandShape {
  size_t minArgs;
  size_t maxArgs;  // SIZE_MAX: any number
};

const std::map<std::string, CommandShape>& Commands() {
  static const std::map<std::string, CommandShape> commands{
      {"ls", {0, 1}},   {"info", {1, 1}},  {"mkdir", {1, 1}},  {"put", {1, 2}},
      {"get", {1, 2}},  {"rm", {1, SIZE_MAX}}, {"mv", {2, 2}},   {"push", {1, 1}},
      {"erase", {0, 0}}, {"watch", {0, 0}}, {"mirror", {1, 1}}, {"signout", {0, 0}},
  };
  return commands;
}

long ParseCount(const std::string& option, const std::string& text, long minimum) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < minimum)
    throw UsageError(option + " needs a whole number of at least " + std::to_string(minimum) + ", not \"" +
                     text + "\"");
  return value;
}

}  // namespace

Options Options::Parse(const std::vector<std::string>& argv) {
  Options options;
  bool onlyPositional = false;
  auto value = [&](size_t& i, const std::string& option) -> std::string {
    if (i + 1 >= argv.size()) throw UsageError(option + " needs a value");
    const std::string& next = argv[++i];
    if (next.empty()) throw UsageError(option + " needs a non-empty value");
    return next;
  };
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (onlyPositional || arg.empty() || arg[0] != '-' || arg == "-") {
      if (options.command.empty()) {
        if (!Commands().count(arg)) throw UsageError("unknown command \"" + arg + "\"");
        options.command = arg;
      } else {
        options.args.push_back(arg);
      }
      continue;
    }
    if (arg == "--") onlyPositional = true;
    else if (arg == "--server") options.server = value(i, arg);
    else if (arg == "--identity") options.identity = value(i, arg);
    else if (arg == "--ca") options.caFile = value(i, arg);
    else if (arg == "--user") options.user = value(i, arg);
    else if (arg == "--root") options.root = value(i, arg);
    else if (arg == "--device") options.device = value(i, arg);
    else if (arg == "--state-dir") options.stateDir = value(i, arg);
    else if (arg == "-v") options.verbose = true;
    else if (arg == "--json") options.json = true;
    else if (arg == "-h" || arg == "--help") options.help = true;
    else if (arg == "--version") options.version = true;
    else if (arg == "--password" || arg.rfind("--password=", 0) == 0)
      throw UsageError("passwords are never taken from arguments; set QOVA_PASSWORD or type it at the prompt");
    else if (arg == "-r" && options.command == "ls") options.recursive = true;
    else if (arg == "--count" && options.command == "watch") options.count = ParseCount(arg, value(i, arg), 1);
    else if (arg == "--idle-exit" && options.command == "mirror")
      options.idleExit = ParseCount(arg, value(i, arg), 0);
    else throw UsageError("unknown option \"" + arg + "\"" +
                          (options.command.empty() ? "" : " for " + options.command));
  }
  if (options.help || options.version) return options;
  if (options.command.empty()) throw UsageError("no command given");
  const CommandShape shape = Commands().at(options.command);
  if (options.args.size() < shape.minArgs) throw UsageError(options.command + ": missing argument");
  if (options.args.size() > shape.maxArgs) throw UsageError(options.command + ": too many arguments");
  const std::string& root = options.root;
  if (root.find('/') != std::string::npos || root.find('\\') != std::string::npos || root == "." || root == "..")
    throw UsageError("--root names one folder at the top of the server space, not a path");
  return options;
}

std::string Options::HelpText() {
  return R"(usage: qova [global options] COMMAND [command args]

Global options:
  --server URL      sync service base URL (default: the library's setting)
  --identity URL    identity service URL (default: the library's setting)
  --ca FILE         extra trust anchor (PEM) for TLS
  --user NAME       user name; the password comes from the environment variable
                    QOVA_PASSWORD, or a prompt without echo on a terminal
  --root NAME       sync root folder on the server (default "QOVA")
  --device ID       device identifier (default: a stable id kept in the state folder)
  --state-dir DIR   settings and journal position (default ~/.local/state/qova)
  -v                library log lines on stderr
  --json            machine-readable output (one JSON document, or one JSON line
                    per event for watch and mirror)
  -h, --help        this text
  --version         program and library version

Commands:
  ls [-r] [PATH]        list a folder (recursively with -r)
  info PATH             details of a file or folder
  mkdir PATH            create a folder (parents must exist)
  put LOCAL [REMOTE]    upload a file (REMOTE defaults to /<basename>; a REMOTE
                        ending in "/" names the folder); progress bar on a terminal
  get REMOTE [LOCAL]    download a file (LOCAL defaults to ./<basename>), written
                        atomically
  rm PATH...            delete files and folders; one batch when several
  mv SRC DST            move or rename a file or folder (into DST when it is a folder)
  push LOCALDIR         mirror a local tree into the sync root (erases it first)
  erase                 empty the sync root
  watch [--count N]     print each change as it arrives; stops after N changes or
                        on SIGINT/SIGTERM
  mirror LOCALDIR [--idle-exit SECONDS]
                        keep LOCALDIR a faithful copy of the sync root, following
                        the change journal; runs until SIGINT/SIGTERM, or exits
                        after SECONDS without changes once converged
  signout               ends the stored session (if any) on the server

Remote paths are "/"-separated, relative to the sync root; the leading "/" is
optional. "//", "\", "." and ".." are refused.

Exit codes:
  0    success
  1    the operation failed at the service (the error is named on stderr)
  2    usage error: unknown command or option, missing argument, bad remote path
  3    local file problem: missing, unreadable, or cannot be written
  4    sign-in failed
  5    network or TLS failure
  130  interrupted by Ctrl-C (a running transfer is cancelled first)
)";
}

}  // namespace qovacli
