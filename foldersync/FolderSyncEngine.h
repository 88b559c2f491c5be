#pragma once
// The engine behind QOVAFolderSync: one control thread (the caller of
// SyncOnce or Follow) lists the remote folder, scans the local one, loads the
// merge base, plans, and applies the plan step by step. Each step first
// checks that the state it relies on still holds (the local item by its
// stat facts, MD5 when those do not settle it; the remote one by its entity
// tag as the request's precondition), then acts, then records its base
// change in one transaction. A side that changed under a pass ends the pass
// and starts a new one from fresh listings.
//
// Uploads and downloads run on a transfer pool, several at once: the control
// thread hands over consecutive transfers whose paths do not overlap, and
// every other step waits until the transfers it could depend on ended.
// What a transfer did is told (events) and recorded (one transaction per
// step) by the control thread when it takes the transfer back.
//
// Thread safety: SyncOnce and Follow on one thread at a time (the control
// thread, where the callbacks run too); Stop and Wake from any thread.
// wakeMutex_ guards the wake-up flag; stop_ is atomic; wakeFd_ is set once
// at construction (Wake writes to it, the control thread reads it). Upload
// and Download run on pool workers: they read only the options, the roots,
// guard_ and handle_ (whose requests may run side by side) and write only
// their own Outcome. Everything else belongs to the control thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foldersync/LocalGuard.h"
#include "foldersync/SyncPlan.h"
#include "foldersync/SyncStateDb.h"
#include "foldersync/SyncTree.h"
#include "qova/QOVAError.h"
#include "qova/QOVAFileObj.h"
#include "qova/QOVAFolderSync.h"
#include "qova/QOVAHandle.h"

namespace TavroQOVA {
namespace foldersync {

class LocalWatcher;

class FolderSyncEngine {
 public:
  FolderSyncEngine(const QOVAHandle& handle, const std::string& localFolder,
                   const std::string& remoteFolder, const QOVAFolderSyncOptions& options);
  ~FolderSyncEngine();

  QOVAError SyncOnce();
  QOVAError Follow();
  void Stop();
  // A side may have changed: Follow runs a pass soon.
  void Wake();

  std::string StateFile() const { return stateFile_; }

  // Test seam: runs on the thread of each upload or download (a pool worker
  // when transfers run side by side) right before its request, with the
  // step's path. Set before SyncOnce or Follow.
  void SetBeforeTransferForTest(std::function<void(const std::string& path)> hook) {
    beforeTransfer_ = std::move(hook);
  }

  // How many passes one SyncOnce runs at most when sides keep changing
  // under it.
  static const int kMaxPasses = 5;

 private:
  enum class StepResult { Done, Stale, Failed, Skipped };
  // What one step did, told and recorded by the control thread.
  struct Told {
    QOVAFolderSyncAction action;
    std::string path, destPath, detail;
    QOVAErrorType error;
  };
  struct Outcome {
    QOVAError failure;                // when Failed
    std::vector<Told> events;         // in the order they happened
    std::vector<BaseChange> changes;  // recorded in one transaction when Done
    void Tell(QOVAFolderSyncAction action, const std::string& path,
              const std::string& destPath = "", const std::string& detail = "",
              QOVAErrorType error = QOVA_OK) {
      events.push_back({action, path, destPath, detail, error});
    }
    StepResult Keep(std::vector<BaseChange> recorded) {
      changes = std::move(recorded);
      return StepResult::Done;
    }
  };
  struct PassResult {
    bool stale = false;  // a side changed under the pass: plan again
    QOVAError failure;   // the first failure of the pass
  };

  using Clock = std::chrono::steady_clock;

