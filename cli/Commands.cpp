/*
 * Carries out the tool's commands against the service through QOVAEng. Run checks the remote
 * arguments, signs in (push and erase do their own sign-in), applies transfer options and then
 * hands off to one command method. Each command connects the session, resolves remote paths with
 * Lookup or a listing, and writes its result through Print as either a text line or a JSON object.
 * Listings stream through ListingPrinter, put and get run under SignalWatcher with a ProgressBar,
 * and watch shares a WatchState with the library's callback threads.
 */
#include "Commands.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>

#include <qova/QOVABatchJob.h>
#include <qova/QOVAEng.h>
#include <qova/QOVAFilePath.h>
#include <qova/QOVANotification.h>
#include <qova/QOVATransferOptions.h>

#if __has_include(<qova/QOVASyncPrep.h>)
#include <qova/QOVANetworkSettings.h>
#include <qova/QOVASyncPrep.h>
// Defined only when the sync-preparation header is available; Push and Erase have working bodies
// only then, and otherwise report a service failure.
#define QOVA_CLI_HAS_SYNC_PREP 1
#endif

#include "ErrorReport.h"
#include "JsonObject.h"
#include "Mirror.h"
#include "PartFile.h"
#include "ProgressBar.h"
#include "SignalWatcher.h"
#include "Sync.h"
#include "WideText.h"

