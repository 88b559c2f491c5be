/*
 * Parses the `qova` command line and produces its help text, all driven by one table of commands
 * giving each command's argument counts, usage line and summary. Parse walks argv once: the first
 * plain word must name a command, later plain words become its arguments, and options are matched
 * by name, some only once their command has been seen. After the walk it settles the help topic,
 * then checks the argument count against the table and validates --root. CommandHelp and HelpText
 * format the same table.
 */
#include "Options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>

namespace qovacli {

namespace {

// One row of the command table: Parse checks argument counts against it, and the help functions
// print its text.
struct CommandShape {
  size_t minArgs;
  size_t maxArgs;       // SIZE_MAX: any number
  const char* usage;    // after "qova [global options] "
  const char* summary;  // one line or two, for the command list
};

// Built once on first use and shared by every caller. Being a std::map, it lists the commands
// alphabetically in HelpText.
const std::map<std::string, CommandShape>& Commands() {
  static const std::map<std::string, CommandShape> commands{
      {"ls",
       {0, 1, "ls [-l] [-r] [PATH]",
        "list a folder (recursively with -r; -l adds size and\n"
        "modification time); a file lists itself. Items are sorted\n"
        "by path; -r of the whole sync root prints the listing in\n"
        "batches of about 100,000 as they arrive, each sorted"}},
      {"info", {1, 1, "info PATH", "details of a file or folder"}},
      {"mkdir", {1, 1, "mkdir PATH", "create a folder (parents must exist)"}},
      {"put",
       {1, 2, "put [--parallel N] [--part-size BYTES] LOCAL [REMOTE]",
        "upload a file (REMOTE defaults to /<basename>; a REMOTE\n"
        "ending in \"/\" names the folder); progress bar on a terminal.\n"
        "A large file goes in parts, N at once; an interrupted upload\n"
        "of the unchanged file continues where it stopped"}},
      {"get",
       {1, 2, "get [--parallel N] REMOTE [LOCAL]",
        "download a file (LOCAL defaults to ./<basename>), written\n"
        "atomically; a folder is refused. A large file may come in N\n"
        "ranges at once"}},
      {"rm", {1, SIZE_MAX, "rm PATH...", "delete files and folders; one batch when several"}},
      {"mv",
       {2, 2, "mv SRC DST", "move or rename a file or folder (into DST when it is a folder)"}},
      {"push",
       {1, 1, "push [--yes] [--parallel N] LOCALDIR",
        "mirror a local tree into the sync root; erases what the root\n"
        "holds first, after asking (--yes: without asking)"}},
      {"erase",
       {0, 0, "erase [--yes]", "empty the sync root, after asking (--yes: without asking)"}},
      {"watch",
       {0, 0, "watch [--count N]",
        "print each change as it arrives; stops after N changes or\n"
        "on SIGINT/SIGTERM"}},
      {"mirror",
       {1, 1, "mirror LOCALDIR [--idle-exit SECONDS]",
        "keep LOCALDIR a faithful copy of the sync root, following\n"
        "the change journal; runs until SIGINT/SIGTERM, or exits\n"
        "after SECONDS without changes once converged. A file edited\n"
        "in LOCALDIR is never overwritten: it is kept as a conflict\n"
        "copy beside the server's version. Remote items that cannot\n"
        "be written here (a name too long) are skipped and reported"}},
      {"sync",
       {1, 1, "sync LOCALDIR [--remote PATH] [--once] [--max-delete N] [--parallel N]",
        "two-way sync of LOCALDIR with PATH in the sync root (default:\n"
        "the root), following both sides until SIGINT/SIGTERM; --once\n"
        "runs one pass and prints a summary. Changed on both sides: the\n"
        "server's version keeps the name, the local one becomes a\n"
        "conflict copy. A pass deleting more than N items (default 50,\n"
        "or half the tracked ones) asks first; without a terminal the\n"
        "deletions are held (exit status 6). --device names this device\n"
        "in conflict copies; separate devices need separate --state-dir.\n"
        "--parallel: uploads and downloads at once (default 8)"}},
      {"signout", {0, 0, "signout", "end the stored session (qova stores none: says so)"}},
      {"help", {0, 1, "help [COMMAND]", "this text, or the usage of one command"}},
  };
  return commands;
}

// Reads a base-10 number for `option` and throws UsageError when the text is empty, has trailing
// characters, overflows a long, or is below `minimum`. For example, "--parallel 0" fails against
// minimum 1, and "8x" fails on the 'x'.
long ParseCount(const std::string& option, const std::string& text, long minimum) {
  // strtol sets errno only on failure, so a stale value left by an earlier call would otherwise
  // reject a valid number.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // The empty check is needed because strtol on "" returns 0 with `end` already at the terminator.
  if (text.empty() || *end != '\0' || errno != 0 || value < minimum)
    throw UsageError(option + " needs a whole number of at least " + std::to_string(minimum) +
                     ", not \"" + text + "\"");
  return value;
}

}  // namespace

Options Options::Parse(const std::vector<std::string>& argv) {
  Options options;
  // Set by "--"; after it, every word, even one starting with "-", is positional.
  bool onlyPositional = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // An empty word and a bare "-" count as positional. As the first positional word, an empty one
    // fails as an unknown command.
    if (onlyPositional || arg.empty() || arg[0] != '-' || arg == "-") {
      // The first positional word is the command. Global options may stand before or after it, but
      // command options are recognised only after it: "qova push --yes DIR" parses, while "qova
      // --yes push DIR" throws "unknown option".
      if (options.command.empty()) {
        if (!Commands().count(arg)) throw UsageError("unknown command \"" + arg + "\"");
        options.command = arg;
      } else {
        options.args.push_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      onlyPositional = true;
      continue;
    }
    // "--name=value" and "--name value" alike.
    const size_t equals = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
    const std::string name = arg.substr(0, equals);
    const bool inline_ = equals != std::string::npos;
    // Without an inline value, the lambda takes the next word and advances `i`, so that word is
    // not parsed again as an option or argument.
    auto value = [&]() -> std::string {
      if (!inline_ && i + 1 >= argv.size()) throw UsageError(name + " needs a value");
      std::string text = inline_ ? arg.substr(equals + 1) : argv[++i];
      if (text.empty()) throw UsageError(name + " needs a non-empty value");
      return text;
    };
    // A flag refuses an inline value: "--json=1" throws rather than being read as true.
    auto flag = [&](bool& target) {
      if (inline_) throw UsageError(name + " takes no value");
      target = true;
    };
    // Refused outright, so a password never has to be accepted from the argument list.
    if (name == "--password")
      throw UsageError(
          "passwords are never taken from arguments; set QOVA_PASSWORD or type it at the prompt");
    else if (name == "--server")
      options.server = value();
    else if (name == "--identity")
      options.identity = value();
    else if (name == "--ca")
      options.caFile = value();
    else if (name == "--user")
      options.user = value();
    else if (name == "--root")
      options.root = value();
    else if (name == "--device")
      options.device = value();
    else if (name == "--state-dir")
      options.stateDir = value();
    else if (name == "--log-file")
      options.logFile = value();
    else if (name == "-v")
      flag(options.verbose);
    else if (name == "--json")
      flag(options.json);
    else if (name == "-h" || name == "--help")
      flag(options.help);
    else if (name == "--version")
      flag(options.version);
    else if (name == "--create-root")
      flag(options.createRoot);
    else if (name == "--yes" && (options.command == "push" || options.command == "erase"))
      flag(options.yes);
    else if (name == "--count" && options.command == "watch")
      options.count = ParseCount(name, value(), 1);
    else if (name == "--idle-exit" && options.command == "mirror")
      options.idleExit = ParseCount(name, value(), 0);
    else if (name == "--remote" && options.command == "sync")
      options.remote = value();
    else if (name == "--once" && options.command == "sync")
      flag(options.once);
    else if (name == "--max-delete" && options.command == "sync")
      options.maxDelete = ParseCount(name, value(), 0);
    else if (name == "--parallel" && (options.command == "put" || options.command == "get" ||
                                      options.command == "push" || options.command == "sync"))
      options.parallel = ParseCount(name, value(), 1);
    else if (name == "--part-size" && (options.command == "put" || options.command == "push"))
      options.partSize = ParseCount(name, value(), 65536);
    else if (options.command == "ls" && name.size() > 1 && name[1] != '-' &&
             name.find_first_not_of("lr", 1) == std::string::npos) {
      options.longListing = options.longListing || name.find('l') != std::string::npos;
      options.recursive = options.recursive || name.find('r') != std::string::npos;
    } else {
      throw UsageError("unknown option \"" + name + "\"" +
                       (options.command.empty() ? "" : " for " + options.command));
    }
  }
  // "qova help ls" takes its topic from the first argument, and "qova ls --help" takes the command
  // itself. A bare "qova --help" leaves the topic empty, which selects the full text.
  if (options.command == "help") {
    options.help = true;
    if (!options.args.empty()) options.helpTopic = options.args[0];
  } else if (options.help) {
    options.helpTopic = options.command;
  }
  if (!options.helpTopic.empty() && !Commands().count(options.helpTopic))
    throw UsageError("no command \"" + options.helpTopic + "\"");
  // Returning here skips the argument counts, so "qova put --help" works without the LOCAL
  // argument that put requires.
  if (options.help || options.version) return options;
  if (options.command.empty()) throw UsageError("no command given");
  const CommandShape& shape = Commands().at(options.command);
  // The counts come from the table: "mv a" has one argument against a minimum of 2 and is refused.
  if (options.args.size() < shape.minArgs) throw UsageError(options.command + ": missing argument");
  if (options.args.size() > shape.maxArgs)
    throw UsageError(options.command + ": too many arguments");
  // The root must be a single folder name. The default "QOVA" passes, while "a/b", "a\b", "." and
  // ".." are refused. An empty name never reaches here, because value() rejects empty values.
  const std::string& root = options.root;
  if (root.find('/') != std::string::npos || root.find('\\') != std::string::npos || root == "." ||
      root == "..")
    throw UsageError("--root names one folder at the top of the server space, not a path");
  return options;
}

// Builds the usage line plus the summary, with the summary's first letter capitalised and a full
// stop added; returns "" for a name not in the table.
std::string Options::CommandHelp(const std::string& command) {
  const auto found = Commands().find(command);
  if (found == Commands().end()) return "";
  std::string summary = found->second.summary;
  // The cast to unsigned char keeps toupper defined for bytes above 127.
  if (!summary.empty())
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
  return "usage: qova [global options] " + std::string(found->second.usage) + "\n\n" + summary +
         ".\n\n(qova --help lists the global options and exit codes)\n";
}

// Lays out the command list in two columns. Each newline inside a summary becomes a newline plus
// 24 spaces. A usage shorter than 21 characters is padded to 22 after the two-space indent, so its
// summary starts at column 24: "info PATH" (9 characters) gets 13 spaces. A longer usage stands
// alone on its line, and its summary starts on the next line, indented 24.
std::string Options::HelpText() {
  std::string commands;
  for (const auto& [name, shape] : Commands()) {
    const std::string usage = shape.usage;
    const std::string indent(24, ' ');
    std::string lines;
    for (const char c : std::string(shape.summary))
      lines += c == '\n' ? "\n" + indent : std::string(1, c);
    if (usage.size() < 21)
      commands += "  " + usage + std::string(22 - usage.size(), ' ') + lines + "\n";
    else
      commands += "  " + usage + "\n" + indent + lines + "\n";
  }
  // The formatted command list is placed between the two raw-string halves, after the global
  // options and before the path rules and exit codes.
  return R"(usage: qova [global options] COMMAND [command args]
       qova help [COMMAND]

Global options (--name=value works as well as --name value):
  --server URL      sync service base URL (default: the library's setting); the
                    identity service is asked at the same URL unless --identity
                    names another
  --identity URL    identity service URL (default: --server, else the library's
                    setting)
  --ca FILE         extra trust anchor (PEM) for TLS
  --user NAME       user name; the password comes from the environment variable
                    QOVA_PASSWORD, or a prompt without echo on a terminal
  --root NAME       sync root folder on the server (default "QOVA"); a missing
                    one is created by push and mirror, otherwise only after
                    asking on a terminal or with --create-root
  --create-root     create a missing sync root without asking
  --device ID       device identifier (default: a stable id kept in the state folder)
  --state-dir DIR   settings and journal position (default ~/.local/state/qova)
  --log-file FILE   append the library's log lines to FILE (none by default)
  -v                library log lines on stderr
  --json            machine-readable output (one JSON document, or one JSON line
                    per event for watch and mirror)
  -h, --help        this text (after a command: that command's usage)
  --version         program and library version

Commands:
)" + commands +
         R"(
Remote paths are "/"-separated, relative to the sync root; the leading "/" is
optional. "//", "\", "." and ".." are refused.

Exit codes:
  0    success
  1    the operation failed at the service (the error is named on stderr)
  2    usage error: unknown command or option, missing argument, bad remote
       path, a folder given to get, a question that needs --yes
  3    local file problem: missing, unreadable, or cannot be written
  4    sign-in failed
  5    network or TLS failure
  6    mirror: remote items that cannot be written here were skipped (listed
       on stderr); everything else is mirrored. sync: items were skipped, or
       a deletion wave was held; everything else is synced
  130  interrupted by SIGINT (Ctrl-C; a running transfer is cancelled first)
  143  ended by SIGTERM (watch and mirror stop between changes first)
)";
}

}  // namespace qovacli
