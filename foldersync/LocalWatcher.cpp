/*
 * Turns inotify events for a folder tree into batches of relative-path changes. Start checks the
 * root, opens a non-blocking inotify descriptor and calls WatchTree, which adds one watch per
 * folder and records its relative path in watches_. Poll drains the descriptor into Consume, which
 * splits records for Handle; Handle maps each event through Add or NeedRescan into batch_, pairing
 * MOVED_FROM with MOVED_TO by cookie in movedFrom_. Touch keeps first_ and last_, which Ready and
 * WaitHint use to decide when batch_ is handed over and reset.
 */
#include "foldersync/LocalWatcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foldersync/LocalNames.h"
#include "foldersync/SyncTree.h"

namespace TavroQOVA {
namespace foldersync {

namespace {

// What a folder's watch reports: its entries' creation, change, removal and
// moves, and its own end. Links are not followed.
const std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                            IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                            IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

std::string Join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

}  // namespace

std::unique_ptr<LocalWatcher> LocalWatcher::Start(const std::string& root, Options options,
                                                  std::string& error) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "cannot watch " + root + ": " + std::strerror(S_ISDIR(st.st_mode) ? errno : ENOTDIR);
    return nullptr;
  }
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    error = std::string("cannot watch for changes: ") + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<LocalWatcher> watcher(new LocalWatcher(root, std::move(options), fd));
  // Not reporting here: the first scan covers what exists now. watches_ stays empty only when the
  // root's own watch was not added.
  watcher->WatchTree("", false);
  if (watcher->watches_.empty()) {
    error = "cannot watch " + root + ": " + watcher->batch_.why;
    return nullptr;
  }
  return watcher;
}

LocalWatcher::LocalWatcher(std::string root, Options options, int fd)
    : root_(std::move(root)), options_(std::move(options)), fd_(fd) {}

LocalWatcher::~LocalWatcher() { ::close(fd_); }

bool LocalWatcher::Skipped(const std::string& path, const std::string& name) const {
  return IsPartFileName(name) || (options_.excluded && options_.excluded(path));
}

bool LocalWatcher::Pending() const {
  return !batch_.changes.empty() || batch_.rescan || !movedFrom_.empty();
}

// first_ moves only when nothing is pending, so maxDelay counts from the first event of the
// current batch, while last_ restarts the quiet period on every event.
void LocalWatcher::Touch() {
  const auto now = Clock::now();
  if (!Pending()) first_ = now;
  last_ = now;
}

// Touch comes first so that a rescan also waits for the tree to go quiet before it is handed over.
void LocalWatcher::NeedRescan(const std::string& why) {
  Touch();
  if (batch_.rescan) return;
  // A rescan covers every change: the list is of no more use.
  batch_.rescan = true;
  batch_.why = why;
  batch_.changes.clear();
  seen_.clear();
}

void LocalWatcher::Add(Change::Kind kind, const std::string& path, bool folder,
                       const std::string& dest) {
  Touch();
  if (batch_.rescan) return;
  // Kind, path and destination make the key; the folder flag does not, so two IN_MODIFY events for
  // "a/b" give one Modified change.
  const std::string key = std::to_string(static_cast<int>(kind)) + '\n' + path + '\n' + dest;
  if (!seen_.insert(key).second) return;
  // Once the list holds maxChanges entries, the next distinct change turns the batch into a
  // rescan; with 10000, the 10001st does.
  if (batch_.changes.size() >= options_.maxChanges) return NeedRescan("too many changes at once");
  batch_.changes.push_back({kind, path, dest, folder});
}

