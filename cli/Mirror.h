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
// characters) are skipped with a warning; nothing is written outside
// LOCALDIR and no local symbolic link is followed.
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

#include "Options.h"
#include "Session.h"

namespace qovacli {

class Mirror {
 public:
  Mirror(const Options& options, Session& session) : options_(options), session_(session) {}
  int Run();

  // The library's change callback; `context` is the Mirror.
  static TavroQOVA::QOVAError OnPage(TavroQOVA::QOVAFileObjList& items, void* context);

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

  // False (with a warning) for paths outside the root or with unsafe names.
  bool SplitItem(const std::string& parent, const std::string& name, Components& out) const;
  std::string Local(const Components& path) const;
  void Event(const std::string& action, const std::string& path, const std::string& detail = "");

  const Options& options_;
  Session& session_;
  std::string localRoot_;
  std::string stateDir_;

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
