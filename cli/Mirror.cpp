/*
 * Keeps a local folder in line with the server. Run calls Prepare to check the folder and choose a
 * state folder, connects, and runs InitialSync unless the listed marker exists. It then registers
 * OnPage for journal pages and waits on the main thread for a signal, the idle timeout or three
 * refusals in a row. Apply splits each page item's remote paths into Components, and Reconcile,
 * EnsureFile, EnsureFolder, Clear and SetAside do the local work. The ledger records what the
 * mirror wrote, so content changed here is renamed aside instead of overwritten. Methods return
 * kExitOk, kSkippedItem, which lets a page go on, or a positive exit code that stops it.
 */
#include "Mirror.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>
#include <ctime>

#include <qova/QOVAEng.h>
#include <qova/QOVAFilePath.h>
#include <qova/QOVAFolderSync.h>
#include <qova/QOVANotification.h>

#include "Commands.h"
#include "ErrorReport.h"
#include "JsonObject.h"
#include "PartFile.h"
#include "RemotePath.h"
#include "SignalWatcher.h"
#include "WideText.h"

namespace qovacli {

using TavroQOVA::QOVAEng;
using TavroQOVA::QOVAError;
using TavroQOVA::QOVAFileObj;
using TavroQOVA::QOVAFileObjList;
namespace fs = std::filesystem;

namespace {

// A steady clock, so idle timing is not affected by wall-clock changes.
long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// QOVA_MORE_DATA counts as success because it only says a listing has further pages, which
// InitialSync then asks for.
bool Ok(const QOVAError& error) {
  return error.GetQOVAError() == TavroQOVA::QOVA_OK ||
         error.GetQOVAError() == TavroQOVA::QOVA_MORE_DATA;
}

// A stable name for the state of one mirror (service, user, root, folder).
std::string StateName(const std::string& key) {
  std::uint64_t hash = 1469598103934665603ULL;  // FNV-1a
  for (unsigned char c : key) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  char text[32];
  // The hash is printed as exactly 16 zero-padded hex digits, so the same key always maps to the
  // same folder name.
  std::snprintf(text, sizeof text, "mirror-%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  // For example, {"a","b"} gives "/a/b" and an empty list gives "/". Prune and the ledger use keys
  // in this same form.
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

std::string Lower(std::string text) {
  // Used so that MD5 hex digests from the server and from GetFileHash compare equal regardless of
  // letter case.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Splits "/a/b/" into {"a","b"}; false for a component unusable as a local name
// (the rule the sync engine skips by too).
bool SplitFolder(const std::string& text, std::vector<std::string>& out) {
  size_t start = 0;
  while (start < text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    // Empty components from doubled or trailing slashes are dropped, so "/a//b/" also gives
    // {"a","b"}.
    if (slash > start) {
      const std::string part = text.substr(start, slash - start);
      // One unusable component rejects the whole path, and out may keep the parts pushed so far;
      // SplitItem clears it.
      if (!TavroQOVA::QOVAFolderSync::IsUsableLocalName(part)) return false;
      out.push_back(part);
    }
    start = slash + 1;
  }
  return true;
}

// A file in the state folder whose presence means the first full listing finished. Prepare deletes
// it when the local folder is empty.
const char kListedMarker[] = "/listed";

// An item that cannot be written here: noted, and the page goes on.
const int kSkippedItem = -1;

// Errors that concern one item's name rather than the folder or the disk:
// retrying cannot help, so the item is skipped.
bool IsItemError(int error) { return error == ENAMETOOLONG || error == EILSEQ || error == EINVAL; }

// Control characters shown as \xNN, so that a skipped name fits on one line.
std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // Bytes from 0x20 up, UTF-8 included, pass unchanged, while a tab, for instance, becomes \x09.
    if (c >= 0x20) {
      out += static_cast<char>(c);
      continue;
    }
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
    out += escaped;
  }
  return out;
}

// "notes (conflict copy 2026-12-14 102311).txt"; a second one the same
// second gets " 2" after the time.
const char kConflictTag[] = " (conflict copy ";

std::string ConflictName(const std::string& name, int attempt) {
  char stamp[32] = {};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M%S", &local);
  // Attempt 0 adds no counter, attempt 1 adds " 2", attempt 2 adds " 3", and so on.
  const std::string tag =
      kConflictTag + std::string(stamp) + (attempt ? " " + std::to_string(attempt + 1) : "") + ")";
  const size_t dot = name.rfind('.');
  // The tag goes before the last dot so the extension stays. A name with no dot, or only a leading
  // dot such as ".profile", gets the tag at the end.
  if (dot == std::string::npos || dot == 0) return name + tag;
  return name.substr(0, dot) + tag + name.substr(dot);
}

bool IsConflictName(const std::string& name) {
  // The tag anywhere in the name counts, and Clear leaves every such file in place.
  return name.find(kConflictTag) != std::string::npos;
}

}  // namespace

std::string Mirror::Local(const Components& path) const {
  // Components are joined under localRoot_ unchecked; SplitItem is where remote names are vetted.
  std::string out = localRoot_;
  for (const auto& part : path) out += "/" + part;
  return out;
}

void Mirror::Event(const std::string& action, const std::string& path, const std::string& detail) {
  // The output lock keeps each line whole when the worker thread and the main thread print at
  // once.
  std::lock_guard<std::mutex> lock(outputMutex_);
  if (options_.json) {
    JsonObject line;
    line.Add("event", action).Add("path", path);
    if (!detail.empty()) line.Add("detail", detail);
    std::cout << line.Text() << std::endl;
  } else {
    std::cout << action << ' ' << path << (detail.empty() ? "" : " " + detail) << std::endl;
  }
}

bool Mirror::SplitItem(const std::string& parent, const std::string& name, Components& out,
                       bool gone) {
  out.clear();
  std::string folder = parent;
  // Backslashes are treated as separators, so "\a\b" splits like "/a/b".
  std::replace(folder.begin(), folder.end(), '\\', '/');
  // Items outside the sync root keep a parent without the leading separator.
  if (folder.empty() || folder.front() != '/') return false;
  if (!SplitFolder(folder, out) || !TavroQOVA::QOVAFolderSync::IsUsableLocalName(name)) {
    // folder is non-empty here. A slash is added only if folder lacks a trailing one: "/a" and "x"
    // give "/a/x", while "/" and "x" give "/x".
    const std::string shown = Printable(folder + (folder.back() == '/' ? "" : "/") + name);
    out.clear();
    // An item gone from the server needs no warning, so its skip entry is released through Unskip
    // instead.
    if (gone)
      ledger_.Unskip(shown, true);
    else
      Skip(shown, "cannot be written here (a remote name unusable as a local path)");
    return false;
  }
  out.push_back(name);
  return true;
}

int Mirror::Skip(const std::string& path, const std::string& reason) {
  // A local name met while clearing a folder may hold control characters.
  const std::string shown = Printable(path);
  // The warning prints only when ledger_.Skipped returns true, which is what limits it to once per
  // path.
  if (ledger_.Skipped(shown)) {
    std::lock_guard<std::mutex> lock(outputMutex_);
    std::cerr << "qova: mirror: skipping " << shown << ": " << reason << std::endl;
  }
  return kSkippedItem;
}

int Mirror::LocalFailure(const Components& path, const std::string& what, int error) {
  // Name-level errors become skips that return kSkippedItem. Anything else, such as a full disk or
  // a permission error, returns kExitLocal and refuses the page.
  if (IsItemError(error))
    return Skip(Join(path), std::string("cannot be written here (") + std::strerror(error) + ")");
  std::lock_guard<std::mutex> lock(outputMutex_);
  std::cerr << "qova: mirror: " << what << ": " << std::strerror(error) << std::endl;
  return kExitLocal;
}

int Mirror::Prepare() {
  // args[0] is LOCALDIR. Trailing slashes are trimmed, but a lone "/" is kept.
  std::string local = options_.args[0];
  while (local.size() > 1 && local.back() == '/') local.pop_back();
  struct stat info;
  bool fresh = false;
  if (::stat(local.c_str(), &info) != 0) {
    // Only a missing folder is created, and only its last component. Any other stat error or a
    // failed mkdir ends the run.
    if (errno != ENOENT || ::mkdir(local.c_str(), 0777) != 0)
      return ReportFailure("mirror: cannot create " + local + ": " + std::strerror(errno),
                           kExitLocal);
    fresh = true;
  } else if (!S_ISDIR(info.st_mode)) {
    return ReportFailure("mirror: " + local + " is not a folder", kExitLocal);
  }
  std::error_code error;
  fresh = fresh || fs::is_empty(local, error);
  // The canonical form gives one spelling of the folder for the state name and for every Local()
  // path.
  localRoot_ = fs::canonical(local, error).string();
  if (error || ::access(localRoot_.c_str(), W_OK | X_OK) != 0)
    return ReportFailure("mirror: cannot write in " + local, kExitLocal);

  const std::string base = session_.StateDir();
  // An empty state directory name ends the run without a message from here.
  if (base.empty()) return kExitLocal;
  // Fields are newline-separated so adjacent values cannot run together into the same key.
  // Changing any of them gives a different state folder, and so a fresh ledger.
  stateDir_ = base + "/" +
              StateName(options_.server + "\n" + options_.identity + "\n" + options_.user + "\n" +
                        options_.root + "\n" + localRoot_);
  if (!MakeFolders(stateDir_))
    return ReportFailure("mirror: cannot create " + stateDir_ + ": " + std::strerror(errno),
                         kExitLocal);
  // An empty folder gets a full listing even when an earlier mirror into it
  // finished one (its content was removed since).
  ledger_.Load(stateDir_);
  if (fresh) {
    ::unlink((stateDir_ + kListedMarker).c_str());
    ledger_.Clear();
  }
  PartFile::RemoveStale(localRoot_, true);
  return kExitOk;
}

int Mirror::Run() {
  SignalWatcher::Instance().Cooperate();
  if (int code = Prepare()) return code;
  if (int code = session_.Connect({stateDir_, true, 1, true})) return code;
  // Attaching the handle is what lets a signal cancel a running download, as the stop notes below
  // rely on.
  SignalWatcher::Instance().Attach(session_.Handle());
  QOVAEng::RegisterNotificationCallback(session_.Handle(), &Mirror::OnNotification, this);

  const std::string marker = stateDir_ + kListedMarker;
  // Without the marker the first listing never finished, so it runs again from the start; a kill
  // during it just repeats it.
  if (::access(marker.c_str(), F_OK) != 0) {
    if (int code = InitialSync()) {
      SignalWatcher::Instance().Detach();
      if (SignalWatcher::Instance().Interrupted()) return SignalWatcher::Instance().ExitCode();
      return code;
    }
    FILE* out = std::fopen(marker.c_str(), "w");
    // The marker is flushed and fsynced, and its folder is synced afterwards, before following
    // starts.
    if (!out || std::fflush(out) != 0 || ::fsync(::fileno(out)) != 0) {
      if (out) std::fclose(out);
      SignalWatcher::Instance().Detach();
      return ReportFailure("mirror: cannot write " + marker, kExitLocal);
    }
    std::fclose(out);
    SyncFolder(stateDir_);
  }

  // The first listing is done; the worker, which reads this flag, starts below.
  following_ = true;
  lastActivity_ = NowMs();
  QOVAError result = QOVAEng::RegisterLongPoll(session_.Handle(), &Mirror::OnPage, this);
  if (!Ok(result)) {
    SignalWatcher::Instance().Detach();
    return ReportError("mirror", result);
  }
  {
    std::lock_guard<std::mutex> lock(outputMutex_);
    std::cerr << "qova: mirroring /" << options_.root << " into " << localRoot_ << std::endl;
  }
  int code = kExitOk;
  // Each wait lasts at most 200 ms, which bounds how late the idle and refusal checks notice their
  // condition.
  while (!SignalWatcher::Instance().Interrupted()) {
    SignalWatcher::Instance().WaitFor(std::chrono::milliseconds(200));
    // A negative idleExit means running until a signal; the refusal check is skipped too in that
    // case.
    if (options_.idleExit < 0) continue;
    // refusals_ resets on every accepted page, so this means three refused pages in a row. The run
    // ends with the last refusal's exit code.
    if (refusals_.load() >= 3) {
      code = lastFailure_.load();
      std::lock_guard<std::mutex> lock(outputMutex_);
      std::cerr << "qova: mirror: giving up after repeated failures" << std::endl;
      break;
    }
    // Idle means no page is being applied and none has finished for idleExit seconds; for example,
    // 30 needs 30000 ms since lastActivity_.
    if (!busy_.load() && NowMs() - lastActivity_.load() >= options_.idleExit * 1000LL) break;
  }
  // A page being applied is refused at its next item (a signal also cancels
  // its download); later pages are refused at once. Whatever was accepted is
  // durable, whatever was not comes again next time. The worker is stopped
  // between pages, never while the library saves the journal position.
  stopping_ = true;
  { std::lock_guard<std::mutex> lock(applyMutex_); }
  SignalWatcher::Instance().Detach();
  session_.Disconnect();
  if (SignalWatcher::Instance().Interrupted()) return SignalWatcher::Instance().ExitCode();
  // A clean stop still exits with kExitSkipped when the ledger lists skipped items.
  return code == kExitOk ? ReportSkipped() : code;
}

int Mirror::ReportSkipped() {
  const std::vector<std::string> skipped = ledger_.SkippedPaths();
  if (skipped.empty()) return kExitOk;
  std::lock_guard<std::mutex> lock(outputMutex_);
  std::cerr << "qova: mirror: " << skipped.size() << " remote item"
            << (skipped.size() == 1 ? "" : "s") << " cannot be written here and "
            << (skipped.size() == 1 ? "is" : "are") << " not mirrored:\n";
  for (const auto& path : skipped) std::cerr << "  " << path << "\n";
  std::cerr << std::flush;
  return kExitSkipped;
}

int Mirror::InitialSync() {
  // Holds keys like "/a" and "/a/b" for everything the server listed; Prune deletes whatever local
  // path is missing from it.
  std::set<std::string> keep;
  QOVAFileObjList items;
  // The first call passes true and later calls pass false, for as long as a page ends with
  // QOVA_MORE_DATA.
  QOVAError result = QOVAEng::PopulateAccount(session_.Handle(), items, true);
  for (;;) {
    if (!Ok(result)) return ReportError("mirror: listing /" + options_.root, result);
    for (const QOVAFileObj& item : items) {
      if (SignalWatcher::Instance().Interrupted()) return kExitInterrupted;
      Components path;
      if (!SplitItem(ToUtf8(item.ParentPath), ToUtf8(item.Name), path, false)) continue;
      int code = kExitOk;
      if (item.Type == QOVAFileObj::FILEOBJ_ASSET)
        code = EnsureFile(path, item.MD5Present ? item.MD5 : "");
      else if (item.Type == QOVAFileObj::FILEOBJ_COLLECTION)
        code = EnsureFolder(path);
      else
        continue;
      // Only positive codes stop the listing. After a skip the path is still added to keep, so the
      // local file there is not pruned.
      if (code > 0) return code;
      // Every folder on the way is kept too.
      for (size_t n = 1; n <= path.size(); ++n)
        keep.insert(Join(Components(path.begin(), path.begin() + n)));
    }
    if (result.GetQOVAError() != TavroQOVA::QOVA_MORE_DATA) break;
    items.clear();
    result = QOVAEng::PopulateAccount(session_.Handle(), items, false);
  }
  // After a signal nothing is pruned.
  if (SignalWatcher::Instance().Interrupted()) return kExitInterrupted;
  Prune(keep);
  return kExitOk;
}

void Mirror::Prune(const std::set<std::string>& keep) {
  std::vector<fs::path> extra;
  std::error_code error;
  // An iteration error ends the walk, and the entries gathered so far are still cleared.
  for (auto it = fs::recursive_directory_iterator(localRoot_, error); !error && it != fs::end(it);
       it.increment(error)) {
    // Forms the same "/a/b" key that Join gives, so the lookup in keep matches.
    const std::string relative = "/" + it->path().lexically_relative(localRoot_).generic_string();
    if (keep.count(relative)) continue;
    extra.push_back(it->path());
    // An unkept folder is not walked into, since Clear handles its contents as a whole.
    if (it->is_directory(error) && !it->is_symlink(error)) it.disable_recursion_pending();
  }
  for (const auto& path : extra) {
    Components parts;
    for (const auto& part : path.lexically_relative(localRoot_)) parts.push_back(part.string());
    // Only a clear that returned kExitOk produces a "deleted" event.
    if (Clear(parts) == kExitOk) Event("deleted", Join(parts));
  }
}

QOVAError Mirror::OnNotification(TavroQOVA::QOVANotification notification) {
  auto* self = static_cast<Mirror*>(notification.UserData());
  // Failures caused by the stop itself (a refused page, a cancelled request)
  // are no news.
  if (self->stopping_.load()) return QOVAError(TavroQOVA::QOVA_OK);
  std::lock_guard<std::mutex> lock(self->outputMutex_);
  std::cerr << "qova: notice " << notification.Type() << ": " << notification.NotificationStr()
            << std::endl;
  return QOVAError(TavroQOVA::QOVA_OK);
}

QOVAError Mirror::OnPage(QOVAFileObjList& items, void* context) {
  auto* self = static_cast<Mirror*>(context);
  // The lock is held for the whole page, so Run, by taking it once, waits for the current page to
  // end.
  std::lock_guard<std::mutex> lock(self->applyMutex_);
  // A refused page leaves the journal position unchanged, so these items come again.
  if (self->stopping_.load()) return QOVAError(TavroQOVA::QOVA_ERR_PROCESSING);
  self->busy_ = true;
  const int code = self->ApplyPage(items);
  // Updated whether or not the page succeeded, so a refused page also counts as activity for the
  // idle timer.
  self->lastActivity_ = NowMs();
  self->busy_ = false;
  if (code == kExitOk) {
    self->refusals_ = 0;
    return QOVAError(TavroQOVA::QOVA_OK);
  }
  self->lastFailure_ = code;
  ++self->refusals_;
  // Refused: the library keeps the journal position and delivers the page again.
  return QOVAError(TavroQOVA::QOVA_ERR_PROCESSING);
}

int Mirror::ApplyPage(const QOVAFileObjList& items) {
  for (const QOVAFileObj& item : items) {
    // A stop is checked before every item. Items already applied are harmless to apply again when
    // the page returns.
    if (SignalWatcher::Instance().Interrupted() || stopping_.load()) return kExitInterrupted;
    const int code = Apply(item);
    // Skipped items return a negative code and do not refuse the page.
    if (code > 0) return code;
  }
  return kExitOk;
}

int Mirror::Apply(const QOVAFileObj& item) {
  // Items that are neither files nor folders are accepted with no action.
  if (item.Type != QOVAFileObj::FILEOBJ_ASSET && item.Type != QOVAFileObj::FILEOBJ_COLLECTION)
    return kExitOk;
  const std::string md5 = item.MD5Present ? item.MD5 : "";
  Components source;
  // A moved item has left its source path, so an unusable source name has its skip entry released
  // rather than warned about.
  const bool sourceGone = item.ChangeType == QOVAFileObj::CHANGE_DELETED ||
                          item.ChangeType == QOVAFileObj::CHANGE_MOVED;
  const bool sourceInside =
      SplitItem(ToUtf8(item.ParentPath), ToUtf8(item.Name), source, sourceGone);
  if (item.ChangeType != QOVAFileObj::CHANGE_MOVED) {
    if (!sourceInside) return kExitOk;
    // A deletion passes no digest and refresh false. Reconcile then removes the path only if the
    // server has nothing there.
    return Reconcile(source, item.ChangeType == QOVAFileObj::CHANGE_DELETED ? "" : md5,
                     item.ChangeType != QOVAFileObj::CHANGE_DELETED);
  }

  Components target;
  const bool targetInside =
      !item.DestName.empty() &&
      SplitItem(ToUtf8(item.DestParentPath), ToUtf8(item.DestName), target, false);
  bool targetHere = false;
  if (sourceInside && targetInside) {
    // The local copy moves along when the source is still here and the
    // target is not; otherwise this page was applied before (or the target
    // came later) and what is here is reconciled as it is.
    struct stat info;
    const std::string from = Local(source), to = Local(target);
    // lstat is used so that a link at either path is seen as itself and never followed.
    targetHere = ::lstat(to.c_str(), &info) == 0;
    if (!targetHere && ::lstat(from.c_str(), &info) == 0) {
      // SplitItem always appends the name, so target has at least one component and its parent is
      // made first.
      Components parent(target.begin(), target.end() - 1);
      if (int code = EnsureFolder(parent)) return code;
      // The records go first, so a kill after the rename finds them.
      ledger_.Copy(Join(source), Join(target));
      if (::rename(from.c_str(), to.c_str()) != 0)
        return LocalFailure(target, "cannot move " + from, errno);
      ledger_.Forget(Join(source));
      // Both folders are synced so the rename is durable before the page can be accepted.
      SyncFolder(fs::path(from).parent_path().string());
      SyncFolder(fs::path(to).parent_path().string());
      Event("moved", Join(source), "-> " + Join(target));
      targetHere = true;
    }
  }
  if (sourceInside) {
    // With no digest and refresh false, the source is removed if the server has nothing there, and
    // otherwise left as it is.
    const int code = Reconcile(source, "", false);
    if (code > 0) return code;
  }
  if (!targetInside) return kExitOk;
  if (item.Type == QOVAFileObj::FILEOBJ_COLLECTION && !targetHere) {
    // Neither copy is here: the whole folder comes from the server.
    if (int code = Reconcile(target, "", true)) return code;
    return ReconcileTree(target);
  }
  // A file, or a folder already here, is reconciled directly, and the move's digest decides
  // whether it is downloaded again.
  return Reconcile(target, md5, true);
}

int Mirror::Reconcile(const Components& path, const std::string& md5, bool refresh) {
  RemotePath remote;
  for (const auto& part : path) remote = remote.Child(part);
  QOVAFileObj info;
  QOVAError result =
      QOVAEng::GetRemoteAssetInfo(session_.Handle(), remote.WideParent(), remote.WideName(), info);
  // Not found on the server means it is removed here, whatever md5 says.
  if (result.GetQOVAError() == TavroQOVA::QOVA_ERR_NOT_FOUND) return RemoveLocal(path);
  if (!Ok(result)) {
    std::lock_guard<std::mutex> lock(outputMutex_);
    std::cerr << "qova: mirror: " << remote.Text() << ": " << DescribeError(result) << std::endl;
    return ExitCodeFor(result);
  }
  // Anything on the server that is not a file is treated as a folder.
  if (info.Type != QOVAFileObj::FILEOBJ_ASSET) return EnsureFolder(path);
  if (!md5.empty()) return EnsureFile(path, md5);
  // No digest to compare with: a file already here stays (a later journal
  // entry brings any newer version); a missing one is fetched when asked to.
  struct stat local;
  // Only a regular file counts as present. A link or folder at this path is left for EnsureFile
  // when refresh asks for a fetch.
  if (::lstat(Local(path).c_str(), &local) == 0 && S_ISREG(local.st_mode)) return kExitOk;
  return refresh ? EnsureFile(path, "") : kExitOk;
}

int Mirror::ReconcileTree(const Components& folder) {
  RemotePath remote;
  for (const auto& part : folder) remote = remote.Child(part);
  QOVAFileObjList items;
  std::string etag;
  QOVAError result = QOVAEng::ListFolder(session_.Handle(), remote.WideText(), items, etag, true);
  if (!Ok(result)) {
    std::lock_guard<std::mutex> lock(outputMutex_);
    std::cerr << "qova: mirror: " << remote.Text() << ": " << DescribeError(result) << std::endl;
    return ExitCodeFor(result);
  }
  for (const QOVAFileObj& item : items) {
    if (SignalWatcher::Instance().Interrupted()) return kExitInterrupted;
    Components path;
    if (!SplitItem(ToUtf8(item.ParentPath), ToUtf8(item.Name), path, false)) continue;
    int code = kExitOk;
    if (item.Type == QOVAFileObj::FILEOBJ_ASSET)
      code = EnsureFile(path, item.MD5Present ? item.MD5 : "");
    else if (item.Type == QOVAFileObj::FILEOBJ_COLLECTION)
      code = EnsureFolder(path);
    if (code > 0) return code;
  }
  return kExitOk;
}

int Mirror::EnsureFolder(const Components& path) {
  // Prefixes are checked from the root down, so "/a/b" handles "a" and then "a/b".
  for (size_t n = 1; n <= path.size(); ++n) {
    const Components prefix(path.begin(), path.begin() + n);
    const std::string current = Local(prefix);
    struct stat info;
    if (::lstat(current.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) continue;
      // A file or link where the server has a folder: never followed.
      if (int code = Clear(prefix)) return code;
      // Clear keeps conflict copies and sets edits aside. If a non-folder still holds the name,
      // the path is skipped.
      if (::lstat(current.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
        return Skip(Join(prefix), "a conflict copy of that name is in the way");
    } else if (errno != ENOENT) {
      return LocalFailure(prefix, "cannot use " + current, errno);
    }
    // EEXIST is accepted, since a folder may have appeared after the lstat.
    if (::mkdir(current.c_str(), 0777) != 0 && errno != EEXIST)
      return LocalFailure(prefix, "cannot create " + current, errno);
    // The parent is synced after each new folder; for n == 1 that parent is localRoot_ itself.
    SyncFolder(Local(Components(path.begin(), path.begin() + n - 1)));
  }
  ledger_.Unskip(Join(path), false);
  return kExitOk;
}

std::string Mirror::LocalMd5(const Components& path) const {
  struct stat info;
  std::string hash;
  const std::string local = Local(path);
  // Links and folders get no digest, so they never match a remote MD5.
  if (::lstat(local.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return "";
  if (!QOVAEng::GetFileHash(TavroQOVA::QOVAFilePath(local), hash, false)) return "";
  return Lower(hash);
}

bool Mirror::IsLocalEdit(const Components& path, const std::string& localMd5,
                         const std::string& incoming) const {
  // An empty digest (nothing here) or content equal to what would replace it is never an edit.
  if (localMd5.empty() || localMd5 == incoming) return false;
  // The first listing makes the folder a copy; from then on every file the
  // mirror wrote has a record, and a file without one is somebody else's.
  if (!following_ && !ledger_.Knows(Join(path))) return false;
  // Otherwise it is an edit unless the ledger records localMd5 as the content the mirror wrote at
  // this path.
  return !ledger_.IsOurs(Join(path), localMd5);
}

int Mirror::SetAside(const Components& path) {
  const std::string local = Local(path);
  Components aside = path;
  int error = EEXIST;
  // Up to 100 names are tried, from no counter up to " 100". If every name is taken, error stays
  // EEXIST.
  for (int attempt = 0; attempt < 100; ++attempt) {
    aside.back() = ConflictName(path.back(), attempt);
    struct stat info;
    // A name already in use, even by a link, is passed over rather than replaced.
    if (::lstat(Local(aside).c_str(), &info) == 0) continue;
    if (::rename(local.c_str(), Local(aside).c_str()) != 0) {
      error = errno;
      break;
    }
    SyncFolder(fs::path(local).parent_path().string());
    // The ledger record leaves with the file, so whatever later appears at the old path is not
    // taken for the mirror's own.
    ledger_.Forget(Join(path));
    Event("conflict", Join(path), "changed here; the local version is kept as " + Join(aside));
    return kExitOk;
  }
  std::lock_guard<std::mutex> lock(outputMutex_);
  std::cerr << "qova: mirror: " << local
            << " was changed here and cannot be set aside: " << std::strerror(error) << std::endl;
  return kExitLocal;
}

int Mirror::Clear(const Components& path) {
  const std::string local = Local(path);
  struct stat info;
  // Nothing at the path counts as cleared.
  if (::lstat(local.c_str(), &info) != 0) return kExitOk;
  if (S_ISDIR(info.st_mode)) {
    // All names are collected before anything is removed, so deletions do not disturb the
    // iteration.
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = fs::directory_iterator(local, error); !error && it != fs::end(it);
         it.increment(error))
      names.push_back(it->path().filename().string());
    for (const auto& name : names) {
      Components child = path;
      child.push_back(name);
      // Depth first: the first failure or skip, since kSkippedItem is non-zero too, ends the clear
      // and is returned.
      if (int code = Clear(child)) return code;
    }
    // Conflict copies inside keep the folder.
    if (::rmdir(local.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST)
      return LocalFailure(path, "cannot remove " + local, errno);
    SyncFolder(fs::path(local).parent_path().string());
    return kExitOk;
  }
  if (S_ISREG(info.st_mode)) {
    // Conflict copies are kept and still count as cleared.
    if (IsConflictName(path.back())) return kExitOk;
    // With an empty incoming digest, any content the mirror did not write is renamed aside instead
    // of deleted.
    if (IsLocalEdit(path, LocalMd5(path), "")) return SetAside(path);
  }
  // Links and other non-regular entries are unlinked with no digest check; a link is removed,
  // never followed.
  if (::unlink(local.c_str()) != 0) return LocalFailure(path, "cannot remove " + local, errno);
  SyncFolder(fs::path(local).parent_path().string());
  ledger_.Forget(Join(path));
  return kExitOk;
}

int Mirror::EnsureFile(const Components& path, const std::string& md5) {
  // path always ends with the item's name, so the parent is path without its last component.
  Components parentPath(path.begin(), path.end() - 1);
  if (int code = EnsureFolder(parentPath)) return code;
  const std::string local = Local(path);
  const std::string key = Join(path);
  struct stat info;
  // Only errors other than ENOENT stop here; a missing file just means a download.
  if (::lstat(local.c_str(), &info) != 0 && errno != ENOENT)
    return LocalFailure(path, "cannot use " + local, errno);
  const std::string have = LocalMd5(path);
  // Matching content is not downloaded again. It is recorded with Wrote, so a file present before
  // the first listing also becomes the mirror's own.
  if (!have.empty() && have == Lower(md5)) {
    ledger_.Wrote(key, have, "");
    ledger_.Unskip(key, false);
    return kExitOk;
  }
  RemotePath remote;
  for (const auto& part : path) remote = remote.Child(part);
  // The part file sits in the target's own folder, so committing it stays within one file system.
  PartFile part(Local(parentPath));
  if (!part.Ok())
    return LocalFailure(parentPath, "cannot write in " + Local(parentPath), part.ErrorNumber());
  std::string etag;
  QOVAError result =
      QOVAEng::DownloadFile(session_.Handle(), remote.WideParent(), remote.WideName(),
                            TavroQOVA::QOVAFilePath(part.Path()), etag, nullptr, nullptr,
                            TavroQOVA::FILE_TRANSFER_DEFAULT);
  // Gone since it was listed: a later journal entry says where.
  if (result.GetQOVAError() == TavroQOVA::QOVA_ERR_NOT_FOUND) return RemoveLocal(path);
  if (!Ok(result)) {
    // A cancelled download, from a signal, refuses the page quietly.
    if (result.GetQOVAError() == TavroQOVA::QOVA_ERR_CANCELLED) return kExitInterrupted;
    std::lock_guard<std::mutex> lock(outputMutex_);
    std::cerr << "qova: mirror: " << remote.Text() << ": " << DescribeError(result) << std::endl;
    return ExitCodeFor(result);
  }
  std::string got;
  // The digest of what actually arrived, not the listed md5, feeds the edit check and the ledger.
  if (!QOVAEng::GetFileHash(TavroQOVA::QOVAFilePath(part.Path()), got, false))
    return LocalFailure(path, "cannot read " + part.Path(), EIO);
  got = Lower(got);
  // What is here gives way; a local edit is kept aside first.
  const std::string current = LocalMd5(path);
  if (IsLocalEdit(path, current, got)) {
    if (int code = SetAside(path)) return code;
  } else if (::lstat(local.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    if (int code = Clear(path)) return code;
    if (::lstat(local.c_str(), &info) == 0)
      if (int code = SetAside(path)) return code;
  }
  // Recorded before the rename: a kill in between leaves content still ours.
  ledger_.Wrote(key, got, ledger_.IsOurs(key, current) ? current : "");
  // On a failed commit the ledger already holds got for this path.
  if (!part.Commit(local)) return LocalFailure(path, "cannot write " + local, part.ErrorNumber());
  ledger_.Unskip(key, false);
  Event("downloaded", remote.Text());
  return kExitOk;
}

int Mirror::RemoveLocal(const Components& path) {
  // The item is gone from the server, so its skip entry is released even when nothing is here.
  ledger_.Unskip(Join(path), true);
  struct stat info;
  if (::lstat(Local(path).c_str(), &info) != 0) return kExitOk;  // already gone (or never written)
  // Clear may keep edits as conflict copies, and the event still says deleted.
  if (int code = Clear(path)) return code;
  Event("deleted", Join(path));
  return kExitOk;
}

}  // namespace qovacli
