/*
 * Signs one user in and opens the library connection at the sync root, with helpers for folders,
 * yes/no prompts and a stored device id. SignIn must run first: it initialises the library, reads
 * the password and creates the auth session that Connect then uses. Connect builds the overrides
 * (server, state folder, device id) and may ask before creating a missing root. Disconnect and
 * SignOut undo these steps in reverse order. The destructor does the same, so an early return from
 * a command still ends the sign-in. DeviceId keeps its id in the folder that StateDir returns.
 */
#include "Session.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include <qova/QOVAAuthentication.h>
#include <qova/QOVAEng.h>
#include <qova/QOVAEngOverrides.h>
#include <qova/QOVANetworkSettings.h>

#include "ErrorReport.h"
#include "SignalWatcher.h"
#include "WideText.h"

namespace qovacli {

using TavroQOVA::QOVAAuthentication;
using TavroQOVA::QOVAEng;
using TavroQOVA::QOVAError;

// Calls mkdir on each prefix ending before a "/" and then on the whole path, tolerating EEXIST:
// "/a/b" tries "" (skipped), "/a" and "/a/b". Only folders created here get mode 0700. The final
// stat is needed because EEXIST also arises for a file with that name.
bool MakeFolders(const std::string& path) {
  if (path.empty()) return false;
  std::string partial;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    partial = path.substr(0, slash == std::string::npos ? path.size() : slash);
    if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

namespace {

// A random (version 4) UUID from the kernel's generator.
std::string NewUuid() {
  unsigned char bytes[16] = {};
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t got = ::read(fd, bytes, sizeof bytes);
    (void)got;
    ::close(fd);
  }
  // Sets the version nibble to 4 and the variant bits to binary 10, as RFC 4122 requires of a
  // random UUID.
  bytes[6] = (bytes[6] & 0x0F) | 0x40;
  bytes[8] = (bytes[8] & 0x3F) | 0x80;
  // 32 hex digits, 4 dashes and the terminating NUL need 37 bytes.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

}  // namespace

// Network settings of every request: a failed connection is retried after a
// short pause rather than the library's two minutes, which suit a
// background service but not a command someone waits for.
TavroQOVA::QOVANetworkSettings CliNetworkSettings() {
  TavroQOVA::QOVANetworkSettings settings;
  settings.OverrideRetryInterval(2);
  return settings;
}

// The answer is read from stdin and the question is written to stderr, so both must be terminals.
// Otherwise a script could block on a question nobody sees.
bool CanAsk() { return ::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO); }

bool AskYesNo(const std::string& question) {
  if (!CanAsk()) return false;
  std::cerr << question << " [y/N] " << std::flush;
  std::string line;
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') line += c;
  return line == "y" || line == "Y" || line == "yes" || line == "YES" || line == "Yes";
}

Session::~Session() {
  Disconnect();
  if (signedIn_) QOVAAuthentication::TerminateSession(auth_);
  // Best effort: the password should not linger in freed memory.
  std::fill(password_.begin(), password_.end(), '\0');
}

int Session::ReadPassword() {
  // A set environment variable wins, even an empty one, and then nothing is prompted.
  if (const char* env = ::getenv("QOVA_PASSWORD")) {
    password_ = env;
    return kExitOk;
  }
  if (!::isatty(STDIN_FILENO))
    return ReportFailure("no password: set QOVA_PASSWORD or run on a terminal", kExitSignIn);
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0)
    return ReportFailure("cannot read the terminal", kExitSignIn);
  // Registered before echo is turned off, so a signal during typing makes SignalWatcher put echo
  // back before the process exits.
  SignalWatcher::Instance().SetTerminalRestore(STDIN_FILENO, saved);
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // ECHONL still echoes the newline, so the cursor moves on after Enter while the password stays
  // hidden.
  quiet.c_lflag |= ECHONL;
  std::cerr << "Password for " << options_.user << ": " << std::flush;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  std::string line;
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') line += c;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  SignalWatcher::Instance().ClearTerminalRestore();
  // After the swap, `line` holds the previous contents of password_, and those are zeroed too.
  password_.swap(line);
  std::fill(line.begin(), line.end(), '\0');
  return kExitOk;
}

