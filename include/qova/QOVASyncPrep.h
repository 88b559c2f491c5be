#pragma once
// Prepares a user's server space for tests and demonstrations: empties a
// sync-root folder, or mirrors a local folder tree into it. It works only
// through the library's public operations: each call signs the user in,
// opens a connection under the device identifier "QOVATestMachine", does its
// work and always removes the connection and ends the session again, on
// failure paths too.
//
// Thread safety: no lock. An object runs one operation at a time (Handle is
// the connection of the operation in progress); distinct objects may run at
// once from distinct threads. UpdateServer's parallel uploads share the
// connection handle read-only, which the facade allows.

#include <string>

#include "qova/QOVAExport.h"
#include "qova/QOVAHandle.h"

namespace TavroQOVA {
class QOVANetworkSettings;
}  // namespace TavroQOVA

class QOVA_EXPORT QOVASyncPrep {
 public:
  // Uploads run in waves of max(maxParallelUploads, 5) threads.
  explicit QOVASyncPrep(int maxParallelUploads = 10);
  QOVASyncPrep(const QOVASyncPrep& other) = default;
  QOVASyncPrep& operator=(const QOVASyncPrep& other) = default;

  void SetLoginInfo(const std::string& userName, const std::string& password);

  // Identity and sync service base URLs; an empty one (the default) means the
  // library's own setting (stored endpoint, else the build's default).
  void SetServiceURLs(const std::string& identityURL, const std::string& syncURL);

  // Deletes every folder and file directly in the sync root `serverDir`
  // ("\" are read as "/"). True only when every deletion succeeded.
  bool EraseServerDir(const std::string& serverDir, TavroQOVA::QOVANetworkSettings& settings);

  // Makes `serverDir` a copy of the local folder `localDir`: erases it, then
  // creates every sub-folder (parents first) and uploads every regular file,
  // one after another or in parallel waves; finally resets the user's
  // journal. False without signing in when `localDir` is missing or cannot be
  // read; false when signing in, erasing, a folder creation or an upload
  // failed (it stops at the first failure, or after the failing wave).
  // Symbolic links to folders and special files are skipped.
  bool UpdateServer(const std::string& localDir, const std::string& serverDir,
                    TavroQOVA::QOVANetworkSettings& settings, bool parallel);

 private:
  int MaxParallelUploads;
  std::string UserName;
  std::string Password;
  std::string IdentityURL;
  std::string SyncURL;
  TavroQOVA::QOVAHandle Handle;
};