// The watch is added before the folder is listed, so an entry made during the listing still gets
// an event; a Created reported both ways is kept once by seen_.
void LocalWatcher::WatchTree(const std::string& path, bool report) {
  if (options_.maxWatches != 0 && watches_.size() >= options_.maxWatches)
    return NeedRescan("the limit of watched folders was reached");
  const std::string full = path.empty() ? root_ : root_ + "/" + path;
  const int wd = ::inotify_add_watch(fd_, full.c_str(), kMask);
  if (wd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;  // gone again, or not a folder now
    if (errno == ENOSPC) return NeedRescan("the system's limit of watched folders was reached");
    return NeedRescan("cannot watch " + full + ": " + std::strerror(errno));
  }
  watches_[wd] = path;
  // Entries made before the watch existed have no events of their own.
  DIR* dir = ::opendir(full.c_str());
  if (!dir) return;
  std::vector<std::pair<std::string, bool>> entries;
  while (const dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name == "." || name == ".." || Skipped(Join(path, name), name)) continue;
    struct stat st {};
    // Entries that vanish or cannot be examined between readdir and fstatat are left out.
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.emplace_back(name, S_ISDIR(st.st_mode));
  }
  ::closedir(dir);
  // Recursion starts only after closedir, so one directory stream is open at a time however deep
  // the tree is.
  for (const auto& [name, folder] : entries) {
    if (report) Add(Change::Kind::Created, Join(path, name), folder);
    if (folder) WatchTree(Join(path, name), report);
  }
}

// rewatch_ is cleared before the walk, so only a later overflow asks for another one.
void LocalWatcher::Rewatch() {
  // Lost events may have hidden new folders (unwatched), moves (watches
  // under old paths) and folders that left the tree (watched outside it).
  rewatch_ = false;
  // watches_ starts empty so that only folders the walk reaches now are mapped, under their
  // current paths; descriptors the walk did not return are removed afterwards.
  std::map<int, std::string> old;
  old.swap(watches_);
  WatchTree("", false);  // an existing watch keeps its descriptor
  for (const auto& [wd, folder] : old)
    if (!watches_.count(wd)) ::inotify_rm_watch(fd_, wd);
}