std::string Session::StateDir() {
  // --state-dir wins, otherwise $HOME/.local/state/qova is used. A failure is reported here and
  // signalled by "", which callers turn into kExitLocal.
  std::string dir = options_.stateDir;
  if (dir.empty()) {
    const char* home = ::getenv("HOME");
    if (!home || !*home) {
      ReportFailure("no HOME: name a state folder with --state-dir", kExitLocal);
      return "";
    }
    dir = std::string(home) + "/.local/state/qova";
  }
  if (!MakeFolders(dir)) {
    ReportFailure("cannot create the state folder " + dir + ": " + std::strerror(errno),
                  kExitLocal);
    return "";
  }
  return dir;
}

std::string Session::DeviceId(const std::string& stateDir) {
  // --device overrides the stored id. Otherwise the first line of "device-id" is used with its
  // CR/LF stripped, and an empty file counts as missing, so a new id is made.
  if (!options_.device.empty()) return options_.device;
  const std::string path = stateDir + "/device-id";
  if (FILE* in = std::fopen(path.c_str(), "r")) {
    char buffer[128] = {};
    const bool read = std::fgets(buffer, sizeof buffer, in) != nullptr;
    std::fclose(in);
    std::string id = read ? buffer : "";
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    if (!id.empty()) return id;
  }
  // Written under a temporary name and renamed, so two first runs at once
  // both end with one whole id.
  std::string id = NewUuid();
  const std::string temp = path + ".tmp-" + std::to_string(::getpid());
  if (FILE* out = std::fopen(temp.c_str(), "w")) {
    std::fputs((id + "\n").c_str(), out);
    const bool ok = std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
    std::fclose(out);
    // The rename replaces the file in one step. If writing or renaming fails, the new id still
    // serves this run but is not stored, so the next run makes another.
    if (ok && std::rename(temp.c_str(), path.c_str()) == 0) return id;
    std::remove(temp.c_str());
  }
  return id;
}

int Session::SignIn() {
  // --user is checked before the library is initialised, so a usage error costs nothing.
  if (options_.user.empty())
    return ReportFailure(options_.command + ": --user is required", kExitUsage);
  if (!options_.caFile.empty()) {
    if (::access(options_.caFile.c_str(), R_OK) != 0)
      return ReportFailure(
          "cannot read the CA file " + options_.caFile + ": " + std::strerror(errno), kExitLocal);
    ::setenv("QOVA_CA_FILE", options_.caFile.c_str(), 1);
  }
  // The library keeps its settings below the user's configuration folder
  // but does not create that folder (its log files used to).
  const char* xdg = ::getenv("XDG_CONFIG_HOME");
  const char* home = ::getenv("HOME");
  // Only an absolute XDG_CONFIG_HOME is used; otherwise $HOME/.config is created. The result is
  // ignored.
  if (xdg && xdg[0] == '/')
    MakeFolders(xdg);
  else if (home && *home)
    MakeFolders(std::string(home) + "/.config");
  QOVAEng::QOVAInitialize();
  if (int code = ReadPassword()) return code;
  QOVAError created =
      QOVAAuthentication::CreateNewSession(IdentityUrl(), CliNetworkSettings(), nullptr, auth_);
  if (created.GetQOVAError() != TavroQOVA::QOVA_OK) {
    ReportError("sign-in", created);
    return IsNetworkFailure(created) ? kExitNetwork : kExitSignIn;
  }
  std::string unused;
  QOVAError signedIn =
      QOVAAuthentication::SetUserCredentials(auth_, options_.user, password_, unused);
  if (signedIn.GetQOVAError() != TavroQOVA::QOVA_OK) {
    const std::string info = QOVAAuthentication::GetInfoString(auth_);
    // The session is ended here and signedIn_ stays false, so the destructor does not end it a
    // second time.
    QOVAAuthentication::TerminateSession(auth_);
    std::cerr << "qova: sign-in of " << options_.user
              << " failed: " << DescribeError(signedIn, Operation::kSignIn)
              << (info.empty() || info == signedIn.Error() ? "" : " - " + info) << std::endl;
    return IsNetworkFailure(signedIn) ? kExitNetwork : kExitSignIn;
  }
  signedIn_ = true;
  return kExitOk;
}

