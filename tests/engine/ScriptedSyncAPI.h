#pragma once
// ScriptedSyncAPI: a QOVASyncAPI for tests. It records every call and answers
// from a script instead of talking to a service. Hand it to the engine with
// QOVAEngOverrides::SyncAPI; the engine never destroys it.
//
// Recording. Every one of the twenty operations appends a Call: `Op` is the
// operation's name exactly as declared ("AssetExists", "ListCollection" ...)
// and `Args` its arguments as strings, in declaration order:
//   - the QOVAAuthHandle as its AuthKey;
//   - strings as given (in/out strings as they were on entry);
//   - a QOVAFilePath as its UTF-8 path;
//   - progress and context each as "null" or "set";
//   - bool as "true"/"false";
//   - a QOVABatchJob as the InternalPath of its items joined by "|";
//   - out-only arguments (lists, QOVAFileObj, long&) are not recorded.
// So `AssetExists(auth, "R", "dromel.store")` is recorded as
// {"AssetExists", {"<auth key>", "R", "dromel.store"}}. Read with Calls(),
// CallsTo(op), CallCount(op); ClearCalls() empties the record.
//
// Scripting. Each operation answers with the first queued Reply for its name
// (Script(op, reply) / Script(op, QOVAError)), else with the operation's
// default (SetDefault(op, reply)), else QOVA_OK with empty out values. The
// reply's out values are written as listed on Reply below; a Reply's
// Progress pairs are reported through the call's progress callback, if any,
// on the calling thread, before it returns.
//
// Faults. ThrowOn(op, count) makes the next `count` calls of `op` (-1: all)
// throw std::runtime_error after recording, to exercise callers' exception
// handling. Block(op) makes calls of `op` wait, after recording, until
// Release(op); WaitForBlocked(op, n, timeout) waits until n callers are
// waiting. Release every blocked caller before destroying the object.
//
// Destruction. SetDestroyedFlag(counter) increments `counter` when the
// object is destroyed (for ownership tests).
//
// Thread safety: every member may be called from any thread; one mutex
// guards all scripting and recording state and is never held while a caller
// is blocked, a progress callback runs, or an exception is thrown.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qova/QOVASyncAPI.h"

namespace qovatest {

using TavroQOVA::QOVAAuthHandle;
using TavroQOVA::QOVABatchJob;
using TavroQOVA::QOVAError;
using TavroQOVA::QOVAErrorType;
using TavroQOVA::QOVAFileObj;
using TavroQOVA::QOVAFileObjList;
using TavroQOVA::QOVAFilePath;
using TavroQOVA::QOVAProgressCallback;

class ScriptedSyncAPI : public TavroQOVA::QOVASyncAPI {
 public:
  struct Call {
    std::string Op;
    std::vector<std::string> Args;
  };

  // One scripted answer. Out values, by operation:
  //   GetRequestID: RequestId (default "request-<n>", n counting calls from 1)
  //   GetJournal: Items replaces changes; NextPosition; Position, when set,
  //               replaces the in/out position
  //   DoLongPoll: JournalLink and NextLink, each written only when set
  //   DownloadAsset: ETag
  //   AssetInfo: Info
  //   ListCollection: Items appended; ETag
  //   Batch*: BatchStatus[i] becomes the StatusCode of item i
  //   GetBatchDeleteSizeLimit: Limit
  struct Reply {
    Reply() = default;
    Reply(const QOVAError& error) : Error(error) {}  // NOLINT: scripts read better
    Reply(QOVAErrorType type) : Error(type) {}       // NOLINT

    QOVAError Error;
    QOVAFileObjList Items;
    QOVAFileObj Info;
    std::string ETag;
    std::string NextPosition;
    std::optional<std::string> Position;
    std::optional<std::string> JournalLink;
    std::optional<std::string> NextLink;
    std::string RequestId;
    long Limit = 0;
    std::vector<int> BatchStatus;
    std::vector<std::pair<long long, long long>> Progress;
  };

  explicit ScriptedSyncAPI(const std::string& syncBase = "/R") : QOVASyncAPI(syncBase) {}
  ~ScriptedSyncAPI() override {
    if (destroyed_) destroyed_->fetch_add(1);
  }

