#pragma once
// Notices changes in a local folder tree through inotify, so that the engine
// reconciles soon after a local change instead of at its next periodic scan.
// One watch per folder: folders created in the tree are watched as they
// appear (their content so far reported as created), watches of deleted
// folders go. Changes are coalesced: a burst becomes one batch once the tree
// has been quiet for a short while.
//
// The watcher only hints; the scan stays the truth. Whenever events may
// have been lost (the kernel's queue overflowed, no watch could be added,
// the root itself went away) a batch says `rescan`. Start the watcher before
// the first scan so that nothing between the two goes unnoticed.
//
// Thread safety: no lock inside. One thread (the engine's control thread)
// calls Poll and WaitHint and may wait on Fd() in its own poll loop;
// nothing else touches the object.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace TavroQOVA {
namespace foldersync {

class LocalWatcher {
 public:
  struct Options {
    // A batch is handed over once no event came for `quiet`, or `maxDelay`
    // after its first event while changes keep coming.
    std::chrono::milliseconds quiet{300};
    std::chrono::milliseconds maxDelay{3000};
    // At most this many folders watched (0: as many as the system allows);
    // past it a batch asks for a rescan.
    size_t maxWatches = 0;
    // A batch holding more changes than this is replaced by a rescan.
    size_t maxChanges = 10000;
    // Relative paths that never sync: not watched, never reported.
    std::function<bool(const std::string& path)> excluded;
  };

  struct Change {
    enum class Kind { Created, Modified, Deleted, Moved };
    Kind kind = Kind::Modified;
    std::string path;      // relative to the root
    std::string destPath;  // Moved only: where it went
    bool folder = false;
    bool operator==(const Change& other) const {
      return kind == other.kind && path == other.path && destPath == other.destPath &&
             folder == other.folder;
    }
  };

  struct Batch {
    std::vector<Change> changes;  // in the order first seen, each once
    bool rescan = false;          // changes were lost: scan everything (`changes` is empty)
    std::string why;              // why a rescan is needed
  };

  // Watches `root` and every folder below it. Null with `error` set when
  // inotify is unavailable or `root` cannot be watched.
  static std::unique_ptr<LocalWatcher> Start(const std::string& root, Options options,
                                             std::string& error);
  ~LocalWatcher();
  LocalWatcher(const LocalWatcher&) = delete;
  LocalWatcher& operator=(const LocalWatcher&) = delete;

  // Readable when events wait to be read; for a caller's own poll loop,
  // which then calls Poll(0) and waits no longer than WaitHint().
  int Fd() const { return fd_; }
  // Reads events for at most `timeout`; true with `batch` filled when a
  // batch is ready (then the watcher starts collecting the next one).
  bool Poll(std::chrono::milliseconds timeout, Batch& batch);
  // How long until the collected changes make a batch; -1 when none.
  std::chrono::milliseconds WaitHint() const;

  // Test seam: the kernel's queue overflowed (its size is not settable
  // without privileges).
  void SimulateOverflowForTest();

 private:
  using Clock = std::chrono::steady_clock;
  struct PendingMove {
    std::string path;
    bool folder;
  };

  LocalWatcher(std::string root, Options options, int fd);
  void Consume(const char* buffer, size_t length);
  void Handle(int wd, std::uint32_t mask, std::uint32_t cookie, const std::string& name);
  void Add(Change::Kind kind, const std::string& path, bool folder, const std::string& dest = "");
  void NeedRescan(const std::string& why);
  bool Pending() const;
  // An event came: the quiet period starts again.
  void Touch();
  // Watches `path` and the folders below it; reports their content as
  // created when `report`.
  void WatchTree(const std::string& path, bool report);
  void ForgetWatches(const std::string& path);
  void Rewatch();
  void RenameWatches(const std::string& from, const std::string& to);
  bool Ready(Clock::time_point now) const;
  bool Skipped(const std::string& path, const std::string& name) const;

  const std::string root_;
  const Options options_;
  const int fd_;
  std::map<int, std::string> watches_;              // watch descriptor -> folder ("" = root)
  std::map<std::uint32_t, PendingMove> movedFrom_;  // by cookie, until its pair comes
  Batch batch_;
  std::set<std::string> seen_;  // keys of batch_'s changes
  Clock::time_point first_, last_;
  bool rewatch_ = false;  // events were lost: walk the tree again after the batch
};

}  // namespace foldersync
}  // namespace TavroQOVA