void LocalWatcher::ForgetWatches(const std::string& path) {
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (IsSameOrBelow(it->second, path)) {
      ::inotify_rm_watch(fd_, it->first);
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
}

// Rewrites the prefix of the moved folder and of the watched folders below it: from "a" to "b/c"
// turns "a/x" into "b/c/x".
void LocalWatcher::RenameWatches(const std::string& from, const std::string& to) {
  for (auto& [wd, folder] : watches_)
    if (IsSameOrBelow(folder, from)) folder = to + folder.substr(from.size());
}

void LocalWatcher::Handle(int wd, std::uint32_t mask, std::uint32_t cookie,
                          const std::string& name) {
  // An overflow record carries wd -1, so it is handled before the watch lookup.
  if (mask & IN_Q_OVERFLOW) {
    rewatch_ = true;
    return NeedRescan("change events were lost");
  }
  const auto watch = watches_.find(wd);
  if (watch == watches_.end()) return;  // a watch already forgotten
  const std::string folder = watch->second;
  // The kernel sends IN_IGNORED once a watch is gone, as when its folder is deleted; only the
  // root's loss needs a rescan.
  if (mask & IN_IGNORED) {
    watches_.erase(watch);
    if (folder.empty()) NeedRescan("the folder itself is gone");
    return;
  }
  if (name.empty()) {
    // The folder's own end: its parent reports it, except for the root.
    if (folder.empty() && (mask & (IN_DELETE_SELF | IN_MOVE_SELF)))
      NeedRescan("the folder itself was moved or deleted");
    return;
  }
  const std::string path = Join(folder, name);
  if (Skipped(path, name)) return;
  const bool isFolder = mask & IN_ISDIR;
  // Touch keeps the batch pending while the move waits for its other half with the same cookie.
  if (mask & IN_MOVED_FROM) {
    Touch();
    movedFrom_[cookie] = {path, isFolder};
  } else if (mask & IN_MOVED_TO) {
    const auto from = movedFrom_.find(cookie);
    if (from == movedFrom_.end()) {
      // Moved in from outside the tree: new here.
      Add(Change::Kind::Created, path, isFolder);
      if (isFolder) WatchTree(path, true);
      return;
    }
    Add(Change::Kind::Moved, from->second.path, isFolder, path);
    // The subtree's watches keep their descriptors; only their recorded paths follow the move.
    if (isFolder) RenameWatches(from->second.path, path);
    movedFrom_.erase(from);
  } else if (mask & IN_CREATE) {
    Add(Change::Kind::Created, path, isFolder);
    if (isFolder) WatchTree(path, true);
  } else if (mask & IN_DELETE) {
    Add(Change::Kind::Deleted, path, isFolder);
  } else if (!isFolder) {
    // Content or metadata; a folder's own times carry nothing to sync.
    Add(Change::Kind::Modified, path, false);
  }
}

// Each record is a fixed header followed by `len` name bytes padded with NULs; memcpy avoids
// reading the header unaligned, and strnlen drops the padding.
void LocalWatcher::Consume(const char* buffer, size_t length) {
  size_t offset = 0;
  while (offset + sizeof(inotify_event) <= length) {
    inotify_event event;
    std::memcpy(&event, buffer + offset, sizeof event);
    const char* name = buffer + offset + sizeof event;
    const size_t nameLength = event.len ? ::strnlen(name, event.len) : 0;
    Handle(event.wd, event.mask, event.cookie, std::string(name, nameLength));
    offset += sizeof event + event.len;
  }
}

// The fake record has len 0, so Consume reads just its header and Handle reaches the overflow
// branch.
void LocalWatcher::SimulateOverflowForTest() {
  inotify_event event{};
  event.wd = -1;
  event.mask = IN_Q_OVERFLOW;
  Consume(reinterpret_cast<const char*>(&event), sizeof event);
}

// With quiet 300 ms and maxDelay 3000 ms, events every 100 ms never leave 300 ms of quiet, so the
// batch is handed over 3000 ms after its first event.
bool LocalWatcher::Ready(Clock::time_point now) const {
  if (!Pending()) return false;
  return now - last_ >= options_.quiet || now - first_ >= options_.maxDelay;
}

// The earlier of the two hand-over times, rounded up to whole milliseconds and never negative.
std::chrono::milliseconds LocalWatcher::WaitHint() const {
  if (!Pending()) return std::chrono::milliseconds(-1);
  const auto at = std::min(last_ + options_.quiet, first_ + options_.maxDelay);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

bool LocalWatcher::Poll(std::chrono::milliseconds timeout, Batch& batch) {
  const auto deadline = Clock::now() + timeout;
  alignas(inotify_event) char buffer[64 * 1024];
  while (true) {
    ssize_t got;
    // The descriptor is non-blocking, so this loop ends once the queue is empty.
    while ((got = ::read(fd_, buffer, sizeof buffer)) > 0)
      Consume(buffer, static_cast<size_t>(got));
    const auto now = Clock::now();
    if (Ready(now)) {
      // A move whose other half never came left or entered the tree.
      for (const auto& [cookie, from] : movedFrom_) {
        Add(Change::Kind::Deleted, from.path, from.folder);
        if (from.folder) ForgetWatches(from.path);
      }
      movedFrom_.clear();
      // batch_ and seen_ start fresh; Rewatch runs afterwards, so anything it records belongs to
      // the next batch.
      batch = std::move(batch_);
      batch_ = Batch();
      seen_.clear();
      if (rewatch_) Rewatch();
      return true;
    }
    if (now >= deadline) return false;
    // Sleeps no past the deadline or the batch's hand-over time, whichever comes first; Poll(0)
    // reads once and returns.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    const auto hint = WaitHint();
    if (hint.count() >= 0) wait = std::min(wait, hint);
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
  }
}

}  // namespace foldersync
}  // namespace TavroQOVA
