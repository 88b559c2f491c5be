/*
 * Runs the sync command. It prepares the local folder, connects with the state folder, and hands
 * the local and remote folders to QOVAFolderSync. That object reports each step through OnEvent
 * and asks before large deletions through OnDeleteWave. A helper thread watches SignalWatcher and
 * stops the sync on a signal. OnEvent counts events by word for PrintSummary and prints them as
 * text or JSON lines. The exit code reflects a signal, the sync's error, or whether anything was
 * skipped or held.
 */
#include "Sync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>

#include "ErrorReport.h"
#include "JsonObject.h"
#include "RemotePath.h"
#include "SignalWatcher.h"

namespace qovacli {

using TavroQOVA::QOVAError;
using TavroQOVA::QOVAFolderSync;
using TavroQOVA::QOVAFolderSyncEvent;

namespace {

// These words are also the keys of counts_ that PrintSummary looks up. Any action not listed
// counts as "error".
const char* ActionWord(TavroQOVA::QOVAFolderSyncAction action) {
  switch (action) {
    case TavroQOVA::FOLDER_SYNC_DOWNLOADED:
      return "downloaded";
    case TavroQOVA::FOLDER_SYNC_UPLOADED:
      return "uploaded";
    case TavroQOVA::FOLDER_SYNC_FOLDER_CREATED_LOCALLY:
      return "created-here";
    case TavroQOVA::FOLDER_SYNC_FOLDER_CREATED_REMOTELY:
      return "created-remote";
    case TavroQOVA::FOLDER_SYNC_MOVED_LOCALLY:
      return "moved-here";
    case TavroQOVA::FOLDER_SYNC_MOVED_REMOTELY:
      return "moved-remote";
    case TavroQOVA::FOLDER_SYNC_DELETED_LOCALLY:
      return "deleted-here";
    case TavroQOVA::FOLDER_SYNC_DELETED_REMOTELY:
      return "deleted-remote";
    case TavroQOVA::FOLDER_SYNC_CONFLICT:
      return "conflict";
    case TavroQOVA::FOLDER_SYNC_SKIPPED:
      return "skipped";
    case TavroQOVA::FOLDER_SYNC_DELETIONS_HELD:
      return "deletions-held";
    default:
      return "error";
  }
}

std::string DeviceName(const Options& options) {
  if (!options.device.empty()) return options.device;
  char host[256] = {};
  // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
  // NUL-terminated even when truncated. A failure or an empty name gives "device".
  if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) return "device";
  return host;
}

}  // namespace

void Sync::OnEvent(const QOVAFolderSyncEvent& event, void* context) {
  auto* self = static_cast<Sync*>(context);
  const std::string word = ActionWord(event.action);
  const std::string path = std::string("/") + event.path;
  // The context is the Sync that Run registered, so counts_ belongs to the running command.
  ++self->counts_[word];
  const bool problem = event.action == TavroQOVA::FOLDER_SYNC_SKIPPED ||
                       event.action == TavroQOVA::FOLDER_SYNC_DELETIONS_HELD ||
                       event.action == TavroQOVA::FOLDER_SYNC_ERROR;
  // Skipped items and held deletions set skipped_, which turns an otherwise successful run into
  // kExitSkipped. Errors do not set it.
  if (event.action == TavroQOVA::FOLDER_SYNC_SKIPPED ||
      event.action == TavroQOVA::FOLDER_SYNC_DELETIONS_HELD)
    self->skipped_ = true;
  if (self->options_.json) {
    JsonObject line;
    line.Add("event", word);
    if (event.path[0]) line.Add("path", path);
    if (event.destPath[0]) line.Add("to", std::string("/") + event.destPath);
    if (event.detail[0]) line.Add("detail", event.detail);
    if (event.count) line.Add("count", static_cast<std::int64_t>(event.count));
    (problem ? std::cerr : std::cout) << line.Text() << std::endl;
    return;
  }
  if (problem) {
    std::cerr << "qova: sync: " << word << (event.path[0] ? " " + path : "")
              << (event.detail[0] ? std::string(": ") + event.detail : "") << std::endl;
    return;
  }
  std::cout << word << ' ' << path
            << (event.destPath[0] ? std::string(" -> /") + event.destPath : "") << std::endl;
}

bool Sync::OnDeleteWave(const TavroQOVA::QOVAFolderSyncDeleteWave& wave, void* context) {
  const long long total = wave.localDeletions + wave.remoteDeletions;
  // Without a terminal, AskYesNo answers false without asking.
  return AskYesNo("qova: sync would delete " + std::to_string(total) + " items (" +
                  std::to_string(wave.localDeletions) + " here, " +
                  std::to_string(wave.remoteDeletions) + " on the server) of " +
                  std::to_string(wave.trackedItems) + " tracked. Go on?");
}