  // The long poll's page callback; `context` is the engine.
  static QOVAError OnPage(QOVAFileObjList& items, void* context);
  QOVAError Open();
  PassResult Pass();
  // Follow's wait: until a side hints at a change (true), or until `until`,
  // a second at most.
  bool WaitForHint(LocalWatcher* watcher, Clock::time_point until);
  // Gives the pages a pass freed back to the system.
  static void ReleaseFreedMemory();
  // Gives base entries recorded without the remote item's id the listed
  // one. False when the state could not be written.
  bool FillRemoteIds(const SyncTree& remote, SyncTree& base, QOVAError& failure);
  // After the last pass of SyncOnce: the same from a fresh listing, when
  // entries lack the id.
  QOVAError FinishIds();
  // Asks about a deletion wave (`trackedItems`: the base's size); false:
  // the plan's deletions are held.
  bool DeletionsAllowed(const SyncPlan& plan, long long trackedItems);
  // Applies the plan's steps from the control thread; `result` says why
  // the pass ended early.
  void ApplySteps(const SyncPlan& plan, bool deletionsAllowed, PassResult& result);
  // Tells and records what a step did (on the control thread); true when
  // the pass must end: a side changed, or a failure the next steps share.
  bool Settle(StepResult applied, Outcome& out, PassResult& result);
  // The step itself, on the calling thread; nothing told or recorded yet.
  StepResult Apply(const SyncStep& step, Outcome& out);
  StepResult CreateLocalFolder(const SyncStep& step, Outcome& out);
  StepResult CreateRemoteFolder(const SyncStep& step, Outcome& out);
  StepResult Download(const SyncStep& step, Outcome& out);  // any thread
  StepResult Upload(const SyncStep& step, Outcome& out);    // any thread
  StepResult MoveLocal(const SyncStep& step, Outcome& out);
  StepResult MoveRemote(const SyncStep& step, Outcome& out);
  StepResult DeleteLocal(const SyncStep& step, Outcome& out);
  StepResult DeleteRemote(const SyncStep& step, Outcome& out);
  StepResult ConflictRename(const SyncStep& step, Outcome& out);
  // A failed remote request: Stale for a precondition or a vanished item,
  // Skipped for an item the server refuses, Failed otherwise.
  StepResult RemoteFailure(const SyncStep& step, const QOVAError& error, const std::string& what,
                           Outcome& out) const;
  // A transfer not made, or broken off, because Stop was called.
  StepResult Cancelled(Outcome& out) const;
  // A local act that did not happen: Stale when the item changed, Failed
  // (reported) for a disk error.
  StepResult GuardFailure(const std::string& path, LocalGuard::Result result,
                          const std::string& error, Outcome& out) const;
  // Writes base changes in one transaction; a database failure ends the
  // pass. Control thread.
  StepResult Record(const std::vector<BaseChange>& changes, QOVAError& failure);
  // The remote item's current facts (id, tag, MD5); false when it is gone.
  bool RemoteFacts(const std::string& path, SyncEntry& entry, QOVAError& error);

  void Event(QOVAFolderSyncAction action, const std::string& path, const std::string& destPath = "",
             const std::string& detail = "", QOVAErrorType error = QOVA_OK, long long count = 0);
  std::string Local(const std::string& relative) const;
  bool Excluded(const std::string& path) const;

  QOVAHandle handle_;
  std::string localRoot_;
  LocalGuard guard_;        // every act on a local item goes through it
  std::string remoteRoot_;  // "" or "/a/b", below the connection's sync root
  QOVAFolderSyncOptions options_;
  std::string stateFile_;
  std::unique_ptr<SyncStateDb> db_;
  bool rootChecked_ = false;  // the remote folder was found or created
  enum class WaveAnswer { Unasked, Yes, No };
  WaveAnswer waveAnswer_ = WaveAnswer::Unasked;  // of the running SyncOnce

  std::function<void(const std::string&)> beforeTransfer_;

  std::atomic<bool> stop_{false};
  std::mutex wakeMutex_;
  bool wake_ = false;  // guarded by wakeMutex_
  // Readable after Wake: Follow waits on it with the watcher's descriptor.
  // -1 when it could not be made; Follow then looks at wake_ in short steps.
  const int wakeFd_;
};

}  // namespace foldersync
}  // namespace TavroQOVA
