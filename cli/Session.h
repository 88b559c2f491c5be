#pragma once
// One signed-in user and, once Connect succeeded, one connection at the sync
// root. The destructor removes the connection and ends the sign-in session
// (revoking its tokens), so no token outlives the program: nothing is stored.
//
// Thread safety: used by the main thread only; Handle() copies may be used
// by other threads (the library's facade is thread-safe).

#include <string>

#include <qova/QOVAAuthHandle.h>
#include <qova/QOVAHandle.h>
#include <qova/QOVANetworkSettingsBase.h>

#include "Options.h"

namespace qovacli {

struct ConnectOptions {
  std::string stateDir;  // empty: the program's state folder
  bool posixPaths = false;
  int forceJournalCount = 0;  // journal read after this many quiet long polls
  bool createRoot = false;    // a missing sync root is created (else: --create-root or a question)
  bool* missing = nullptr;    // set: a missing root sets *missing and is no failure
};

class Session {
 public:
  explicit Session(const Options& options) : options_(options) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Initialises the library, reads the password (QOVA_PASSWORD or a prompt
  // without echo) and signs in. Returns an exit code; failures are reported.
  int SignIn();
  // Opens the connection at the sync root. A missing root is created only
  // when asked to (ConnectOptions, --create-root, or yes to a question on a
  // terminal): a mistyped --root must not become a new sync root. Returns an
  // exit code.
  int Connect(const ConnectOptions& connect);
  // Stops the connection's long-poll worker (between pages, after its
  // outstanding requests are cancelled) and removes the connection.
  void Disconnect();
  // Ends the sign-in session now. Returns an exit code.
  int SignOut();

  TavroQOVA::QOVAHandle& Handle() { return handle_; }
  const std::string& UserName() const { return options_.user; }
  const std::string& Password() const { return password_; }
  // --identity, else --server (the development server answers both), else
  // empty: the library's setting.
  std::string IdentityUrl() const {
    return options_.identity.empty() ? options_.server : options_.identity;
  }

  // The state folder (created, readable by the user alone); empty with a
  // reported failure.
  std::string StateDir();

 private:
  int ReadPassword();
  std::string DeviceId(const std::string& stateDir);

  const Options& options_;
  std::string password_;
  TavroQOVA::QOVAAuthHandle auth_;
  TavroQOVA::QOVAHandle handle_;
  bool signedIn_ = false;
  bool connected_ = false;
};

// Network settings of every request the program makes.
TavroQOVA::QOVANetworkSettings CliNetworkSettings();

// Asks `question` on the terminal and reads the answer; true for "y" or
// "yes". False without asking when stdin or stderr is not a terminal.
bool AskYesNo(const std::string& question);
bool CanAsk();

// Creates `path` and missing parents with mode 0700; false on failure.
bool MakeFolders(const std::string& path);

}  // namespace qovacli
