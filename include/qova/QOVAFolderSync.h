#pragma once
// Two-way sync of a local folder with a remote folder of an open connection.
//
//   QOVAFolderSyncOptions options;
//   options.device = "laptop";
//   options.onEvent = &PrintEvent;
//   QOVAFolderSync pair(handle, "/home/me/Notes", "/Notes", options);
//   QOVAError result = pair.SyncOnce();  // one full reconciliation
//   pair.Follow();                       // until pair.Stop() from another thread
//
// A pass compares three trees: the local folder as scanned, the remote folder
// as listed, and the last synced state (kept in a database of its own in the
// state folder, never inside the synced folder). What changed on one side is
// done on the other; content changed on both sides keeps the remote version
// under the name and the local one as "<name> (conflict <device> <date>)<ext>",
// uploaded too. A local item is overwritten, moved or deleted only while it
// still is what the pass saw; a remote one only with the entity tag the pass
// saw as precondition. When either side changed under a pass, the pass ends
// and a new one starts from fresh listings.
//
// Deletion waves: when one pass would delete more than `maxDeleteCount`
// items, or more than `maxDeletePercent` % of the tracked items (counted
// only from kDeleteWaveFloor deletions up, so that a small folder can lose a
// file without a question), `onDeleteWave` is asked before anything is
// deleted. Without that callback, or when it answers false, the pass deletes
// nothing (on either side), applies everything else, and reports the held
// deletions as one FOLDER_SYNC_DELETIONS_HELD event; the items come back on
// the side that still has them only if the application decides so by
// answering true later.
//
// Thread safety: SyncOnce and Follow run on the calling thread (the control
// thread; callbacks run on it too, never on the threads that carry the
// transfers) and must not overlap. Stop may be called
// from any thread, also from a signal-handling thread. Nothing here throws;
// failures come back as QOVAError values.

#include <memory>
#include <string>
#include <vector>

#include "qova/QOVAError.h"
#include "qova/QOVAExport.h"
#include "qova/QOVAHandle.h"

namespace TavroQOVA {

// What happened to one item.
enum QOVAFolderSyncAction : int {
  FOLDER_SYNC_DOWNLOADED = 0,  // the remote file's content is now local
  FOLDER_SYNC_UPLOADED = 1,    // the local file's content is now remote
  FOLDER_SYNC_FOLDER_CREATED_LOCALLY = 2,
  FOLDER_SYNC_FOLDER_CREATED_REMOTELY = 3,
  FOLDER_SYNC_MOVED_LOCALLY = 4,   // path -> destPath, here
  FOLDER_SYNC_MOVED_REMOTELY = 5,  // path -> destPath, on the server
  FOLDER_SYNC_DELETED_LOCALLY = 6,
  FOLDER_SYNC_DELETED_REMOTELY = 7,
  // Both sides changed `path`: the local version was renamed to destPath
  // (and is uploaded under that name).
  FOLDER_SYNC_CONFLICT = 8,
  FOLDER_SYNC_SKIPPED = 9,          // not synced; `detail` says why
  FOLDER_SYNC_ERROR = 10,           // `error` and `detail` say what failed
  FOLDER_SYNC_DELETIONS_HELD = 11,  // a deletion wave was not applied; `count` items
};

struct QOVAFolderSyncEvent {
  QOVAFolderSyncAction action;
  const char* path;      // relative to the pair's folders, "/"-separated; "" for the pair
  const char* destPath;  // moves and conflicts; "" otherwise
  const char* detail;    // why (skips, errors), or ""
  QOVAErrorType error;   // FOLDER_SYNC_ERROR: the failure; QOVA_OK otherwise
  long long count;       // FOLDER_SYNC_DELETIONS_HELD: the deletions held back
};

// A pass about to delete many items.
struct QOVAFolderSyncDeleteWave {
  long long localDeletions;   // items this pass would delete here
  long long remoteDeletions;  // items it would delete on the server
  long long trackedItems;     // items synced before the pass
};

// Runs on the control thread; the strings live until it returns.
typedef void (*QOVAFolderSyncEventCallback)(const QOVAFolderSyncEvent& event, void* context);
// True: go on and delete. Runs on the control thread.
typedef bool (*QOVAFolderSyncDeleteWaveCallback)(const QOVAFolderSyncDeleteWave& wave,
                                                 void* context);

struct QOVAFolderSyncOptions {
  // Named in conflict copies; empty: "device".
  std::string device;
  // Identifies the account and service of the connection (e.g. the service
  // URL, the user and the sync root); part of the state database's name, so
  // that two accounts syncing the same folders never share a state.
  std::string account;
  // Where the state database lives; empty: the library's state folder.
  std::string stateFolder;
  // Deletion wave limits (see above); a negative value turns a limit off.
  long long maxDeleteCount = 50;
  int maxDeletePercent = 50;
  // Relative paths (with everything below them) that never sync.
  std::vector<std::string> excluded;
  // Follow: a full pass at least this often, whatever the watchers report.
  long rescanSeconds = 60;
  // Follow: how long local changes settle before the pass they start. A
  // remote change starts its pass at once: the service reports it complete.
  long settleMilliseconds = 300;
  // How many uploads and downloads of one pass run at once (1: one after
  // another; at most 64).
  int parallelTransfers = 8;

  QOVAFolderSyncEventCallback onEvent = nullptr;
  void* eventContext = nullptr;
  QOVAFolderSyncDeleteWaveCallback onDeleteWave = nullptr;
  void* deleteWaveContext = nullptr;
};

class QOVA_EXPORT QOVAFolderSync {
 public:
  // From this many deletions up the share limit counts.
  static const long long kDeleteWaveFloor = 10;

  // `handle` is an open connection, which must outlive this object;
  // `localFolder` an existing local folder (UTF-8); `remoteFolder` a folder
  // relative to the connection's sync root ("/" or "" for the root itself;
  // created when missing).
  QOVAFolderSync(const QOVAHandle& handle, const std::string& localFolder,
                 const std::string& remoteFolder, const QOVAFolderSyncOptions& options);
  ~QOVAFolderSync();
  QOVAFolderSync(const QOVAFolderSync&) = delete;
  QOVAFolderSync& operator=(const QOVAFolderSync&) = delete;

  // Reconciles until a pass applies its whole plan (a pass that found a side
  // changed under it is followed by another, a few times at most).
  // QOVA_OK when both sides agree, apart from skipped items and held
  // deletions; otherwise the first failure (also reported as an event).
  QOVAError SyncOnce();
  // Passes whenever either side changes (local changes as the file system
  // reports them, remote ones as the connection's change journal does) and
  // at least every rescanSeconds, until Stop(). Failed passes are reported
  // and tried again later. QOVA_OK after Stop(); a failure that a later pass
  // cannot cure (the state database, the local folder) ends it early.
  QOVAError Follow();
  // Ends Follow (or the running SyncOnce) soon: the transfers in flight are
  // cancelled, and a step that did not finish is not recorded.
  void Stop();

  // The state database of this pair (its full path).
  std::string StateFile() const;

  // Whether `name` (one path component, UTF-8) can be used as a local file
  // or folder name: remote items with other names are skipped.
  static bool IsUsableLocalName(const std::string& name);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace TavroQOVA