namespace qovacli {

using TavroQOVA::QOVAEng;
using TavroQOVA::QOVAError;
using TavroQOVA::QOVAFileObj;
using TavroQOVA::QOVAFileObjList;

// Gives the word used for an item's type in both text and JSON output; any value not listed here,
// such as an error object, becomes "error".
std::string TypeWord(int type) {
  switch (type) {
    case QOVAFileObj::FILEOBJ_ASSET:
      return "file";
    case QOVAFileObj::FILEOBJ_COLLECTION:
      return "folder";
    case QOVAFileObj::FILEOBJ_MOUNT:
      return "mount";
    case QOVAFileObj::FILEOBJ_TAGGED:
      return "tagged";
    default:
      return "error";
  }
}

// Gives the word for a change kind in watch output; any other value, including items with no
// change, reads as "listed".
std::string ChangeWord(int change) {
  switch (change) {
    case QOVAFileObj::CHANGE_CREATED:
      return "created";
    case QOVAFileObj::CHANGE_DELETED:
      return "deleted";
    case QOVAFileObj::CHANGE_UPDATED:
      return "updated";
    case QOVAFileObj::CHANGE_TAGS_UPDATED:
      return "tags";
    case QOVAFileObj::CHANGE_MOVED:
      return "moved";
    case QOVAFileObj::CHANGE_REJECTED:
      return "rejected";
    default:
      return "listed";
  }
}

namespace {

// Builds a slash-separated absolute path: backslashes become slashes, and a leading and a trailing
// slash are forced onto the parent before the name is appended. Parent "a\\b" with name "c" gives
// "/a/b/c". An empty name gives the parent without its trailing slash, except for the root: "/x/"
// gives "/x", and "" gives "/".
std::string JoinPath(std::string parent, const std::string& name) {
  std::replace(parent.begin(), parent.end(), '\\', '/');
  if (parent.empty() || parent.front() != '/') parent.insert(0, "/");
  if (parent.back() != '/') parent += '/';
  return name.empty() ? (parent.size() > 1 ? parent.substr(0, parent.size() - 1) : parent)
                      : parent + name;
}

// Takes the last component after trailing slashes are stripped: "dir/file/" gives "file" and
// "name" gives "name". A lone "/" is kept while trimming, so its result is the empty text after
// it.
std::string BaseName(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Gives the part before the last slash, "." when there is none, and "/" when that slash is the
// first character: "b.txt" gives ".", "/b.txt" gives "/", and "a/b" gives "a".
std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Uses stat, so a symbolic link to a folder counts as a folder; a path that cannot be stat'ed is
// not one.
bool IsFolder(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// MORE_DATA counts as success here, so callers that page through results must still test for it
// themselves to know whether another page follows.
bool Ok(const QOVAError& error) {
  return error.GetQOVAError() == TavroQOVA::QOVA_OK ||
         error.GetQOVAError() == TavroQOVA::QOVA_MORE_DATA;
}

// Whether the service's answer carried the size of a file (a zero-length
// file without a digest cannot be told from "not reported").
bool HasSize(const QOVAFileObj& item) {
  return item.Type == QOVAFileObj::FILEOBJ_ASSET && (item.Size > 0 || item.MD5Present);
}

}  // namespace

// Converts the service's wide parent and name to UTF-8 and joins them, so the result always begins
// with "/".
std::string ItemPath(const QOVAFileObj& item) {
  return JoinPath(ToUtf8(item.ParentPath), ToUtf8(item.Name));
}

// Leaves an empty tag, one that is already quoted, and a weak tag starting with W/" as they are;
// any other value is wrapped, so abc becomes "abc".
std::string QuotedETag(const std::string& etag) {
  if (etag.empty() || etag.front() == '"' || etag.rfind("W/\"", 0) == 0) return etag;
  return '"' + etag + '"';
}

// Adds size only when HasSize says the answer carried one, so folders and unreported sizes have no
// size key; md5, etag and modified appear only when the service supplied them.
std::string ItemJson(const QOVAFileObj& item) {
  JsonObject json;
  json.Add("path", ItemPath(item)).Add("name", ToUtf8(item.Name)).Add("type", TypeWord(item.Type));
  if (HasSize(item)) json.Add("size", static_cast<std::int64_t>(item.Size));
  if (item.MD5Present) json.Add("md5", item.MD5);
  if (!item.ETag.empty()) json.Add("etag", QuotedETag(item.ETag));
  if (!item.Modified.empty()) json.Add("modified", item.Modified);
  return json.Text();
}

// Exactly one of the two forms is written, chosen by --json; endl also flushes, so each result
// shows at once.
void Commands::Print(const std::string& text, const std::string& json) const {
  std::cout << (options_.json ? json : text) << std::endl;
}

// CheckRemoteArgs runs before any sign-in, so a malformed path fails with the usage code without
// asking for a password. Signout and help return before sign-in as well. A RemotePathError thrown
// later from inside any command is mapped to the usage exit code too.
int Commands::Run() {
  try {
    CheckRemoteArgs();
    if (options_.command == "signout") return SignOut();
    if (options_.command == "help") return kExitOk;
    // These take their own sign-in through the preparation utility.
    if (options_.command != "push" && options_.command != "erase") {
      if (int code = session_.SignIn()) return code;
    }
    // Transfer options are set before the command runs, so they are already in force by the time
    // put or get starts a transfer.
    ApplyTransferOptions();
    if (options_.command == "ls") return Ls();
    if (options_.command == "info") return Info();
    if (options_.command == "mkdir") return Mkdir();
    if (options_.command == "put") return Put();
    if (options_.command == "get") return Get();
    if (options_.command == "rm") return Rm();
    if (options_.command == "mv") return Mv();
    if (options_.command == "push") return Push();
    if (options_.command == "erase") return Erase();
    if (options_.command == "watch") return Watch();
    if (options_.command == "mirror") return Mirror(options_, session_).Run();
    if (options_.command == "sync") return Sync(options_, session_).Run();
    return ReportFailure("unknown command " + options_.command, kExitUsage);
  } catch (const RemotePathError& error) {
    return ReportFailure(error.what(), kExitUsage);
  }
}

// Parse's result is thrown away; the call only lets a malformed argument fail early. The source of
// get may not end in a slash, put's remote argument is its second, and an index past the end of
// the arguments is skipped without complaint.
void Commands::CheckRemoteArgs() const {
  const std::string& command = options_.command;
  auto check = [&](size_t index, bool allowTrailingSlash) {
    if (index < options_.args.size()) RemotePath::Parse(options_.args[index], allowTrailingSlash);
  };
  if (command == "ls" || command == "info" || command == "mkdir") check(0, true);
  if (command == "get") check(0, false);
  if (command == "put") check(1, true);
  if (command == "mv" || command == "rm")
    for (size_t i = 0; i < options_.args.size(); ++i) check(i, true);
}

// The root is made up locally as a folder under "/" with an empty name and no service call. With
// quiet set, a failure only yields its exit code and nothing is reported. On success the requested
// parent and name overwrite what the service returned.
int Commands::Lookup(const RemotePath& path, QOVAFileObj& item, bool quiet) {
  if (path.IsRoot()) {
    item = QOVAFileObj();
    item.Type = QOVAFileObj::FILEOBJ_COLLECTION;
    item.ParentPath = ToWide("/");
    return kExitOk;
  }
  QOVAError result =
      QOVAEng::GetRemoteAssetInfo(session_.Handle(), path.WideParent(), path.WideName(), item);
  if (!Ok(result)) return quiet ? ExitCodeFor(result) : ReportError(path.Text(), result);
  // The answer is not rewritten relative to the sync root; the path is known.
  item.ParentPath = path.WideParent();
  item.Name = path.WideName();
  return kExitOk;
}

namespace {

// Prints listed items, a batch at a time: each batch sorted by path, as text
// lines or as the items of one JSON object.
class ListingPrinter {
 public:
  // The prefix is what Line strips from shown paths: "/" for the root, otherwise the folder's text
  // followed by "/".
  ListingPrinter(const RemotePath& folder, bool json, bool longListing)
      : folder_(folder),
        json_(json),
        longListing_(longListing),
        prefix_(folder.IsRoot() ? "/" : folder.Text() + "/") {}

  // In JSON mode a complete object with an empty items array is built, printed up to and including
  // "[", and the rest is kept for End, so items can stream in between. Items is added last, which
  // is why rfind finds its "[]" even if the path itself contains one. For example
  // {"path":"/a","items":[]} prints {"path":"/a","items":[ now and ]} later.
  void Begin() {
    if (!json_) return;
    const std::string whole = JsonObject().Add("path", folder_.Text()).AddRaw("items", "[]").Text();
    const size_t items = whole.rfind("[]");
    std::cout << whole.substr(0, items + 1);
    tail_ = whole.substr(items + 1);
  }

  // Sorting happens within a batch only, so a multi-batch listing is ordered batch by batch, not
  // as a whole. printed_ counts across batches, so commas also separate the last item of one batch
  // from the first of the next.
  void Batch(const std::vector<QOVAFileObj>& items) {
    // Paths are made once, not at every comparison.
    std::vector<std::pair<std::string, size_t>> order;
    order.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) order.emplace_back(ItemPath(items[i]), i);
    std::sort(order.begin(), order.end());
    for (const auto& entry : order) {
      if (json_)
        std::cout << (printed_++ ? "," : "") << ItemJson(items[entry.second]);
      else
        Line(entry.first, items[entry.second]);
    }
  }

  // Closes the JSON array and object that Begin left open; in text mode it only flushes.
  void End() {
    if (json_) std::cout << tail_ << '\n';
    std::cout << std::flush;
  }

 private:
  // Children print relative to the listed folder. A file that lists itself has no match with the
  // prefix but equals the folder's text, so "/a/b.txt" shows as "b.txt"; any other path shows in
  // full.
  void Line(std::string shown, const QOVAFileObj& item) {
    if (shown.rfind(prefix_, 0) == 0)
      shown = shown.substr(prefix_.size());
    else if (shown == folder_.Text())
      shown = folder_.Name();
    // Every type other than a file, including mounts and tagged items, is shown as a folder with
    // "d " and a trailing slash.
    const bool isFolder = item.Type != QOVAFileObj::FILEOBJ_ASSET;
    std::cout << (isFolder ? "d " : "- ");
    if (longListing_) {
      // Columns stay aligned when the service leaves a value out.
      const std::string size = HasSize(item) ? std::to_string(item.Size) : "-";
      const std::string modified = item.Modified.empty() ? "-" : item.Modified;
      // Size is right-aligned in 12 columns and the time is left-aligned in 24; longer values push
      // the columns out rather than being cut.
      std::cout << std::string(size.size() < 12 ? 12 - size.size() : 0, ' ') << size << "  "
                << modified << std::string(modified.size() < 24 ? 24 - modified.size() : 0, ' ')
                << "  ";
    }
    std::cout << shown << (isFolder ? "/" : "") << '\n';
  }

  const RemotePath& folder_;
  const bool json_;
  const bool longListing_;
  const std::string prefix_;
  std::string tail_;
  size_t printed_ = 0;
};

// The whole tree is the journal's full listing: each batch is printed as it
// arrives and dropped before the next is read, so a tree of a million items
// needs no more memory than one batch.
int ListRootRecursively(TavroQOVA::QOVAHandle& handle, ListingPrinter& printer) {
  // The first PopulateAccount call passes true and every later call passes false. The loop goes on
  // while each answer is OK and says more data follows. After 100000 rounds it stops and reports
  // the last result.
  QOVAFileObjList batch;
  QOVAError result = QOVAEng::PopulateAccount(handle, batch, true);
  printer.Begin();
  for (int round = 0; Ok(result); ++round) {
    printer.Batch(batch);
    std::cout << std::flush;
    if (result.GetQOVAError() != TavroQOVA::QOVA_MORE_DATA) {
      printer.End();
      return kExitOk;
    }
    if (round == 100000) break;  // a listing that never ends
    // Clearing and shrinking frees the printed batch's storage before the next page is fetched;
    // this is what holds memory to one batch.
    batch.clear();
    batch.shrink_to_fit();
    result = QOVAEng::PopulateAccount(handle, batch, false);
  }
  std::cout << std::flush;
  return ReportError("ls /", result);
}

}  // namespace

int Commands::Ls() {
  const RemotePath folder =
      options_.args.empty() ? RemotePath() : RemotePath::Parse(options_.args[0], true);
  if (int code = session_.Connect({"", true, 0})) return code;
  ListingPrinter printer(folder, options_.json, options_.longListing);
  // Only a recursive listing of the root takes the journal route; a recursive listing of a
  // subfolder goes to ListFolder with the recursive flag.
  if (options_.recursive && folder.IsRoot()) return ListRootRecursively(session_.Handle(), printer);
  QOVAFileObjList items;
  std::string etag;
  QOVAFileObj single;
  // A file lists itself, as ls(1) does.
  if (!folder.IsRoot() && Lookup(folder, single, true) == kExitOk &&
      single.Type == QOVAFileObj::FILEOBJ_ASSET) {
    // A trailing slash on a file fails, as ls(1) refuses "file/", and the check happens only after
    // the item is known to be a file.
    if (folder.EndsWithSlash())
      return ReportFailure("ls " + folder.Text() + "/: not a folder", kExitService);
    items.push_back(single);
  } else {
    QOVAError result =
        QOVAEng::ListFolder(session_.Handle(), folder.WideText(), items, etag, options_.recursive);
    if (!Ok(result)) return ReportError("ls " + folder.Text(), result);
  }
  printer.Begin();
  printer.Batch(items);
  printer.End();
  return kExitOk;
}

// JSON output reuses ItemJson. Text output prints only the fields the service supplied, so the
// made-up root shows just its path and type.
int Commands::Info() {
  const RemotePath path = RemotePath::Parse(options_.args[0], true);
  if (int code = session_.Connect({"", true, 0})) return code;
  QOVAFileObj item;
  if (int code = Lookup(path, item)) return code;
  if (options_.json) {
    std::cout << ItemJson(item) << std::endl;
    return kExitOk;
  }
  std::cout << "path:     " << path.Text() << "\n"
            << "type:     " << TypeWord(item.Type) << "\n";
  if (item.MD5Present) std::cout << "md5:      " << item.MD5 << "\n";
  if (HasSize(item)) std::cout << "size:     " << item.Size << "\n";
  if (!item.ETag.empty()) std::cout << "etag:     " << QuotedETag(item.ETag) << "\n";
  if (!item.Created.empty()) std::cout << "created:  " << item.Created << "\n";
  if (!item.Modified.empty()) std::cout << "modified: " << item.Modified << "\n";
  if (!item.Id.empty()) std::cout << "id:       " << item.Id << "\n";
  std::cout << std::flush;
  return kExitOk;
}

int Commands::Mkdir() {
  const RemotePath path = RemotePath::Parse(options_.args[0], true);
  // The root is rejected before connecting, so this case needs no network.
  if (path.IsRoot()) return ReportFailure("mkdir: the sync root exists already", kExitUsage);
  if (int code = session_.Connect({"", true, 0})) return code;
  QOVAError result = QOVAEng::MakeFolder(session_.Handle(), path.WideParent(), path.WideName());
  if (!Ok(result)) return ReportError("mkdir " + path.Text(), result, Operation::kMakeFolder);
  Print("created " + path.Text() + "/",
        JsonObject().Add("created", path.Text()).Add("type", "folder").Text());
  return kExitOk;
}

// Zero or a negative value leaves the library's defaults alone. Parallelism is capped at 16, so
// --parallel 32 gives 16, and it sets parallel downloads for get and parallel upload parts for
// every other command.
void Commands::ApplyTransferOptions() const {
  using TavroQOVA::QOVATransferOptions;
  if (options_.parallel > 0) {
    const unsigned count = static_cast<unsigned>(std::min(options_.parallel, 16L));
    if (options_.command == "get")
      QOVATransferOptions::SetParallelDownloads(count);
    else
      QOVATransferOptions::SetUploadParallelParts(count);
  }
  if (options_.partSize > 0)
    QOVATransferOptions::SetUploadPartSize(static_cast<std::uint64_t>(options_.partSize));
}

// The local file is checked in order (it exists, is a regular file, is readable) before any
// network use, and each failure exits with the local code.
int Commands::Put() {
  const std::string local = options_.args[0];
  struct stat info;
  if (::stat(local.c_str(), &info) != 0)
    return ReportFailure("put: " + local + ": " + std::strerror(errno), kExitLocal);
  if (!S_ISREG(info.st_mode))
    return ReportFailure("put: " + local + ": not a regular file", kExitLocal);
  if (::access(local.c_str(), R_OK) != 0)
    return ReportFailure("put: " + local + ": " + std::strerror(errno), kExitLocal);
  RemotePath target;
  // With no remote argument the file goes to the root under its own name. A root or slash-ended
  // target also gets the local name appended, so "./a/report.pdf" to "/docs/" becomes
  // /docs/report.pdf.
  if (options_.args.size() < 2) {
    target = RemotePath().Child(BaseName(local));
  } else {
    target = RemotePath::Parse(options_.args[1], true);
    if (target.IsRoot() || target.EndsWithSlash()) target = target.Child(BaseName(local));
  }
  // The final remote name is checked even when it was taken from the local file name.
  if (!IsSafeName(target.Name()))
    return ReportFailure("put: \"" + target.Name() + "\" is not usable as a remote name",
                         kExitUsage);
  if (int code = session_.Connect({"", true, 0})) return code;

  // Once attached, the session handle stays attached until the Detach below, which runs on every
  // path after the transfer.
  SignalWatcher::Instance().Cooperate();
  SignalWatcher::Instance().Attach(session_.Handle());
  const TavroQOVA::QOVAFilePath file(local);
  std::uint64_t confirmed = 0, size = 0;
  // An earlier partial upload of the same file is reported with its confirmed share: 30 of 120
  // bytes prints 25 %. Requiring size > 0 avoids a division by zero.
  if (TavroQOVA::QOVATransferOptions::PendingUpload(file, confirmed, size) && size > 0)
    std::cerr << "put " << target.Name() << ": resuming at " << confirmed * 100 / size << " %"
              << std::endl;
  ProgressBar bar("put " + target.Name(), !options_.json);
  QOVAError result;
  // If a signal came in before the transfer began, no upload is started; the interrupted check
  // below then reports it.
  if (!SignalWatcher::Instance().Interrupted()) {
    result =
        QOVAEng::UploadFile(session_.Handle(), file, target.WideParent(), target.WideName(), "", "",
                            &ProgressBar::Callback, &bar, TavroQOVA::FILE_TRANSFER_DEFAULT);
    // An existing file is replaced: the upload names the version it replaces.
    if (result.GetQOVAError() == TavroQOVA::QOVA_ERR_PRECONDITION &&
        !SignalWatcher::Instance().Interrupted()) {
      QOVAFileObj existing;
      if (Lookup(target, existing, true) == kExitOk && existing.Type == QOVAFileObj::FILEOBJ_ASSET)
        result = QOVAEng::UpdateFile(
            session_.Handle(), file, target.WideParent(), target.WideName(), existing.ETag, "", "",
            &ProgressBar::Callback, &bar, TavroQOVA::FILE_TRANSFER_DEFAULT);
    }
  }
  bar.Finish();
  SignalWatcher::Instance().Detach();
  if (SignalWatcher::Instance().Interrupted())
    return ReportFailure("put " + target.Text() + ": interrupted",
                         SignalWatcher::Instance().ExitCode());
  if (!Ok(result)) return ReportError("put " + target.Text(), result);
  // The byte count comes from the stat taken before the upload began.
  Print("uploaded " + local + " to " + target.Text() + " (" + std::to_string(info.st_size) +
            " bytes)",
        JsonObject()
            .Add("uploaded", target.Text())
            .Add("size", static_cast<std::int64_t>(info.st_size))
            .Text());
  return kExitOk;
}

// The local name defaults to the remote name in the current folder. An existing folder gets the
// remote name appended, so "/a/b.txt" to "out/" becomes out/b.txt, while a slash-ended path that
// is not a folder fails.
int Commands::Get() {
  const RemotePath source = RemotePath::Parse(options_.args[0], false);
  if (source.IsRoot()) return ReportFailure("get: the sync root is a folder", kExitUsage);
  std::string local = options_.args.size() > 1 ? options_.args[1] : source.Name();
  if (IsFolder(local))
    local += (local.back() == '/' ? "" : "/") + source.Name();
  else if (local.back() == '/')
    return ReportFailure("get: " + local + ": no such folder", kExitLocal);
  // For a bare name DirName gives ".", so writability is checked on the current folder.
  const std::string folder = DirName(local);
  if (!IsFolder(folder)) return ReportFailure("get: " + folder + ": no such folder", kExitLocal);
  if (::access(folder.c_str(), W_OK) != 0)
    return ReportFailure("get: " + folder + ": " + std::strerror(errno), kExitLocal);
  if (int code = session_.Connect({"", true, 0})) return code;
  // A folder would come back as its listing, saved as if it were the file.
  // The parent's listing tells (it asks nothing of the item's own URL).
  QOVAFileObjList siblings;
  std::string unused;
  // Only the parent is listed, non-recursively, and the item is matched by exact UTF-8 name; if
  // nothing matches, the result is a not-found error.
  QOVAError listed = QOVAEng::ListFolder(session_.Handle(),
                                         RemotePath::Parse(source.ParentText(), true).WideText(),
                                         siblings, unused, false);
  if (!Ok(listed)) return ReportError("get " + source.Text(), listed);
  const auto found = std::find_if(siblings.begin(), siblings.end(), [&](const QOVAFileObj& item) {
    return ToUtf8(item.Name) == source.Name();
  });
  if (found == siblings.end())
    return ReportError("get " + source.Text(), QOVAError(TavroQOVA::QOVA_ERR_NOT_FOUND));
  if (found->Type != QOVAFileObj::FILEOBJ_ASSET)
    return ReportFailure(
        "get: " + source.Text() + " is a folder; get downloads files (mirror copies a whole tree)",
        kExitUsage);
  PartFile::RemoveStale(folder, false);

  SignalWatcher::Instance().Cooperate();
  SignalWatcher::Instance().Attach(session_.Handle());
  // The download goes into the part file. Local is written only by Commit, which is reached only
  // after a successful and uninterrupted download.
  PartFile part(folder);
  if (!part.Ok()) {
    SignalWatcher::Instance().Detach();
    return ReportFailure("get: cannot write in " + folder + ": " + part.Error(), kExitLocal);
  }
  ProgressBar bar("get " + source.Name(), !options_.json);
  // Starts as cancelled, so a download that never started cannot count as success.
  QOVAError result(TavroQOVA::QOVA_ERR_CANCELLED);
  std::string etag;
  if (!SignalWatcher::Instance().Interrupted())
    result = QOVAEng::DownloadFile(session_.Handle(), source.WideParent(), source.WideName(),
                                   TavroQOVA::QOVAFilePath(part.Path()), etag,
                                   &ProgressBar::Callback, &bar, TavroQOVA::FILE_TRANSFER_DEFAULT);
  bar.Finish();
  SignalWatcher::Instance().Detach();
  if (SignalWatcher::Instance().Interrupted())
    return ReportFailure("get " + source.Text() + ": interrupted",
                         SignalWatcher::Instance().ExitCode());
  if (!Ok(result)) return ReportError("get " + source.Text(), result);
  if (!part.Commit(local))
    return ReportFailure("get: cannot write " + local + ": " + part.Error(), kExitLocal);
  // The size is read after Commit; if stat fails, info stays zeroed and 0 bytes is printed.
  struct stat info {};
  ::stat(local.c_str(), &info);
  Print("downloaded " + source.Text() + " to " + local + " (" + std::to_string(info.st_size) +
            " bytes)",
        JsonObject()
            .Add("downloaded", source.Text())
            .Add("local", local)
            .Add("size", static_cast<std::int64_t>(info.st_size))
            .Text());
  return kExitOk;
}

// Every argument is parsed, and the root refused, before connecting. A failed lookup or deletion
// is recorded and the rest go on. The exit code is the highest code among the failures.
int Commands::Rm() {
  std::vector<RemotePath> paths;
  for (const std::string& arg : options_.args) {
    paths.push_back(RemotePath::Parse(arg, true));
    if (paths.back().IsRoot())
      return ReportFailure("rm: refusing to delete the sync root (see erase)", kExitUsage);
  }
  if (int code = session_.Connect({"", true, 0})) return code;

  std::vector<std::string> deleted;
  std::vector<std::pair<std::string, std::string>> failed;  // path, reason
  int worst = kExitOk;
  auto fail = [&](const std::string& path, const std::string& reason, int code) {
    failed.emplace_back(path, reason);
    std::cerr << "qova: rm " << path << ": " << reason << std::endl;
    worst = std::max(worst, code);
  };

  // Each item's kind and version first: a folder and a file are deleted
  // differently, and the version guards against deleting a newer one.
  std::vector<std::pair<RemotePath, QOVAFileObj>> found;
  for (const RemotePath& path : paths) {
    QOVAFileObj item;
    QOVAError result =
        QOVAEng::GetRemoteAssetInfo(session_.Handle(), path.WideParent(), path.WideName(), item);
    if (!Ok(result))
      fail(path.Text(), DescribeError(result), ExitCodeFor(result));
    else
      found.emplace_back(path, item);
  }

  // A single path is deleted directly, as a file or folder according to its looked-up type and
  // guarded by its ETag.
  if (paths.size() == 1 && found.size() == 1) {
    const RemotePath& path = found[0].first;
    const QOVAFileObj& item = found[0].second;
    QOVAError result = item.Type == QOVAFileObj::FILEOBJ_ASSET
                           ? QOVAEng::DeleteSvrFile(session_.Handle(), path.WideParent(),
                                                    path.WideName(), item.ETag)
                           : QOVAEng::DeleteFolder(session_.Handle(), path.WideParent(),
                                                   path.WideName(), item.ETag);
    if (!Ok(result))
      fail(path.Text(), DescribeError(result), ExitCodeFor(result));
    else
      deleted.push_back(path.Text());
  } else if (!found.empty()) {
    // If the service's batch limit cannot be read or is not positive, all items go in one batch.
    // With 250 items and a limit of 100 the batches are [0,100), [100,200) and [200,250).
    long limit = 0;
    if (!Ok(QOVAEng::GetBatchDeleteSizeLimit(session_.Handle(), limit)) || limit <= 0)
      limit = static_cast<long>(found.size());
    for (size_t first = 0; first < found.size(); first += static_cast<size_t>(limit)) {
      const size_t end = std::min(found.size(), first + static_cast<size_t>(limit));
      TavroQOVA::QOVABatchJob job(TavroQOVA::QOVABatchJob::BATCH_DELETE);
      for (size_t i = first; i < end; ++i) {
        const QOVAFileObj& item = found[i].second;
        // Mounts and tagged items are sent as folders, since the batch knows only files and
        // collections.
        const auto type = item.Type == QOVAFileObj::FILEOBJ_ASSET ? QOVAFileObj::FILEOBJ_ASSET
                                                                  : QOVAFileObj::FILEOBJ_COLLECTION;
        job.Items.emplace_back(found[i].first.WideParent(), found[i].first.WideName(), type,
                               item.ETag);
      }
      QOVAError result = QOVAEng::PerformBatchCmd(session_.Handle(), job);
      // With a plain OK, items whose status is 0 or 2xx count as deleted. With multi-status, 2xx
      // items are deleted and the rest fail with their own status. Any other outcome fails every
      // remaining item in the batch with the overall error.
      const bool partly = result.GetQOVAError() == TavroQOVA::QOVA_ERR_MULTI_STATUS;
      for (size_t i = first; i < end; ++i) {
        const int status = job.Items[i - first].StatusCode();
        const std::string text = found[i].first.Text();
        if (Ok(result) && (status == 0 || (status >= 200 && status < 300)))
          deleted.push_back(text);
        else if (partly && status >= 200 && status < 300)
          deleted.push_back(text);
        else if (partly)
          fail(text, DescribeStatus(status), kExitService);
        else
          fail(text, DescribeError(result), ExitCodeFor(result));
      }
    }
  }

  // JSON lists both outcomes; text prints only the deletions, since fail already wrote each
  // failure to stderr as it happened.
  if (options_.json) {
    std::string okList = "[", failList = "[";
    for (const auto& path : deleted)
      okList += (okList.size() > 1 ? "," : "") + JsonObject::Quote(path);
    for (const auto& item : failed)
      failList += (failList.size() > 1 ? "," : "") +
                  JsonObject().Add("path", item.first).Add("error", item.second).Text();
    std::cout
        << JsonObject().AddRaw("deleted", okList + "]").AddRaw("failed", failList + "]").Text()
        << std::endl;
  } else {
    for (const auto& path : deleted) std::cout << "deleted " << path << '\n';
    std::cout << std::flush;
  }
  return worst;
}

int Commands::Mv() {
  const RemotePath source = RemotePath::Parse(options_.args[0], true);
  RemotePath target = RemotePath::Parse(options_.args[1], true);
  if (source.IsRoot()) return ReportFailure("mv: the sync root cannot be moved", kExitUsage);
  if (int code = session_.Connect({"", true, 0})) return code;
  QOVAFileObj item;
  if (int code = Lookup(source, item)) return code;
  // Into an existing folder, keeping the name; otherwise to the new path.
  QOVAFileObj existing;
  if (target.IsRoot() ||
      (Lookup(target, existing, true) == kExitOk && existing.Type != QOVAFileObj::FILEOBJ_ASSET))
    target = target.Child(source.Name());
  else if (target.EndsWithSlash())
    return ReportFailure("mv: " + target.Text() + "/: no such folder", kExitService);
  // A move onto itself, such as /docs/a.txt to /docs/, succeeds without calling the service.
  if (target.Text() == source.Text()) return kExitOk;
  QOVAError result =
      item.Type == QOVAFileObj::FILEOBJ_ASSET
          ? QOVAEng::MoveAsset(session_.Handle(), source.WideParent(), source.WideName(),
                               target.WideParent(), target.WideName())
          : QOVAEng::MoveFolder(session_.Handle(), source.WideParent(), source.WideName(),
                                target.WideParent(), target.WideName());
  // After a failed move, two quiet lookups tell the causes apart: first whether the target's
  // parent is missing or is a file, then whether the target name is taken. Anything else is
  // reported as the service's error.
  if (!Ok(result)) {
    // The service says "conflict" for both a taken name and a missing parent.
    QOVAFileObj parent;
    const RemotePath targetParent = RemotePath::Parse(target.ParentText(), true);
    if (Lookup(targetParent, parent, true) != kExitOk || parent.Type == QOVAFileObj::FILEOBJ_ASSET)
      return ReportFailure("mv " + source.Text() + " " + target.Text() + ": the folder " +
                               targetParent.Text() + " does not exist",
                           kExitService);
    if (Lookup(target, existing, true) == kExitOk)
      return ReportFailure(
          "mv " + source.Text() + " " + target.Text() + ": " + target.Text() + " already exists",
          kExitService);
    return ReportError("mv " + source.Text() + " " + target.Text(), result);
  }
  Print("moved " + source.Text() + " to " + target.Text(),
        JsonObject().Add("moved", source.Text()).Add("to", target.Text()).Text());
  return kExitOk;
}

// Run skipped sign-in for push, so it signs in here and confirms the sync root may be overwritten.
// The preparation utility is then given the session's credentials and service addresses.
int Commands::Push() {
  const std::string local = options_.args[0];
  if (!IsFolder(local)) return ReportFailure("push: " + local + ": no such folder", kExitLocal);
#ifdef QOVA_CLI_HAS_SYNC_PREP
  if (int code = session_.SignIn()) return code;
  if (int code = ConfirmEmptyRoot()) return code;
  QOVASyncPrep prep;
  prep.SetLoginInfo(session_.UserName(), session_.Password());
  prep.SetServiceURLs(session_.IdentityUrl(), options_.server);
  TavroQOVA::QOVANetworkSettings settings = CliNetworkSettings();
  if (!prep.UpdateServer(local, options_.root, settings, true))
    return ReportFailure("push " + local + ": the server could not be updated (see -v)",
                         kExitService);
  Print("pushed " + local + " to /" + options_.root, JsonObject().Add("pushed", local).Text());
  return kExitOk;
#else
  return ReportFailure("push: this build has no server preparation utility", kExitService);
#endif
}

// --yes skips every check, and a root that does not exist yet has nothing to lose. Otherwise the
// root is listed recursively and the session disconnected before the preparation utility runs. A
// non-empty root needs a yes at a terminal, and off a terminal it needs --yes; a refusal exits
// with the usage code.
int Commands::ConfirmEmptyRoot() {
  if (options_.yes) return kExitOk;
  bool missing = false;
  if (int code = session_.Connect({"", true, 0, false, &missing})) return code;
  if (missing) return kExitOk;  // nothing to lose
  QOVAFileObjList items;
  std::string etag;
  QOVAError result =
      QOVAEng::ListFolder(session_.Handle(), RemotePath().WideText(), items, etag, true);
  session_.Disconnect();
  if (!Ok(result))
    return ReportError(options_.command + ": counting the items in /" + options_.root, result);
  if (items.empty()) return kExitOk;
  const std::string what = options_.command + " deletes all " + std::to_string(items.size()) +
                           " item" + (items.size() == 1 ? "" : "s") + " in the sync root /" +
                           options_.root;
  if (!CanAsk())
    return ReportFailure(what + "; not on a terminal to ask: pass --yes to go ahead", kExitUsage);
  if (!AskYesNo("qova: " + what + ". Go ahead?"))
    return ReportFailure(options_.command + ": nothing done", kExitUsage);
  return kExitOk;
}

// Runs the same sign-in and confirmation sequence as push, then empties the sync root through the
// preparation utility.
int Commands::Erase() {
#ifdef QOVA_CLI_HAS_SYNC_PREP
  if (int code = session_.SignIn()) return code;
  if (int code = ConfirmEmptyRoot()) return code;
  QOVASyncPrep prep;
  prep.SetLoginInfo(session_.UserName(), session_.Password());
  prep.SetServiceURLs(session_.IdentityUrl(), options_.server);
  TavroQOVA::QOVANetworkSettings settings = CliNetworkSettings();
  if (!prep.EraseServerDir(options_.root, settings))
    return ReportFailure("erase: the sync root could not be emptied (see -v)", kExitService);
  Print("erased /" + options_.root, JsonObject().Add("erased", options_.root).Text());
  return kExitOk;
#else
  return ReportFailure("erase: this build has no server preparation utility", kExitService);
#endif
}

namespace {

// What the watch callbacks share with the main thread.
struct WatchState {
  std::mutex mutex;  // guards printed and serialises output lines
  long printed = 0;
  long limit = 0;  // 0: no limit
  bool json = false;
  std::atomic<bool> stopping{false};  // set before the worker is stopped; notices then stay quiet

