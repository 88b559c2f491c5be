// QOVA in a few lines: sign in, open a connection at a sync root, list it,
// upload a file and follow changes made elsewhere for a minute.
//
//   QOVA_PASSWORD=... quickstart https://localhost:8443 alice notes.txt
//
// Against the development server, QOVA_CA_FILE=<its data folder>/ca.pem
// makes the library trust its certificate.
//
// Built with the library so that it keeps compiling; it needs a running
// service (the development server will do) to do anything.

#include <qova/qova.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

using namespace TavroQOVA;

// The facade takes UTF-16 paths; QOVAFilePath converts to and from UTF-8.
static QOVAWString W(const std::string& utf8) { return QOVAFilePath(utf8).GetHostFilePath(); }
static std::string U(const QOVAWString& utf16) { return QOVAFilePath(utf16).GetQOVAFilePath(); }

// Runs on the connection's long-poll worker thread, once per page of changes.
// The first page of a new connection lists the whole tree.
static QOVAError OnChanges(QOVAFileObjList& changes, void*) {
  for (const QOVAFileObj& item : changes) std::printf("changed: %s\n", U(item.Name).c_str());
  std::fflush(stdout);  // seen at once, also when the output is a file or pipe
  return QOVA_OK;       // accepted: the stored journal position moves past this page
}

// Names the failed step and the error on stderr: its type, its status (an
// HTTP status, or below 100 a transfer code) and its message.
static int Fail(const char* step, const QOVAError& error) {
  std::fflush(stdout);
  std::fprintf(stderr, "quickstart: %s failed: error %d, status %u: %s\n", step,
               static_cast<int>(error.GetQOVAError()), error.StatusCode(), error.Error().c_str());
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 4 || !std::getenv("QOVA_PASSWORD")) {
    std::fprintf(stderr,
                 "usage: QOVA_PASSWORD=... quickstart SERVICE_URL USER FILE\n"
                 "(QOVA_CA_FILE=ca.pem trusts the development server's certificate)\n");
    return 2;
  }
  const std::string service = argv[1], user = argv[2], file = argv[3];

  // --- the README's example starts here ---
  QOVAEng::QOVAInitialize();
  QOVAAuthHandle auth;
  std::string unused;
  QOVAError result =
      QOVAAuthentication::CreateNewSession(service, QOVANetworkSettings(), nullptr, auth);
  if (result != QOVA_OK) return Fail("connecting to the identity service", result);
  result = QOVAAuthentication::SetUserCredentials(auth, user, std::getenv("QOVA_PASSWORD"), unused);
  if (result != QOVA_OK) return Fail("sign-in", result);
  QOVAEngOverrides overrides;
  overrides.SyncBase(service);  // the sync service lives at the same address here
  QOVAHandle handle;            // a connection at the sync root "QOVA" (created when missing)
  result = QOVAEng::CreateQOVAConnection(auth, W("QOVA"), "my-laptop", handle, &overrides);
  if (result != QOVA_OK) return Fail("opening the sync root", result);
  QOVAFileObjList items;
  std::string etag;
  result = QOVAEng::ListFolder(handle, W("/"), items, etag, false);
  if (result != QOVA_OK) return Fail("listing", result);
  for (const QOVAFileObj& item : items) std::printf("%s\n", U(item.Name).c_str());
  std::fflush(stdout);
  result = QOVAEng::UploadFile(handle, QOVAFilePath(file), W("/"), W("notes.txt"), "", "", nullptr,
                               nullptr, FILE_TRANSFER_DEFAULT);
  if (result != QOVA_OK &&
      result != QOVA_ERR_PRECONDITION)  // precondition: notes.txt exists already
    return Fail("uploading", result);
  QOVAEng::RegisterLongPoll(handle, &OnChanges, nullptr);  // starts a worker thread
  std::this_thread::sleep_for(std::chrono::minutes(1));
  QOVAEng::RemoveQOVAConnection(handle);  // stops the worker
  QOVAAuthentication::TerminateSession(auth);
  // --- and ends here ---
  return 0;
}
