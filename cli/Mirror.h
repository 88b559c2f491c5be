#pragma once
// `qova mirror LOCALDIR`: keeps a local folder a faithful copy of the sync
// root by following the change journal.
//
// First start: a full listing, every file downloaded (or kept when its MD5
// matches), everything local that the listing lacks removed; a marker in the
// mirror's own state folder records that this finished. Then the library's
// long-poll worker delivers journal pages; a page is accepted (and the
// library stores the journal position) only after every item of it has been
// applied and made durable, so a kill at any moment loses nothing: the page
// comes again and applying it again is harmless. Each item is reconciled
// with the server's current state of the paths it names (download when the
// MD5 differs, delete when the server has nothing there), which makes
// applying idempotent. Files are written under ".qova-part-*" names and
// renamed into place after fsync; leftovers of a killed run are removed at
// start. Remote names unusable as local names ("..", "/", control
// characters) or refused by the local file system (too long) are skipped
// with a warning and listed in the mirror's ledger until the server drops
// them; the exit status then says so. Nothing is written outside LOCALDIR
// and no local symbolic link is followed.
//
// A local file is replaced or removed only while its content is what the
// mirror last wrote there (the ledger keeps its MD5); a file edited here is
// renamed to a conflict copy beside it first, and an event says so.
//
// Thread safety: Run() on the main thread; OnPage on the long-poll worker
// thread. They share the atomics below, the apply lock and the output lock.

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <qova/QOVAError.h>
#include <qova/QOVAFileObj.h>
#include <qova/QOVANotification.h>

#include "MirrorLedger.h"
#include "Options.h"
#include "Session.h"

namespace qovacli {

class Mirror {
 public:
  Mirror(const Options& options, Session& session) : options_(options), session_(session) {}
  int Run();

  // The library's change callback; `context` is the Mirror.
  static TavroQOVA::QOVAError OnPage(TavroQOVA::QOVAFileObjList& items, void* context);
  // The library's notices, on stderr while the mirror is not stopping.
  static TavroQOVA::QOVAError OnNotification(TavroQOVA::QOVANotification notification);

 private:
  using Components = std::vector<std::string>;

  int Prepare();
  int InitialSync();
  int ApplyPage(const TavroQOVA::QOVAFileObjList& items);
  int Apply(const TavroQOVA::QOVAFileObj& item);
  // Brings one path in line with the server: removed when the server has
  // nothing there, a folder made, a file downloaded unless its MD5 matches
  // `md5` (without a digest, fetched only when missing and `refresh`).
  int Reconcile(const Components& path, const std::string& md5, bool refresh);
  // Every item below a folder that came here without a local copy.
  int ReconcileTree(const Components& folder);
  int EnsureFile(const Components& path, const std::string& md5);
  int EnsureFolder(const Components& path);
  int RemoveLocal(const Components& path);
  void Prune(const std::set<std::string>& keep);
  // Removes what is at `path`: files of the mirror's own and emptied
  // folders go, edited files are set aside, conflict copies stay.
  int Clear(const Components& path);
  // Renames the file (or folder) at `path` to a free conflict-copy name.
  int SetAside(const Components& path);
  // MD5 of the regular file at `path`; empty when there is none.
  std::string LocalMd5(const Components& path) const;
  // Whether content `localMd5` at `path` was changed here (it is neither
  // the mirror's own nor `incoming`, what would replace it).
  bool IsLocalEdit(const Components& path, const std::string& localMd5,
                   const std::string& incoming) const;

  // False for paths outside the root, and for unsafe names: skipped with a
  // warning, or no longer skipped when the item is `gone` from the server.
  bool SplitItem(const std::string& parent, const std::string& name, Components& out, bool gone);
  // Notes an item that cannot be written here (warned once); returns the
  // code that lets the page go on.
  int Skip(const std::string& path, const std::string& reason);
  // A failed local operation on `path`: skipped when the item's name is at
  // fault, else reported with kExitLocal.
  int LocalFailure(const Components& path, const std::string& what, int error);
  // Lists what stays skipped; kExitSkipped when anything does.
  int ReportSkipped();
  std::string Local(const Components& path) const;
  void Event(const std::string& action, const std::string& path, const std::string& detail = "");

  const Options& options_;
  Session& session_;
  std::string localRoot_;
  std::string stateDir_;
  // Touched only while a page is applied (under applyMutex_) or before the
  // worker starts.
  MirrorLedger ledger_;
  bool following_ = false;  // the first listing is done; set before the worker starts

  mutable std::mutex outputMutex_;  // one line at a time on stdout and stderr
  // Held while a page is applied; the main thread takes it before the
  // process ends, so it never ends in the middle of an item.
  std::mutex applyMutex_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> busy_{false};
  std::atomic<long long> lastActivity_{0};  // steady-clock milliseconds
  std::atomic<int> refusals_{0};            // pages refused in a row
  std::atomic<int> lastFailure_{0};         // exit code of the last refusal
};

}  // namespace qovacli
