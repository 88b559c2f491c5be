#pragma once
// The commands of `qova`, each run once on the main thread against one
// Session. Run() signs in (when the command needs it), dispatches, and
// returns the exit code; every failure has been reported on stderr by then.
//
// Thread safety: one object, on the main thread. The watch callback runs on
// the library's long-poll worker thread and touches only the WatchState
// it is given (its own lock).

#include <string>

#include <qova/QOVAFileObj.h>

#include "Options.h"
#include "RemotePath.h"
#include "Session.h"

namespace qovacli {

class Commands {
 public:
  Commands(const Options& options, Session& session) : options_(options), session_(session) {}
  int Run();

 private:
  int Ls();
  int Info();
  int Mkdir();
  int Put();
  int Get();
  int Rm();
  int Mv();
  int Push();
  int Erase();
  int Watch();
  int SignOut();
  // Before push and erase: the number of items that go, confirmed on a
  // terminal; refused without one unless --yes was given.
  int ConfirmEmptyRoot();
  // --parallel and --part-size, handed to the library before any transfer.
  void ApplyTransferOptions() const;

  // Parses every remote path argument before anything is asked of the
  // service; throws RemotePathError.
  void CheckRemoteArgs() const;
  // Type, entity tag and details of one remote item (the root is a folder).
  int Lookup(const RemotePath& path, TavroQOVA::QOVAFileObj& item, bool quiet = false);
  void Print(const std::string& text, const std::string& json) const;

  const Options& options_;
  Session& session_;
};

// "file", "folder", "mount" ...
std::string TypeWord(int fileObjType);
// "created", "deleted", "updated", "tags", "moved", "rejected", "listed".
std::string ChangeWord(int changeType);
// "/a/b" from an item's ParentPath and Name (POSIX form).
std::string ItemPath(const TavroQOVA::QOVAFileObj& item);
std::string ItemJson(const TavroQOVA::QOVAFileObj& item);

}  // namespace qovacli