  // The long poll calls this with the state registered in Watch. The mutex is held for the whole
  // batch so output lines never interleave. Once the limit is reached, the batch's remaining items
  // are dropped and the main thread is woken. Error objects print as rejected; a move with a
  // destination shows it instead of a size, and deletions and non-files show no size.
  static QOVAError OnChanges(QOVAFileObjList& items, void* context) {
    auto* self = static_cast<WatchState*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    for (const QOVAFileObj& item : items) {
      if (self->limit > 0 && self->printed >= self->limit) break;
      const std::string kind =
          item.Type == QOVAFileObj::FILEOBJ_ERROR ? "rejected" : ChangeWord(item.ChangeType);
      const std::string path = ItemPath(item);
      std::string destination;
      if (item.ChangeType == QOVAFileObj::CHANGE_MOVED && !item.DestName.empty())
        destination = JoinPath(ToUtf8(item.DestParentPath), ToUtf8(item.DestName));
      if (self->json) {
        JsonObject line;
        line.Add("event", "change")
            .Add("kind", kind)
            .Add("type", TypeWord(item.Type))
            .Add("path", path);
        if (item.Type == QOVAFileObj::FILEOBJ_ASSET && kind != "deleted")
          line.Add("size", static_cast<std::int64_t>(item.Size));
        if (!destination.empty()) line.Add("destination", destination);
        if (!item.ErrorMessage.empty()) line.Add("error", item.ErrorMessage);
        std::cout << line.Text() << std::endl;
      } else {
        std::cout << kind << ' ' << TypeWord(item.Type) << ' ' << path;
        if (!destination.empty())
          std::cout << " -> " << destination;
        else if (item.Type == QOVAFileObj::FILEOBJ_ASSET && kind != "deleted")
          std::cout << ' ' << item.Size;
        if (!item.ErrorMessage.empty()) std::cout << " (" << item.ErrorMessage << ")";
        std::cout << std::endl;
      }
      ++self->printed;
    }
    if (self->limit > 0 && self->printed >= self->limit) SignalWatcher::Instance().Wake();
    return QOVAError(TavroQOVA::QOVA_OK);
  }