int Session::Connect(const ConnectOptions& connect) {
  // A caller-supplied folder is created here as well, because StateDir is what creates the default
  // one.
  std::string stateDir = connect.stateDir.empty() ? StateDir() : connect.stateDir;
  if (stateDir.empty()) return kExitLocal;
  if (!MakeFolders(stateDir))
    return ReportFailure("cannot create the state folder " + stateDir + ": " + std::strerror(errno),
                         kExitLocal);
  TavroQOVA::QOVAEngOverrides overrides;
  if (!options_.server.empty()) overrides.SyncBase(options_.server);
  overrides.SyncStateDir(stateDir);
  overrides.ForcePosixPaths(connect.posixPaths);
  overrides.ForceCheckJournalCount(connect.forceJournalCount);
  overrides.AppInfo("qova-cli", "1.0", "");
  overrides.NetworkSettings(CliNetworkSettings());
  const bool create = connect.createRoot || options_.createRoot;
  overrides.SkipDirCreation(!create);
  const std::string device = DeviceId(StateDir());
  QOVAError result =
      QOVAEng::CreateQOVAConnection(auth_, ToWide(options_.root), device, handle_, &overrides);
  // With `missing` set, an absent root is reported to the caller and is not a failure. connected_
  // stays false, so Disconnect does nothing afterwards.
  if (result.GetQOVAError() == TavroQOVA::QOVA_ERR_NOT_FOUND && !create && connect.missing) {
    *connect.missing = true;
    return kExitOk;
  }
  if (result.GetQOVAError() == TavroQOVA::QOVA_ERR_NOT_FOUND && !create) {
    const std::string missing =
        "the sync root \"" + options_.root + "\" does not exist on the server";
    // Without a terminal, AskYesNo returns false without asking, so scripts fail with a hint
    // instead of silently creating a root.
    if (!AskYesNo("qova: " + missing + ". Create it?"))
      return ReportFailure(missing + " (check --root; --create-root creates it)", kExitService);
    // The second attempt differs from the first only in allowing the root to be created.
    overrides.SkipDirCreation(false);
    result =
        QOVAEng::CreateQOVAConnection(auth_, ToWide(options_.root), device, handle_, &overrides);
  }
  if (result.GetQOVAError() != TavroQOVA::QOVA_OK) {
    const int code = ReportError("cannot open the sync root \"" + options_.root + "\"", result);
    // The code from ReportError is replaced for state-folder and authorisation errors, so these
    // map to their own exit codes.
    if (result.GetQOVAError() == TavroQOVA::QOVA_ERR_STATE_DIR) return kExitLocal;
    if (result.GetQOVAError() == TavroQOVA::QOVA_ERR_UNAUTHORIZED) return kExitSignIn;
    return code;
  }
  connected_ = true;
  return kExitOk;
}

void Session::Disconnect() {
  if (!connected_) return;
  // Cleared first, so a later call (for example from the destructor after SignOut) does nothing.
  connected_ = false;
  // A long poll waiting at the service would hold the worker's stop up, and
  // one that starts just after a cancellation would too: requests are
  // cancelled again and again until the removal has stopped the worker.
  std::mutex mutex;
  std::condition_variable changed;
  bool removed = false;  // guarded by mutex
  // The canceller works on this copy, taken before the connection is removed.
  TavroQOVA::QOVAHandle handle = handle_;
  std::thread canceller([&] {
    std::unique_lock<std::mutex> lock(mutex);
    // Each round waits up to 200 ms, so 600 rounds bound the loop to roughly two minutes. The
    // predicate ends a wait as soon as `removed` is set.
    for (int round = 0; round < 600 && !removed; ++round) {  // two minutes at most
      lock.unlock();
      QOVAEng::KillOutstandingRequests(handle);
      lock.lock();
      changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return removed; });
    }
  });
  QOVAEng::RemoveQOVAConnection(handle_);
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Setting the flag under the mutex keeps the canceller from missing the notification between
    // its check and its wait.
    removed = true;
  }
  changed.notify_all();
  canceller.join();
}

int Session::SignOut() {
  Disconnect();
  if (!signedIn_) return kExitOk;
  // Cleared before the call, so the destructor does not end the session again even if this attempt
  // fails.
  signedIn_ = false;
  QOVAError result = QOVAAuthentication::TerminateSession(auth_);
  if (result.GetQOVAError() != TavroQOVA::QOVA_OK) return ReportError("sign-out", result);
  return kExitOk;
}

}  // namespace qovacli
