// QOVA in a few lines: sign in, open a connection at a sync root, list it,
// upload a file and follow changes made elsewhere for a minute.
//
//   QOVA_PASSWORD=... quickstart https://localhost:8443 alice notes.txt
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
static QOVAError OnChanges(QOVAFileObjList& changes, void*) {
  for (const QOVAFileObj& item : changes) std::printf("changed: %s\n", U(item.Name).c_str());
  return QOVA_OK;  // accepted: the stored journal position moves past this page
}

int main(int argc, char** argv) {
  if (argc != 4 || !std::getenv("QOVA_PASSWORD")) return 2;
  const std::string service = argv[1], user = argv[2], file = argv[3];

  // --- the README's example starts here ---
  QOVAEng::QOVAInitialize();
  QOVAAuthHandle auth;
  std::string unused;
  QOVAAuthentication::CreateNewSession(service, QOVANetworkSettings(), nullptr, auth);
  if (QOVAAuthentication::SetUserCredentials(auth, user, std::getenv("QOVA_PASSWORD"), unused) != QOVA_OK) return 1;
  QOVAEngOverrides overrides;
  overrides.SyncBase(service);  // the sync service lives at the same address here
  QOVAHandle handle;  // a connection at the sync root "QOVA" (created when missing)
  if (QOVAEng::CreateQOVAConnection(auth, W("QOVA"), "my-laptop", handle, &overrides) != QOVA_OK) return 1;
  QOVAFileObjList items;
  std::string etag;
  QOVAEng::ListFolder(handle, W("/"), items, etag, false);
  for (const QOVAFileObj& item : items) std::printf("%s\n", U(item.Name).c_str());
  QOVAEng::UploadFile(handle, QOVAFilePath(file), W("/"), W("notes.txt"), "", "", nullptr, nullptr,
                      FILE_TRANSFER_DEFAULT);
  QOVAEng::RegisterLongPoll(handle, &OnChanges, nullptr);  // starts a worker thread
  std::this_thread::sleep_for(std::chrono::minutes(1));
  QOVAEng::RemoveQOVAConnection(handle);  // stops the worker
  QOVAAuthentication::TerminateSession(auth);
  // --- and ends here ---
  return 0;
}