  // --- scripting -------------------------------------------------------------
  void Script(const std::string& op, const Reply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_[op].push_back(reply);
  }
  void SetDefault(const std::string& op, const Reply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaults_[op] = reply;
  }
  void ThrowOn(const std::string& op, int count = 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    throws_[op] = count;
  }
  void Block(const std::string& op) {
    std::lock_guard<std::mutex> lock(mutex_);
    blocked_[op] = true;
  }
  void Release(const std::string& op) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      blocked_[op] = false;
    }
    changed_.notify_all();
  }
  void ReleaseAll() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& entry : blocked_) entry.second = false;
    }
    changed_.notify_all();
  }
  bool WaitForBlocked(const std::string& op, int count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return waiting_[op] >= count; });
  }
  void SetDestroyedFlag(std::atomic<int>* counter) { destroyed_ = counter; }

  // --- record ------------------------------------------------------------------
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<Call> CallsTo(const std::string& op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Call> matching;
    for (const Call& call : calls_)
      if (call.Op == op) matching.push_back(call);
    return matching;
  }
  size_t CallCount(const std::string& op) const { return CallsTo(op).size(); }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

  // --- the twenty operations --------------------------------------------------
  std::string GetRequestID(const std::string& seed) override {
    const Reply reply = Enter("GetRequestID", {seed});
    if (!reply.RequestId.empty()) return reply.RequestId;
    return "request-" + std::to_string(++requestCounter_);
  }
  void KillOutstandingRequests() override { Enter("KillOutstandingRequests", {}); }
  QOVAError GetJournal(QOVAAuthHandle auth, std::string& position, const std::string& filterPath,
                       QOVAFileObjList& changes, std::string& nextPosition) override {
    const Reply reply = Enter("GetJournal", {auth.AuthKey(), position, filterPath});
    changes = reply.Items;
    nextPosition = reply.NextPosition;
    if (reply.Position) position = *reply.Position;
    return reply.Error;
  }
  QOVAError DoLongPoll(QOVAAuthHandle auth, std::string& journalLink,
                       std::string& nextLink) override {
    const Reply reply = Enter("DoLongPoll", {auth.AuthKey(), journalLink, nextLink});
    if (reply.JournalLink) journalLink = *reply.JournalLink;
    if (reply.NextLink) nextLink = *reply.NextLink;
    return reply.Error;
  }
  QOVAError UploadAsset(QOVAAuthHandle auth, QOVAFilePath localFile, const std::string& folder,
                        const std::string& name, const std::string& etag,
                        const std::string& creationTime, const std::string& modificationTime,
                        QOVAProgressCallback progress, void* context) override {
    const Reply reply =
        Enter("UploadAsset", {auth.AuthKey(), localFile.GetQOVAFilePath(), folder, name, etag,
                              creationTime, modificationTime, Shown(progress), Shown(context)});
    Report(reply, progress, context);
    return reply.Error;
  }
  QOVAError DownloadAsset(QOVAAuthHandle auth, const std::string& folder, const std::string& name,
                          QOVAFilePath destination, QOVAProgressCallback progress, void* context,
                          std::string& etag) override {
    const Reply reply =
        Enter("DownloadAsset", {auth.AuthKey(), folder, name, destination.GetQOVAFilePath(),
                                Shown(progress), Shown(context)});
    Report(reply, progress, context);
    etag = reply.ETag;
    return reply.Error;
  }
  QOVAError RemoveAsset(QOVAAuthHandle auth, const std::string& folder, const std::string& name,
                        const std::string& etag, QOVAProgressCallback progress,
                        void* context) override {
    const Reply reply =
        Enter("RemoveAsset", {auth.AuthKey(), folder, name, etag, Shown(progress), Shown(context)});
    Report(reply, progress, context);
    return reply.Error;
  }
  QOVAError RenameAsset(QOVAAuthHandle auth, const std::string& folder, const std::string& name,
                        const std::string& newName, QOVAProgressCallback progress,
                        void* context) override {
    const Reply reply = Enter(
        "RenameAsset", {auth.AuthKey(), folder, name, newName, Shown(progress), Shown(context)});
    Report(reply, progress, context);
    return reply.Error;
  }
  QOVAError MoveAsset(QOVAAuthHandle auth, const std::string& sourceFolder,
                      const std::string& sourceName, const std::string& destinationFolder,
                      const std::string& destinationName, QOVAProgressCallback progress,
                      void* context) override {
    const Reply reply =
        Enter("MoveAsset", {auth.AuthKey(), sourceFolder, sourceName, destinationFolder,
                            destinationName, Shown(progress), Shown(context)});
    Report(reply, progress, context);
    return reply.Error;
  }
  QOVAError AssetInfo(QOVAAuthHandle auth, const std::string& folder, const std::string& name,
                      QOVAFileObj& info) override {
    const Reply reply = Enter("AssetInfo", {auth.AuthKey(), folder, name});
    info = reply.Info;
    return reply.Error;
  }
  QOVAError AssetExists(QOVAAuthHandle auth, const std::string& folder,
                        const std::string& name) override {
    return Enter("AssetExists", {auth.AuthKey(), folder, name}).Error;
  }
  QOVAError MakeCollection(QOVAAuthHandle auth, const std::string& parent, const std::string& name,
                           QOVAProgressCallback progress, void* context) override {
    const Reply reply =
        Enter("MakeCollection", {auth.AuthKey(), parent, name, Shown(progress), Shown(context)});
    Report(reply, progress, context);
    return reply.Error;
  }
  QOVAError RemoveCollection(QOVAAuthHandle auth, const std::string& folder,
                             const std::string& etag, QOVAProgressCallback progress,
                             void* context) override {
    const Reply reply =
        Enter("RemoveCollection", {auth.AuthKey(), folder, etag, Shown(progress), Shown(context)});
    Report(reply, progress, context);
    return reply.Error;
  }
  QOVAError RenameCollection(QOVAAuthHandle auth, const std::string& folder,
                             const std::string& newFolder, QOVAProgressCallback progress,
                             void* context) override {
    const Reply reply = Enter("RenameCollection",
                              {auth.AuthKey(), folder, newFolder, Shown(progress), Shown(context)});
    Report(reply, progress, context);
    return reply.Error;
  }
  QOVAError MoveCollection(QOVAAuthHandle auth, const std::string& folder,
                           const std::string& newFolder, QOVAProgressCallback progress,
                           void* context) override {
    const Reply reply = Enter("MoveCollection",
                              {auth.AuthKey(), folder, newFolder, Shown(progress), Shown(context)});
    Report(reply, progress, context);
    return reply.Error;
  }
  QOVAError ListCollection(QOVAAuthHandle auth, const std::string& folder, QOVAFileObjList& items,
                           std::string& etag, bool recursive) override {
    const Reply reply =
        Enter("ListCollection", {auth.AuthKey(), folder, recursive ? "true" : "false"});
    items.insert(items.end(), reply.Items.begin(), reply.Items.end());
    etag = reply.ETag;
    return reply.Error;
  }
  QOVAError BatchDelete(QOVAAuthHandle auth, QOVABatchJob& job) override {
    const Reply reply = Enter("BatchDelete", {auth.AuthKey(), JobPaths(job)});
    WriteStatus(reply, job);
    return reply.Error;
  }
  QOVAError BatchMove(QOVAAuthHandle auth, const std::string& targetFolder,
                      QOVABatchJob& job) override {
    const Reply reply = Enter("BatchMove", {auth.AuthKey(), targetFolder, JobPaths(job)});
    WriteStatus(reply, job);
    return reply.Error;
  }
  QOVAError BatchArchive(QOVAAuthHandle auth, QOVABatchJob& job) override {
    const Reply reply = Enter("BatchArchive", {auth.AuthKey(), JobPaths(job)});
    WriteStatus(reply, job);
    return reply.Error;
  }
  QOVAError GetBatchDeleteSizeLimit(QOVAAuthHandle auth, long& limit) override {
    const Reply reply = Enter("GetBatchDeleteSizeLimit", {auth.AuthKey()});
    limit = reply.Limit;
    return reply.Error;
  }

 private:
  static std::string Shown(const void* pointer) { return pointer ? "set" : "null"; }
  static std::string Shown(QOVAProgressCallback callback) { return callback ? "set" : "null"; }

  static std::string JobPaths(const QOVABatchJob& job) {
    std::string joined;
    for (size_t i = 0; i < job.Items.size(); ++i) {
      if (i) joined += "|";
      joined += job.Items[i].InternalPath();
    }
    return joined;
  }

  static void WriteStatus(const Reply& reply, QOVABatchJob& job) {
    for (size_t i = 0; i < reply.BatchStatus.size() && i < job.Items.size(); ++i)
      job.Items[i].StatusCode(reply.BatchStatus[i]);
  }

  static void Report(const Reply& reply, QOVAProgressCallback progress, void* context) {
    if (!progress) return;
    for (const auto& step : reply.Progress) progress(step.first, step.second, context);
  }

  // Records the call, applies the fault hooks and picks the answer.
  Reply Enter(const std::string& op, std::vector<std::string> args) {
    std::unique_lock<std::mutex> lock(mutex_);
    calls_.push_back(Call{op, std::move(args)});
    if (blocked_[op]) {
      ++waiting_[op];
      changed_.notify_all();
      changed_.wait(lock, [&] { return !blocked_[op]; });
      --waiting_[op];
    }
    auto thrown = throws_.find(op);
    if (thrown != throws_.end() && thrown->second != 0) {
      if (thrown->second > 0) --thrown->second;
      lock.unlock();
      throw std::runtime_error("scripted failure in " + op);
    }
    auto queued = queued_.find(op);
    if (queued != queued_.end() && !queued->second.empty()) {
      Reply reply = queued->second.front();
      queued->second.pop_front();
      return reply;
    }
    auto fallback = defaults_.find(op);
    return fallback != defaults_.end() ? fallback->second : Reply();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  std::map<std::string, std::deque<Reply>> queued_;
  std::map<std::string, Reply> defaults_;
  std::map<std::string, int> throws_;
  std::map<std::string, bool> blocked_;
  std::map<std::string, int> waiting_;
  std::atomic<int>* destroyed_ = nullptr;
  std::atomic<long> requestCounter_{0};
};

}  // namespace qovatest
