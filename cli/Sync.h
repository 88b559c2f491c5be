#pragma once
// `qova sync LOCALDIR [--remote PATH] [--once] [--max-delete N]`: two-way sync
// of a local folder with a folder of the sync root (the root itself by
// default), through the library's QOVAFolderSync.
//
// One line per action and per conflict on stdout (a JSON line each with
// --json), skipped items and failures on stderr; --once ends with a summary
// line. The pair's state lives in the tool's state folder (--state-dir), so
// two devices on one machine need two state folders. A pass that would
// delete more than N items (default: 50, or half the tracked items) asks on
// a terminal; without one the deletions are held, everything else is
// applied, and the exit status is 6.
//
// Thread safety: Run() on the main thread, where the library's callbacks run
// too; the stopper thread only calls QOVAFolderSync::Stop.

#include <qova/QOVAError.h>
#include <qova/QOVAFolderSync.h>

#include <map>
#include <string>

#include "Options.h"
#include "Session.h"

namespace qovacli {

class Sync {
 public:
  Sync(const Options& options, Session& session) : options_(options), session_(session) {}
  int Run();

 private:
  static void OnEvent(const TavroQOVA::QOVAFolderSyncEvent& event, void* context);
  static bool OnDeleteWave(const TavroQOVA::QOVAFolderSyncDeleteWave& wave, void* context);
  void PrintSummary() const;

  const Options& options_;
  Session& session_;
  std::map<std::string, long long> counts_;  // action word -> items (control thread)
  bool skipped_ = false;                     // items skipped or deletions held
};

}  // namespace qovacli