  // Reads under the mutex because printed is updated on the callback's thread.
  bool Done() {
    std::lock_guard<std::mutex> lock(mutex);
    return limit > 0 && printed >= limit;
  }
};

// UserData is the WatchState passed at registration; notices go to stderr so they stay out of the
// change lines on stdout.
QOVAError OnNotification(TavroQOVA::QOVANotification notification) {
  // Failures caused by the stop itself (cancelled requests) are no news.
  if (static_cast<WatchState*>(notification.UserData())->stopping.load())
    return QOVAError(TavroQOVA::QOVA_OK);
  std::cerr << "qova: notice " << notification.Type() << ": " << notification.NotificationStr()
            << std::endl;
  return QOVAError(TavroQOVA::QOVA_OK);
}

}  // namespace

// The journal is read to its end and its contents discarded, so only changes made after this point
// print; the draining stops after 100000 pages. Both callbacks receive `state`. The main thread
// waits in 500 ms slices until a signal comes or the count is reached.
int Commands::Watch() {
  SignalWatcher::Instance().Cooperate();
  if (int code = session_.Connect({"", true, 1})) return code;
  // Start from now: read the journal to its end and discard what it holds.
  QOVAFileObjList skipped;
  QOVAError result = QOVAEng::PopulateAccount(session_.Handle(), skipped, true);
  for (int pages = 0; result.GetQOVAError() == TavroQOVA::QOVA_MORE_DATA && pages < 100000;
       ++pages) {
    skipped.clear();
    result = QOVAEng::PopulateAccount(session_.Handle(), skipped, false);
  }
  if (!Ok(result)) return ReportError("watch: reading the journal", result);

  WatchState state;
  state.limit = options_.count;
  state.json = options_.json;
  QOVAEng::RegisterNotificationCallback(session_.Handle(), &OnNotification, &state);
  result = QOVAEng::RegisterLongPoll(session_.Handle(), &WatchState::OnChanges, &state);
  if (!Ok(result)) return ReportError("watch", result);
  std::cerr << "qova: watching /" << options_.root << " for changes" << std::endl;
  while (!SignalWatcher::Instance().Interrupted() && !state.Done())
    SignalWatcher::Instance().WaitFor(std::chrono::milliseconds(500));
  // The worker is stopped between pages, never while the library saves the
  // journal position; `state` outlives it.
  state.stopping = true;
  session_.Disconnect();
  std::cout << std::flush;
  // Reaching --count gives success even if a signal also arrived; otherwise the signal's exit code
  // is returned.
  return state.Done() ? kExitOk : SignalWatcher::Instance().ExitCode();
}

// Run calls this before any sign-in; the JSON answer always reports signedOut as false.
int Commands::SignOut() {
  // Every run ends its own session, so there is never one to end here; no
  // password is asked for.
  Print("no stored session: qova keeps no tokens between runs (each run signs out as it ends)",
        JsonObject().Add("signedOut", false).Text());
  return kExitOk;
}

}  // namespace qovacli
