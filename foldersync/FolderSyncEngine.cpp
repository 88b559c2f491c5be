#include "foldersync/FolderSyncEngine.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <utility>

#include "foldersync/FileDigest.h"
#include "foldersync/LocalNames.h"
#include "foldersync/LocalScanner.h"
#include "foldersync/LocalWatcher.h"
#include "foldersync/RemoteTree.h"
#include "foldersync/SyncPlanner.h"
#include "foldersync/TransferPool.h"
#include "foldersync/UploadAnswer.h"
#include "mondrix/Unicode.h"
#include "qova/QOVAEng.h"
#include "qova/QOVAFileObj.h"
#include "qova/QOVAFilePath.h"
#include "support/QOVAPropStore.h"

namespace TavroQOVA {
namespace foldersync {

namespace {

namespace fs = std::filesystem;

bool Ok(const QOVAError& error) { return error.GetQOVAError() == QOVA_OK; }

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Hex64(std::uint64_t value) {
  char text[20];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// FNV-1a: a stable name for the pair's database.
std::uint64_t Fnv(const std::string& key) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : key) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

// --- the local side, as a step checks it right before acting --------------

enum class LocalKind { Absent, File, Folder, Other, Unreadable };

LocalKind StatLocal(const std::string& path, SyncEntry& entry) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0)
    return errno == ENOENT ? LocalKind::Absent : LocalKind::Unreadable;
  entry = SyncEntry();
  entry.inode = info.st_ino;
  if (S_ISDIR(info.st_mode)) {
    entry.kind = EntryKind::Folder;
    return LocalKind::Folder;
  }
  if (!S_ISREG(info.st_mode)) return LocalKind::Other;
  entry.kind = EntryKind::File;
  entry.size = info.st_size;
  entry.mtimeNs =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
  return LocalKind::File;
}

std::int64_t NowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A write this long after a file's recorded time changes that time, on the
// usual Linux file systems (as the scanner assumes).
const std::int64_t kSettleNs = ScanOptions().settleNs;

std::string FileMd5(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  std::string hex;
  int error = 0;
  if (!Md5OfOpenFile(fd, hex, error)) hex.clear();
  ::close(fd);
  return hex;
}

// True when the local file still holds the bytes an upload sent (`sentMd5`):
// its facts are still the scanned ones, and either it was last written well
// before the upload began reading it (a later write would have changed its
// time) or it is hashed again once such a write would show, with the same
// digest.
bool HoldsSent(const std::string& path, const SyncEntry& scanned, std::int64_t startedNs,
               const std::string& sentMd5) {
  const auto unchanged = [&] {
    SyncEntry now;
    return StatLocal(path, now) == LocalKind::File && now.size == scanned.size &&
           now.mtimeNs == scanned.mtimeNs && now.inode == scanned.inode;
  };
  if (!unchanged()) return false;
  if (startedNs - scanned.mtimeNs >= kSettleNs) return true;
  const std::int64_t wait = scanned.mtimeNs + kSettleNs - NowNs();
  // (A time in the future is not waited for.)
  if (wait > kSettleNs) return false;
  if (wait > 0) {
    const timespec pause{0, static_cast<long>(wait)};
    ::nanosleep(&pause, nullptr);
  }
  return FileMd5(path) == sentMd5 && unchanged();
}

// Both sides' facts of an item both sides agree on.
SyncEntry Merged(const SyncEntry& local, const SyncEntry& remote) {
  SyncEntry entry = local;
  entry.remoteId = remote.remoteId;
  entry.etag = remote.etag;
  if (entry.md5.empty()) entry.md5 = remote.md5;
  if (entry.kind == EntryKind::File && entry.size == 0) entry.size = remote.size;
  return entry;
}

BaseChange Put(const std::string& path, const SyncEntry& entry) {
  BaseChange change;
  change.kind = BaseChange::Kind::Put;
  change.path = path;
  change.entry = entry;
  return change;
}

BaseChange Erase(const std::string& path) {
  BaseChange change;
  change.kind = BaseChange::Kind::Erase;
  change.path = path;
  return change;
}

BaseChange MoveSubtree(const std::string& path, const std::string& destPath) {
  BaseChange change;
  change.kind = BaseChange::Kind::MoveSubtree;
  change.path = path;
  change.destPath = destPath;
  return change;
}

bool IsTransfer(const SyncStep& step) {
  return step.kind == StepKind::Upload || step.kind == StepKind::Download;
}

// Steps that read or change nothing but the item at their own path.
bool TouchesOnlyItsPath(const SyncStep& step) {
  switch (step.kind) {
    case StepKind::CreateLocalFolder:
    case StepKind::CreateRemoteFolder:
    case StepKind::RecordBase:
    case StepKind::ForgetBase:
    case StepKind::Skip:
      return true;
    default:
      return false;
  }
}

bool Overlap(const std::string& a, const std::string& b) {
  return IsSameOrBelow(a, b) || IsSameOrBelow(b, a);
}

bool IsDeletion(const SyncStep& step) {
  return step.kind == StepKind::DeleteLocal || step.kind == StepKind::DeleteRemote;
}

// Failures that concern the connection or the service as a whole: the pass
// ends, because the next steps would fail the same way.
bool EndsPass(QOVAErrorType type) {
  switch (type) {
    case QOVA_ERR_UNAUTHORIZED:
    case QOVA_ERR_INVALID_HANDLE:
    case QOVA_ERR_SERVER:
    case QOVA_ERR_UNAVAILABLE:
    case QOVA_ERR_TIMEOUT:
    case QOVA_ERR_CANCELLED:
    case QOVA_ERR_NOT_INITIALIZED:
    case QOVA_ERR_TRANSFER_E:
    case QOVA_ERR_TRANSFER_F:
    case QOVA_ERR_UNKNOWN:
    case QOVA_ERR_CLOCK_SKEW:
      return true;
    default:
      return false;
  }
}

// The library's state folder: where its store file lives.
std::string LibraryStateFolder() {
  const std::string store = QOVAPropStore::Instance().FilePath().GetQOVAFilePath();
  const size_t slash = store.rfind('/');
  return slash == std::string::npos ? std::string() : store.substr(0, slash);
}

// The folder as an absolute path without links, so that the state's name
// does not depend on how the folder was named.
std::string CanonicalFolder(const std::string& folder) {
  std::error_code error;
  const fs::path canonical = fs::weakly_canonical(fs::path(folder), error);
  std::string out = error ? folder : canonical.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

FolderSyncEngine::FolderSyncEngine(const QOVAHandle& handle, const std::string& localFolder,
                                   const std::string& remoteFolder,
                                   const QOVAFolderSyncOptions& options)
    : handle_(handle),
      localRoot_(CanonicalFolder(localFolder)),
      guard_(localRoot_),
      remoteRoot_(NormaliseRemoteFolder(remoteFolder)),
      options_(options),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (options_.device.empty()) options_.device = "device";
  std::string folder = options_.stateFolder.empty() ? LibraryStateFolder() : options_.stateFolder;
  if (folder.empty()) folder = ".";
  stateFile_ = folder + "/foldersync-" +
               Hex64(Fnv(options_.account + '\n' + remoteRoot_ + '\n' + localRoot_)) + ".db";
}

FolderSyncEngine::~FolderSyncEngine() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::string FolderSyncEngine::Local(const std::string& relative) const {
  return relative.empty() ? localRoot_ : localRoot_ + "/" + relative;
}

bool FolderSyncEngine::Excluded(const std::string& path) const {
  if (IsPartFileName(BaseName(path))) return true;
  for (const std::string& excluded : options_.excluded)
    if (!excluded.empty() && IsSameOrBelow(path, excluded)) return true;
  return false;
}

void FolderSyncEngine::Event(QOVAFolderSyncAction action, const std::string& path,
                             const std::string& destPath, const std::string& detail,
                             QOVAErrorType error, long long count) {
  if (!options_.onEvent) return;
  QOVAFolderSyncEvent event{action, path.c_str(), destPath.c_str(), detail.c_str(), error, count};
  options_.onEvent(event, options_.eventContext);
}

QOVAError FolderSyncEngine::Open() {
  if (db_) return QOVAError(QOVA_OK);
  struct stat info;
  if (::stat(localRoot_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    Event(FOLDER_SYNC_ERROR, "", "", "the local folder " + localRoot_ + " cannot be used",
          QOVA_ERR_TRANSFER_A);
    return QOVAError(QOVA_ERR_TRANSFER_A);
  }
  std::error_code ignored;
  fs::create_directories(fs::path(stateFile_).parent_path(), ignored);
  std::string error;
  db_ = SyncStateDb::Open(stateFile_, error);
  if (!db_) {
    Event(FOLDER_SYNC_ERROR, "", "", "cannot open the state " + stateFile_ + ": " + error,
          QOVA_ERR_STATE_DIR);
    return QOVAError(QOVA_ERR_STATE_DIR);
  }
  // Part files of a run that was killed; never under a real name.
  guard_.RemoveStaleParts();
  return QOVAError(QOVA_OK);
}

QOVAError FolderSyncEngine::SyncOnce() {
  waveAnswer_ = WaveAnswer::Unasked;
  QOVAError opened = Open();
  if (!Ok(opened)) return opened;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    if (stop_.load()) return QOVAError(QOVA_ERR_CANCELLED);
    const PassResult result = Pass();
    if (!Ok(result.failure)) return result.failure;
    if (!result.stale) return FinishIds();
  }
  Event(FOLDER_SYNC_ERROR, "", "", "the folders kept changing during every pass",
        QOVA_ERR_PRECONDITION);
  return QOVAError(QOVA_ERR_PRECONDITION);
}

QOVAError FolderSyncEngine::FinishIds() {
  // Entries written without the item's id get it from a fresh listing now,
  // so that a move made before the next pass is told as a move.
  SyncTree base, remote;
  std::string error;
  if (!db_->Load(base, error)) return QOVAError(QOVA_OK);  // the next pass reports it
  const bool missing = std::any_of(base.begin(), base.end(),
                                   [](const auto& item) { return item.second.remoteId.empty(); });
  if (!missing) return QOVAError(QOVA_OK);
  std::vector<SkippedItem> skipped;
  const QOVAError listed = ListRemoteTree(handle_, remoteRoot_, nullptr, nullptr, remote, skipped);
  if (!Ok(listed)) return QOVAError(QOVA_OK);  // the next pass tries again
  QOVAError failure;
  FillRemoteIds(remote, base, failure);
  return failure;
}

FolderSyncEngine::PassResult FolderSyncEngine::Pass() {
  PassResult result;
  SyncTree remote, local, base;
  std::vector<SkippedItem> skipped, localSkipped;
  QOVAError listed = ListRemoteTree(
      handle_, remoteRoot_,
      [](const std::string& name) { return QOVAFolderSync::IsUsableLocalName(name); },
      [this](const std::string& path) { return Excluded(path); }, remote, skipped);
  if (listed.GetQOVAError() == QOVA_ERR_NOT_FOUND && !rootChecked_ && !remoteRoot_.empty()) {
    // A missing remote folder is made (with its parents), as a new pair starts.
    std::string made;
    size_t start = 1;
    while (start <= remoteRoot_.size()) {
      size_t slash = remoteRoot_.find('/', start);
      if (slash == std::string::npos) slash = remoteRoot_.size();
      const RemotePlace place = PlaceOf(made, remoteRoot_.substr(start, slash - start));
      QOVAEng::MakeFolder(handle_, place.folder, place.name);
      made = remoteRoot_.substr(0, slash);
      start = slash + 1;
    }
    listed = ListRemoteTree(
        handle_, remoteRoot_,
        [](const std::string& name) { return QOVAFolderSync::IsUsableLocalName(name); },
        [this](const std::string& path) { return Excluded(path); }, remote, skipped);
  }
  if (!Ok(listed)) {
    Event(FOLDER_SYNC_ERROR, "", "", "cannot list the remote folder", listed.GetQOVAError());
    result.failure = listed;
    return result;
  }
  rootChecked_ = true;
  std::string error;
  if (!db_->Load(base, error)) {
    Event(FOLDER_SYNC_ERROR, "", "", "cannot read the state: " + error, QOVA_ERR_STATE_DIR);
    result.failure = QOVAError(QOVA_ERR_STATE_DIR);
    return result;
  }
  if (!FillRemoteIds(remote, base, result.failure)) return result;
  ScanOptions scan;
  scan.excluded = [this](const std::string& path) { return Excluded(path); };
  // A new local file is compared by content only with a remote item at its
  // path; one that is only uploaded is hashed by the upload.
  scan.needsDigest = [&remote](const std::string& path) { return remote.count(path) != 0; };
  if (!ScanLocal(localRoot_, base, scan, local, localSkipped, error)) {
    Event(FOLDER_SYNC_ERROR, "", "", "cannot read the local folder: " + error, QOVA_ERR_TRANSFER_A);
    result.failure = QOVAError(QOVA_ERR_TRANSFER_A);
    return result;
  }
  // Skipped items are reported through the plan's Skip steps.
  PlanOptions planOptions;
  for (const SkippedItem& item : skipped) planOptions.remoteSkipped[item.path] = item.reason;
  for (const SkippedItem& item : localSkipped) planOptions.localSkipped[item.path] = item.reason;
  planOptions.device = options_.device;
  planOptions.nowSeconds = static_cast<std::int64_t>(std::time(nullptr));
  // The trees go into the planner: nothing below needs them, and a pass
  // over a large folder should not hold them twice.
  const long long tracked = static_cast<long long>(base.size());
  const SyncPlan plan = PlanSync(std::move(local), std::move(remote), std::move(base), planOptions);
  const bool deletionsAllowed = DeletionsAllowed(plan, tracked);
  // The listing and the trees are gone: the steps, which may take long,
  // hold only the plan.
  ReleaseFreedMemory();
  ApplySteps(plan, deletionsAllowed, result);
  return result;
}

void FolderSyncEngine::ApplySteps(const SyncPlan& plan, bool deletionsAllowed, PassResult& result) {
  const size_t width = static_cast<size_t>(std::clamp(options_.parallelTransfers, 1, 64));
  const size_t transfers =
      static_cast<size_t>(std::count_if(plan.steps.begin(), plan.steps.end(), IsTransfer));
  // A worker fills its own entry; the map itself is the control thread's.
  struct Running {
    const SyncStep* step;
    Outcome out;
    StepResult applied = StepResult::Failed;
  };
  std::map<size_t, std::unique_ptr<Running>> running;  // by the step's index
  // Declared after `running`, so that an early exit joins the workers
  // before their entries go.
  std::unique_ptr<TransferPool> pool;
  if (width > 1 && transfers > 1)
    pool = std::make_unique<TransferPool>(static_cast<int>(std::min(width, transfers)));
  bool ended = false;
  const auto collect = [&] {
    for (size_t index : pool->Finished(std::chrono::milliseconds(100))) {
      const auto found = running.find(index);
      if (Settle(found->second->applied, found->second->out, result)) ended = true;
      running.erase(found);
    }
    // A request that began after Stop's cancellation is cancelled now.
    if (stop_.load() && !running.empty()) QOVAEng::KillOutstandingRequests(handle_);
  };
  const auto overlapsRunning = [&running](const SyncStep& step) {
    return std::any_of(running.begin(), running.end(), [&step](const auto& entry) {
      const std::string& busy = entry.second->step->path;
      return Overlap(busy, step.path) || (!step.destPath.empty() && Overlap(busy, step.destPath));
    });
  };

  bool cancelled = false;
  for (size_t index = 0; index < plan.steps.size() && !ended; ++index) {
    const SyncStep& step = plan.steps[index];
    if (!deletionsAllowed && IsDeletion(step)) continue;
    if (pool) {
      // Transfers and the steps that touch nothing else run beside the
      // transfers of other paths; a move, deletion or conflict rename runs
      // after all of them, as the plan's order assumes.
      const bool beside = IsTransfer(step) || TouchesOnlyItsPath(step);
      while (!ended && !stop_.load() && !running.empty() &&
             (!beside || overlapsRunning(step) || (IsTransfer(step) && running.size() >= width)))
        collect();
    }
    if (stop_.load()) {
      cancelled = true;
      break;
    }
    if (ended) break;
    if (pool && IsTransfer(step)) {
      Running* entry = running.emplace(index, std::make_unique<Running>()).first->second.get();
      entry->step = &step;
      pool->Submit(index, [this, entry] {
        try {
          entry->applied = Apply(*entry->step, entry->out);
        } catch (...) {  // nothing may leave a worker
          entry->out.failure = QOVAError(QOVA_ERR_EXCEPTION);
          entry->applied = StepResult::Failed;
        }
      });
      continue;
    }
    Outcome out;
    const StepResult applied = Apply(step, out);
    if (Settle(applied, out, result)) ended = true;
  }
  while (!running.empty()) collect();
  if (cancelled) result.failure = QOVAError(QOVA_ERR_CANCELLED);
}

bool FolderSyncEngine::Settle(StepResult applied, Outcome& out, PassResult& result) {
  for (const Told& told : out.events)
    Event(told.action, told.path, told.destPath, told.detail, told.error);
  if (applied == StepResult::Done && !out.changes.empty())
    applied = Record(out.changes, out.failure);
  if (applied == StepResult::Stale) {
    result.stale = true;
    return true;
  }
  if (applied != StepResult::Failed) return false;
  if (Ok(result.failure)) result.failure = out.failure;
  const QOVAErrorType type = out.failure.GetQOVAError();
  return EndsPass(type) || type == QOVA_ERR_STATE_DIR;
}

bool FolderSyncEngine::FillRemoteIds(const SyncTree& remote, SyncTree& base, QOVAError& failure) {
  // Entries recorded without the item's id (a folder creation's answer, an
  // upload whose answer did not name it) get it here, where the listed file
  // still carries the very tag that was recorded (the same version, so the
  // same item). A folder's tag changes with its children, and a folder holds
  // no content to lose: the listed folder at the path is taken for it.
  std::vector<BaseChange> changes;
  for (auto& [path, entry] : base) {
    if (!entry.remoteId.empty()) continue;
    const auto listed = remote.find(path);
    if (listed == remote.end() || listed->second.kind != entry.kind) continue;
    if (entry.kind == EntryKind::File && (entry.etag.empty() || listed->second.etag != entry.etag))
      continue;
    entry.remoteId = listed->second.remoteId;
    changes.push_back(Put(path, entry));
  }
  if (changes.empty()) return true;
  return Record(changes, failure) == StepResult::Done;
}

bool FolderSyncEngine::DeletionsAllowed(const SyncPlan& plan, long long trackedItems) {
  QOVAFolderSyncDeleteWave wave{0, 0, trackedItems};
  for (const SyncStep& step : plan.steps) {
    if (step.kind == StepKind::DeleteLocal) ++wave.localDeletions;
    if (step.kind == StepKind::DeleteRemote) ++wave.remoteDeletions;
  }
  const long long deletions = wave.localDeletions + wave.remoteDeletions;
  const bool overCount = options_.maxDeleteCount >= 0 && deletions > options_.maxDeleteCount;
  const bool overShare = options_.maxDeletePercent >= 0 &&
                         deletions >= QOVAFolderSync::kDeleteWaveFloor &&
                         deletions * 100 > options_.maxDeletePercent * wave.trackedItems;
  if (!overCount && !overShare) return true;
  // Asked once per SyncOnce: a pass that starts again after a side changed
  // under it keeps the answer.
  if (waveAnswer_ == WaveAnswer::Unasked && options_.onDeleteWave)
    waveAnswer_ =
        options_.onDeleteWave(wave, options_.deleteWaveContext) ? WaveAnswer::Yes : WaveAnswer::No;
  if (waveAnswer_ == WaveAnswer::Yes) return true;
  Event(FOLDER_SYNC_DELETIONS_HELD, "", "",
        std::to_string(deletions) + " deletions held back (of " +
            std::to_string(wave.trackedItems) + " tracked items)",
        QOVA_OK, deletions);
  return false;
}

FolderSyncEngine::StepResult FolderSyncEngine::Apply(const SyncStep& step, Outcome& out) {
  switch (step.kind) {
    case StepKind::CreateLocalFolder:
      return CreateLocalFolder(step, out);
    case StepKind::CreateRemoteFolder:
      return CreateRemoteFolder(step, out);
    case StepKind::Download:
      return Download(step, out);
    case StepKind::Upload:
      return Upload(step, out);
    case StepKind::MoveLocal:
      return MoveLocal(step, out);
    case StepKind::MoveRemote:
      return MoveRemote(step, out);
    case StepKind::DeleteLocal:
      return DeleteLocal(step, out);
    case StepKind::DeleteRemote:
      return DeleteRemote(step, out);
    case StepKind::ConflictRename:
      return ConflictRename(step, out);
    case StepKind::RecordBase:
      return out.Keep({Put(step.path, Merged(step.local, step.remote))});
    case StepKind::ForgetBase:
      return out.Keep({Erase(step.path)});
    case StepKind::Skip:
      out.Tell(FOLDER_SYNC_SKIPPED, step.path, "", step.reason);
      return StepResult::Skipped;
  }
  return StepResult::Skipped;
}

FolderSyncEngine::StepResult FolderSyncEngine::Record(const std::vector<BaseChange>& changes,
                                                      QOVAError& failure) {
  std::string error;
  if (db_->Apply(changes, error)) return StepResult::Done;
  Event(FOLDER_SYNC_ERROR, changes.empty() ? "" : changes.front().path, "",
        "cannot record the state: " + error, QOVA_ERR_STATE_DIR);
  failure = QOVAError(QOVA_ERR_STATE_DIR);
  return StepResult::Failed;
}

FolderSyncEngine::StepResult FolderSyncEngine::GuardFailure(const std::string& path,
                                                            LocalGuard::Result result,
                                                            const std::string& error,
                                                            Outcome& out) const {
  if (result == LocalGuard::Result::Changed) return StepResult::Stale;
  out.Tell(FOLDER_SYNC_ERROR, path, "", error, QOVA_ERR_TRANSFER_A);
  out.failure = QOVAError(QOVA_ERR_TRANSFER_A);
  return StepResult::Failed;
}

FolderSyncEngine::StepResult FolderSyncEngine::Cancelled(Outcome& out) const {
  // Stop's doing, not a failure to report.
  out.failure = QOVAError(QOVA_ERR_CANCELLED);
  return StepResult::Failed;
}

FolderSyncEngine::StepResult FolderSyncEngine::RemoteFailure(const SyncStep& step,
                                                             const QOVAError& error,
                                                             const std::string& what,
                                                             Outcome& out) const {
  switch (error.GetQOVAError()) {
    case QOVA_ERR_PRECONDITION:  // the item changed since it was listed
    case QOVA_ERR_NOT_FOUND:     // it (or its folder) went meanwhile
    case QOVA_ERR_CONFLICT:      // something took its place
      return StepResult::Stale;
    case QOVA_ERR_INVALID_PARAM:
    case QOVA_ERR_EXCLUDED:
    case QOVA_ERR_FILE_TOO_LARGE:
      // The server will not take this item: it stays where it is.
      out.Tell(FOLDER_SYNC_SKIPPED, step.path, "", what + ": refused by the server");
      return StepResult::Skipped;
    default:
      break;
  }
  out.Tell(FOLDER_SYNC_ERROR, step.path, "", what + " failed", error.GetQOVAError());
  out.failure = error;
  return StepResult::Failed;
}

bool FolderSyncEngine::RemoteFacts(const std::string& path, SyncEntry& entry, QOVAError& error) {
  const RemotePlace place = PlaceOf(remoteRoot_, path);
  QOVAFileObj item;
  error = QOVAEng::GetRemoteAssetInfo(handle_, place.folder, place.name, item);
  if (!Ok(error)) return false;
  entry = SyncEntry();
  entry.kind = item.Type == QOVAFileObj::FILEOBJ_ASSET ? EntryKind::File : EntryKind::Folder;
  entry.size = item.Size;
  entry.remoteId = item.Id;
  entry.etag = item.ETag;
  if (item.MD5Present) {
    entry.md5 = item.MD5;
    std::transform(entry.md5.begin(), entry.md5.end(), entry.md5.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  return true;
}

FolderSyncEngine::StepResult FolderSyncEngine::CreateLocalFolder(const SyncStep& step,
                                                                 Outcome& out) {
  SyncEntry here;
  // A folder made here meanwhile is merged; anything else is news.
  const LocalKind kind = StatLocal(Local(step.path), here);
  if (kind != LocalKind::Absent && kind != LocalKind::Folder) return StepResult::Stale;
  if (kind == LocalKind::Absent) {
    std::string error;
    const LocalGuard::Result made = guard_.CreateFolder(step.path, here, error);
    if (made != LocalGuard::Result::Done) return GuardFailure(step.path, made, error, out);
    out.Tell(FOLDER_SYNC_FOLDER_CREATED_LOCALLY, step.path);
  }
  return out.Keep({Put(step.path, Merged(here, step.remote))});
}

FolderSyncEngine::StepResult FolderSyncEngine::CreateRemoteFolder(const SyncStep& step,
                                                                  Outcome& out) {
  SyncEntry here;
  std::string checkError;
  const LocalGuard::Result checked = guard_.Check(step.path, &step.local, checkError);
  if (checked != LocalGuard::Result::Done) return GuardFailure(step.path, checked, checkError, out);
  if (StatLocal(Local(step.path), here) != LocalKind::Folder) return StepResult::Stale;
  const RemotePlace place = PlaceOf(remoteRoot_, step.path);
  const QOVAError made = QOVAEng::MakeFolder(handle_, place.folder, place.name);
  SyncEntry there;
  QOVAError error;
  // A folder made remotely meanwhile (a refused MakeFolder) is merged too.
  if (!RemoteFacts(step.path, there, error)) {
    if (!Ok(made)) return RemoteFailure(step, made, "creating the remote folder", out);
    return RemoteFailure(step, error, "reading the new remote folder", out);
  }
  if (there.kind != EntryKind::Folder) return StepResult::Stale;
  if (Ok(made)) out.Tell(FOLDER_SYNC_FOLDER_CREATED_REMOTELY, step.path);
  return out.Keep({Put(step.path, Merged(here, there))});
}

FolderSyncEngine::StepResult FolderSyncEngine::Download(const SyncStep& step, Outcome& out) {
  const SyncEntry* expected = step.localAbsent ? nullptr : &step.local;
  std::string error, part;
  LocalGuard::Result result = guard_.Check(step.path, expected, error);
  if (result == LocalGuard::Result::Done && stop_.load()) return Cancelled(out);
  if (result == LocalGuard::Result::Done) result = guard_.CreatePart(step.path, part, error);
  if (result != LocalGuard::Result::Done) return GuardFailure(step.path, result, error, out);
  const RemotePlace place = PlaceOf(remoteRoot_, step.path);
  if (beforeTransfer_) beforeTransfer_(step.path);
  std::string etag;
  const QOVAError fetched =
      QOVAEng::DownloadFile(handle_, place.folder, place.name, QOVAFilePath(part), etag, nullptr,
                            nullptr, FILE_TRANSFER_DEFAULT);
  if (!Ok(fetched)) {
    guard_.DiscardPart(part);
    return stop_.load() ? Cancelled(out) : RemoteFailure(step, fetched, "downloading", out);
  }
  const std::string md5 = FileMd5(part);
  // Another version than the one planned for: what the plan decided may no
  // longer hold.
  if (md5.empty() || (!step.remote.md5.empty() && md5 != step.remote.md5)) {
    guard_.DiscardPart(part);
    return StepResult::Stale;
  }
  // Put in place only while the local item still is what the plan saw.
  SyncEntry here;
  result = guard_.RenameIntoPlace(part, step.path, expected, here, error);
  if (result != LocalGuard::Result::Done) return GuardFailure(step.path, result, error, out);
  here.md5 = md5;
  // The listed tag: the content is the one listed (same MD5), and the next
  // pass compares against what this pass saw.
  SyncEntry there = step.remote;
  there.md5 = md5;
  out.Tell(FOLDER_SYNC_DOWNLOADED, step.path);
  return out.Keep({Put(step.path, Merged(here, there))});
}

FolderSyncEngine::StepResult FolderSyncEngine::Upload(const SyncStep& step, Outcome& out) {
  const std::string source = Local(step.path);
  std::string checkError;
  const LocalGuard::Result checked = guard_.Check(step.path, &step.local, checkError);
  if (checked != LocalGuard::Result::Done) return GuardFailure(step.path, checked, checkError, out);
  if (stop_.load()) return Cancelled(out);
  const RemotePlace place = PlaceOf(remoteRoot_, step.path);
  if (beforeTransfer_) beforeTransfer_(step.path);
  const std::int64_t startedNs = NowNs();
  const QOVAError sent =
      step.remoteAbsent || step.remote.etag.empty()
          ? QOVAEng::UploadFile(handle_, QOVAFilePath(source), place.folder, place.name, "", "",
                                nullptr, nullptr, FILE_TRANSFER_DEFAULT)
          : QOVAEng::UpdateFile(handle_, QOVAFilePath(source), place.folder, place.name,
                                step.remote.etag, "", "", nullptr, nullptr, FILE_TRANSFER_DEFAULT);
  if (!Ok(sent)) return stop_.load() ? Cancelled(out) : RemoteFailure(step, sent, "uploading", out);
  out.Tell(FOLDER_SYNC_UPLOADED, step.path);
  const std::string sentMd5 = SentDigest(sent);
  SyncEntry uploaded = step.local;
  if (!sentMd5.empty() && HoldsSent(source, step.local, startedNs, sentMd5)) uploaded.md5 = sentMd5;
  // The stored version's tag comes with the answer, and its content is what
  // was sent (the service checked the digest); its id comes with the next
  // listing. Without a tag in the answer, the facts are asked for.
  SyncEntry there;
  QOVAError error;
  there.etag = StoredTag(sent);
  if (!there.etag.empty() && !sentMd5.empty()) {
    there.size = step.local.size;
    there.md5 = sentMd5;
  } else if (!RemoteFacts(step.path, there, error)) {
    // Uploaded, but gone again at once: the next pass sees it missing.
    there = SyncEntry();
  }
  // Another writer's version right after ours: an unknown tag makes the
  // next pass see the remote side changed.
  const std::string& ours = sentMd5.empty() ? step.local.md5 : sentMd5;
  if (ours.empty() || there.md5 != ours) there.etag.clear();
  // The local content stays unknown unless it was hashed or proven sent, so
  // that the next pass hashes it and uploads it again if it differs.
  SyncEntry entry = Merged(uploaded, there);
  entry.md5 = uploaded.md5;
  return out.Keep({Put(step.path, entry)});
}

FolderSyncEngine::StepResult FolderSyncEngine::MoveLocal(const SyncStep& step, Outcome& out) {
  std::string error;
  const LocalGuard::Result moved = guard_.Move(step.path, step.destPath, step.local, error);
  if (moved != LocalGuard::Result::Done) return GuardFailure(step.path, moved, error, out);
  out.Tell(FOLDER_SYNC_MOVED_LOCALLY, step.path, step.destPath);
  return out.Keep({MoveSubtree(step.path, step.destPath)});
}

FolderSyncEngine::StepResult FolderSyncEngine::MoveRemote(const SyncStep& step, Outcome& out) {
  // Moves take no precondition: the item is checked right before instead.
  SyncEntry there;
  QOVAError error;
  if (!RemoteFacts(step.path, there, error)) {
    if (error.GetQOVAError() == QOVA_ERR_NOT_FOUND) return StepResult::Stale;
    return RemoteFailure(step, error, "reading the remote item", out);
  }
  // A file by its tag (the same version is the same item); a folder's tag
  // changes with its children, and whatever it holds now moves along and is
  // found there by the next pass.
  if (there.kind != step.remote.kind ||
      (there.kind == EntryKind::File && there.etag != step.remote.etag))
    return StepResult::Stale;
  const RemotePlace from = PlaceOf(remoteRoot_, step.path),
                    to = PlaceOf(remoteRoot_, step.destPath);
  const QOVAError moved =
      there.kind == EntryKind::Folder
          ? QOVAEng::MoveFolder(handle_, from.folder, from.name, to.folder, to.name)
          : QOVAEng::MoveAsset(handle_, from.folder, from.name, to.folder, to.name);
  if (!Ok(moved)) return RemoteFailure(step, moved, "moving", out);
  out.Tell(FOLDER_SYNC_MOVED_REMOTELY, step.path, step.destPath);
  std::vector<BaseChange> changes{MoveSubtree(step.path, step.destPath)};
  // A move gives the item a new tag; the moved entry keeps its content facts.
  SyncEntry after;
  if (RemoteFacts(step.destPath, after, error) && after.kind == there.kind) {
    after.remoteId = step.remote.remoteId;  // a move keeps the id
    SyncEntry entry = Merged(step.local, after);
    if (after.kind == EntryKind::File && after.md5 != step.local.md5) entry.etag.clear();
    changes.push_back(Put(step.destPath, entry));
  }
  return out.Keep(changes);
}

FolderSyncEngine::StepResult FolderSyncEngine::DeleteLocal(const SyncStep& step, Outcome& out) {
  SyncEntry here;
  if (StatLocal(Local(step.path), here) == LocalKind::Absent) return out.Keep({Erase(step.path)});
  // A folder with something new inside stays, and the next pass uploads it.
  std::string error;
  const LocalGuard::Result deleted = guard_.Delete(step.path, step.local, error);
  if (deleted != LocalGuard::Result::Done) return GuardFailure(step.path, deleted, error, out);
  out.Tell(FOLDER_SYNC_DELETED_LOCALLY, step.path);
  return out.Keep({Erase(step.path)});
}

FolderSyncEngine::StepResult FolderSyncEngine::DeleteRemote(const SyncStep& step, Outcome& out) {
  const RemotePlace place = PlaceOf(remoteRoot_, step.path);
  QOVAError deleted;
  if (step.remote.kind == EntryKind::Folder) {
    // A folder's tag changes with its children, whose own deletions came
    // first: it is read again, and deleted only while it is empty.
    QOVAFileObjList items;
    std::string etag;
    const QOVAError listed = QOVAEng::ListFolder(
        handle_, mondrix::utility::UTF8to16(remoteRoot_ + "/" + step.path), items, etag, false);
    if (listed.GetQOVAError() == QOVA_ERR_NOT_FOUND) return out.Keep({Erase(step.path)});
    if (!Ok(listed)) return RemoteFailure(step, listed, "reading the remote folder", out);
    if (!items.empty()) return StepResult::Stale;
    deleted = QOVAEng::DeleteFolder(handle_, place.folder, place.name, etag);
  } else {
    // Without a tag the request would delete whatever version is there.
    if (step.remote.etag.empty()) {
      out.Tell(FOLDER_SYNC_SKIPPED, step.path, "", "not deleted remotely: its version is unknown");
      return StepResult::Skipped;
    }
    deleted = QOVAEng::DeleteSvrFile(handle_, place.folder, place.name, step.remote.etag);
  }
  if (deleted.GetQOVAError() == QOVA_ERR_NOT_FOUND) return out.Keep({Erase(step.path)});
  if (!Ok(deleted)) return RemoteFailure(step, deleted, "deleting", out);
  out.Tell(FOLDER_SYNC_DELETED_REMOTELY, step.path);
  return out.Keep({Erase(step.path)});
}

FolderSyncEngine::StepResult FolderSyncEngine::ConflictRename(const SyncStep& step, Outcome& out) {
  std::string error;
  const LocalGuard::Result moved = guard_.Move(step.path, step.destPath, step.local, error);
  if (moved != LocalGuard::Result::Done) return GuardFailure(step.path, moved, error, out);
  out.Tell(FOLDER_SYNC_CONFLICT, step.path, step.destPath, "changed on both sides");
  return StepResult::Done;
}

QOVAError FolderSyncEngine::OnPage(QOVAFileObjList& items, void* context) {
  // Any page means the remote folder may have changed; the pass re-lists it.
  // The page goes first, and its pages back to the system: the long poll's
  // first read may list the whole account, which should not be held while
  // the pass it starts lists the folder again.
  QOVAFileObjList().swap(items);
  ReleaseFreedMemory();
  static_cast<FolderSyncEngine*>(context)->Wake();
  return QOVAError(QOVA_OK);
}

QOVAError FolderSyncEngine::Follow() {
  QOVAError opened = Open();
  if (!Ok(opened)) return opened;
  const auto settle = std::chrono::milliseconds(std::max(0L, options_.settleMilliseconds));
  const auto rescan = std::chrono::seconds(std::max(1L, options_.rescanSeconds));
  // Started before the first scan, so that nothing between the two is missed.
  LocalWatcher::Options watch;
  watch.quiet = std::max(settle, std::chrono::milliseconds(10));
  watch.excluded = [this](const std::string& path) { return Excluded(path); };
  std::string error;
  std::unique_ptr<LocalWatcher> watcher = LocalWatcher::Start(localRoot_, watch, error);
  if (!watcher)
    Event(FOLDER_SYNC_ERROR, "", "", "local changes are found by the periodic pass only: " + error,
          QOVA_OK);

  QOVAError fatal(QOVA_OK);
  bool due = true;
  int passes = 0;
  bool pollStarted = false;
  QOVAError polling(QOVA_ERR_NOT_INITIALIZED);
  Clock::time_point fullPass = Clock::now();
  while (!stop_.load()) {
    if (due || Clock::now() >= fullPass) {
      due = false;
      const QOVAError result = SyncOnce();
      const QOVAErrorType type = result.GetQOVAError();
      if (type == QOVA_ERR_STATE_DIR || type == QOVA_ERR_UNAUTHORIZED ||
          type == QOVA_ERR_INVALID_HANDLE) {
        fatal = result;
        break;
      }
      ++passes;
      fullPass = Clock::now() + rescan;
      ReleaseFreedMemory();
    }
    if (WaitForHint(watcher.get(), fullPass)) due = true;
    // The long poll starts once the first pass is over and no local hint
    // waits (the first pass's own downloads make one), rather than at
    // once: its first read may list the whole account, which should not
    // add to a pass's listing. Nothing is missed meanwhile: that read
    // reports every change since the stored journal position.
    const bool localQuiet = !due && (!watcher || watcher->WaitHint().count() < 0);
    if (!pollStarted && passes > 0 && (localQuiet || passes > 2)) {
      pollStarted = true;
      polling = QOVAEng::RegisterLongPoll(handle_, &FolderSyncEngine::OnPage, this);
      if (!Ok(polling))
        Event(FOLDER_SYNC_ERROR, "", "", "remote changes are found by the periodic pass only",
              polling.GetQOVAError());
    }
  }
  if (Ok(polling)) QOVAEng::RegisterLongPoll(handle_, nullptr, nullptr);
  return fatal;
}

bool FolderSyncEngine::WaitForHint(LocalWatcher* watcher, Clock::time_point until) {
  // Without the wake descriptor the flag is looked at in short steps.
  const auto longest = std::chrono::milliseconds(wakeFd_ >= 0 ? 1000 : 100);
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  wait = std::max(std::chrono::milliseconds(0), std::min(wait, longest));
  pollfd fds[2];
  nfds_t count = 0;
  if (wakeFd_ >= 0) fds[count++] = pollfd{wakeFd_, POLLIN, 0};
  if (watcher) {
    const auto hint = watcher->WaitHint();
    if (hint.count() >= 0) wait = std::min(wait, hint);
    fds[count++] = pollfd{watcher->Fd(), POLLIN, 0};
  }
  ::poll(fds, count, static_cast<int>(wait.count()));
  if (wakeFd_ >= 0) {
    std::uint64_t ignored;
    while (::read(wakeFd_, &ignored, sizeof ignored) > 0) {
    }
  }
  bool hinted = false;
  LocalWatcher::Batch batch;
  // The watcher lets a local burst settle before it hands the batch over.
  if (watcher && watcher->Poll(std::chrono::milliseconds(0), batch)) hinted = true;
  // A remote change starts its pass at once: the service reports a change
  // once it is complete, and pages that come during the pass start one
  // more pass after it.
  std::lock_guard<std::mutex> lock(wakeMutex_);
  if (wake_) hinted = true;
  wake_ = false;
  return hinted;
}

void FolderSyncEngine::ReleaseFreedMemory() {
#ifdef __GLIBC__
  // A pass over a large folder frees listings, trees and plans of many
  // megabytes, but the allocator keeps their pages for reuse: a follower
  // would hold its peak for good. They go back to the system instead.
  ::malloc_trim(0);
#endif
}

void FolderSyncEngine::Stop() {
  stop_ = true;
  Wake();
  QOVAEng::KillOutstandingRequests(handle_);
}

void FolderSyncEngine::Wake() {
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    wake_ = true;
  }
  if (wakeFd_ >= 0) {
    const std::uint64_t one = 1;
    // Fails only when the counter is full, and then it is readable anyway.
    if (::write(wakeFd_, &one, sizeof one) < 0) {
    }
  }
}

}  // namespace foldersync
}  // namespace TavroQOVA