void Sync::PrintSummary() const {
  auto count = [this](const char* word) {
    const auto found = counts_.find(word);
    return found == counts_.end() ? 0LL : found->second;
  };
  // Each summary figure adds both directions, for example local and remote deletions.
  const long long deleted = count("deleted-here") + count("deleted-remote");
  const long long moved = count("moved-here") + count("moved-remote");
  const long long folders = count("created-here") + count("created-remote");
  if (options_.json) {
    JsonObject summary;
    summary.Add("summary", true)
        .Add("uploaded", static_cast<std::int64_t>(count("uploaded")))
        .Add("downloaded", static_cast<std::int64_t>(count("downloaded")))
        .Add("folders", static_cast<std::int64_t>(folders))
        .Add("moved", static_cast<std::int64_t>(moved))
        .Add("deleted", static_cast<std::int64_t>(deleted))
        .Add("conflicts", static_cast<std::int64_t>(count("conflict")))
        .Add("skipped", static_cast<std::int64_t>(count("skipped")))
        .Add("errors", static_cast<std::int64_t>(count("error")));
    std::cout << summary.Text() << std::endl;
    return;
  }
  std::cout << "synced: " << count("uploaded") << " uploaded, " << count("downloaded")
            << " downloaded, " << folders << " folders created, " << moved << " moved, " << deleted
            << " deleted, " << count("conflict") << " conflicts, " << count("skipped")
            << " skipped, " << count("error") << " errors" << std::endl;
}

int Sync::Run() {
  SignalWatcher::Instance().Cooperate();
  std::string local = options_.args[0];
  while (local.size() > 1 && local.back() == '/') local.pop_back();
  struct stat info;
  if (::stat(local.c_str(), &info) != 0) {
    // Only a missing last level is created. Other stat errors, and a failed mkdir, are reported
    // with errno.
    if (errno != ENOENT || ::mkdir(local.c_str(), 0777) != 0)
      return ReportFailure("sync: cannot create " + local + ": " + std::strerror(errno),
                           kExitLocal);
  } else if (!S_ISDIR(info.st_mode)) {
    return ReportFailure("sync: " + local + " is not a folder", kExitLocal);
  }
  const RemotePath remote =
      options_.remote.empty() ? RemotePath() : RemotePath::Parse(options_.remote, true);
  const std::string stateDir = session_.StateDir();
  if (stateDir.empty()) return kExitLocal;
  // Arguments are the state folder, POSIX paths, a forced journal count of 1, and createRoot, so
  // sync creates a missing root without asking.
  if (int code = session_.Connect({stateDir, true, 1, true})) return code;
  SignalWatcher::Instance().Attach(session_.Handle());

  TavroQOVA::QOVAFolderSyncOptions settings;
  settings.device = DeviceName(options_);
  settings.account =
      options_.server + "\n" + options_.identity + "\n" + options_.user + "\n" + options_.root;
  settings.stateFolder = stateDir;
  if (options_.maxDelete >= 0) {
    settings.maxDeleteCount = options_.maxDelete;
    // When a count limit is given, the percentage limit is set to -1.
    settings.maxDeletePercent = -1;
  }
  if (options_.parallel > 0)
    settings.parallelTransfers = static_cast<int>(std::min(options_.parallel, 64L));
  settings.onEvent = &Sync::OnEvent;
  settings.eventContext = this;
  settings.onDeleteWave = &Sync::OnDeleteWave;
  QOVAFolderSync pair(session_.Handle(), local, remote.Text(), settings);

  // A signal stops the pair between steps (its running transfers are cancelled).
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    while (!done.load()) {
      // Checks `done` at least every 200 ms. After a signal it calls Stop once and ends.
      SignalWatcher::Instance().WaitFor(std::chrono::milliseconds(200));
      if (SignalWatcher::Instance().Interrupted()) {
        pair.Stop();
        return;
      }
    }
  });
  if (!options_.once)
    std::cerr << "qova: syncing " << local << " with /" << options_.root
              << (remote.IsRoot() ? "" : remote.Text()) << " (Ctrl-C stops)" << std::endl;
  const QOVAError result = options_.once ? pair.SyncOnce() : pair.Follow();
  done = true;
  // Wakes the stopper now, so the join does not wait out its 200 ms timeout.
  SignalWatcher::Instance().Wake();
  stopper.join();
  // Detached after the stopper has ended and before Disconnect, so a late signal never cancels
  // requests on a removed connection.
  SignalWatcher::Instance().Detach();
  if (options_.once) PrintSummary();
  session_.Disconnect();
  // A signal outranks the sync result: the exit status is 130 or 143.
  if (SignalWatcher::Instance().Interrupted()) return SignalWatcher::Instance().ExitCode();
  if (result.GetQOVAError() != TavroQOVA::QOVA_OK) {
    // The failure was reported as an event already.
    const int code = ExitCodeFor(result);
    // An error whose mapped code would be kExitOk still fails the command, with kExitService.
    return code == kExitOk ? kExitService : code;
  }
  return skipped_ ? kExitSkipped : kExitOk;
}

}  // namespace qovacli
