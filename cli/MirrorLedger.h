#pragma once
// What `qova mirror` knows about its own local files, kept in the mirror's
// state folder so that it survives a restart:
//
// - the MD5 of the content it last wrote at each path (and of the one before,
//   because the record is saved before the rename that puts the new content
//   in place: a kill between the two leaves the older content, still ours).
//   A local file whose content matches neither was edited by someone else
//   and is set aside rather than overwritten or deleted.
// - the remote items it skipped because they cannot be written here (a name
//   too long for the local file system, say). They stay listed until the
//   server drops or renames them, and the exit status reports them.
//
// Paths are "/"-led and "/"-separated, relative to the mirror folder; they
// hold no control characters (such names are never mirrored), so each
// record is one line. Every change is saved at once: appended to a change
// log and flushed to the disk. Loading replays the log over the last whole
// copy; once the log is longer than the records, a new whole copy is
// written (to a temporary file, flushed and renamed over the old one) and
// the log starts again. Rewriting every record at every change would make
// the first mirror of 100,000 files write terabytes.
//
// Thread safety: none of its own; the mirror touches it only while it holds
// its apply lock (or before the long-poll worker starts).

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qovacli {

class MirrorLedger {
 public:
  // `minimumLog`: log lines always allowed before a whole copy is written
  // (small in tests, to reach the compaction quickly).
  explicit MirrorLedger(std::size_t minimumLog = 1024) : minimumLog_(minimumLog) {}

  // For tests: called when a whole copy is written and the log not yet
  // emptied, the moment a kill is most likely to leave both behind.
  std::function<void()> afterWholeCopy;

  // Reads the records of `stateDir` (none yet is fine).
  void Load(const std::string& stateDir);
  // Drops every record (a fresh, empty mirror folder).
  void Clear();

  // `md5` (lower-case hex) is about to replace `current` (the MD5 of what is
  // at `path` now, when that is the mirror's own; else empty).
  void Wrote(const std::string& path, const std::string& md5, const std::string& current);
  // Whether content with this MD5 at `path` is the mirror's own.
  bool IsOurs(const std::string& path, const std::string& md5) const;
  bool Knows(const std::string& path) const { return written_.count(path) > 0; }
  // The records of `from` and everything below it are copied to `to`
  // (before a local rename), or dropped (after a removal).
  void Copy(const std::string& from, const std::string& to);
  void Forget(const std::string& path);

  // Returns false when `path` was listed already.
  bool Skipped(const std::string& path);
  // `path` (and with `below`, everything below it) is no longer skipped.
  void Unskip(const std::string& path, bool below);
  std::vector<std::string> SkippedPaths() const { return {skipped_.begin(), skipped_.end()}; }

 private:
  struct Record {
    std::string md5;
    std::string previous;
  };
  // Applies one log line ("<op> <fields>"); false when it is not one.
  bool Apply(const std::string& line);
  // Appends log lines and flushes them; writes a whole copy when the log
  // has grown past the records.
  void Log(const std::string& lines, std::size_t count);
  void Save();

  std::string stateDir_;
  std::size_t minimumLog_;
  std::size_t logged_ = 0;  // lines in the change log
  std::map<std::string, Record> written_;
  std::set<std::string> skipped_;
};

// Whether `path` is `folder` or lies below it ("/a/b" is below "/a", "/ab" is not).
bool IsAtOrBelow(const std::string& path, const std::string& folder);

}  // namespace qovacli
