#pragma once
// A file written under a temporary name (".qova-part-<pid>-XXXXXX") in the folder
// of its destination and renamed over the destination only once its content
// is on disk, so no reader ever sees a partial file under the real name. The
// destructor removes a part file that was not committed, together with the
// transfer layer's own temporary file for it.
//
// Thread safety: one object per thread.

#include <string>

namespace qovacli {

class PartFile {
 public:
  // Creates the part file (exclusively, mode 0600) in `folder`; Ok() tells
  // whether that worked, Error() why not.
  explicit PartFile(const std::string& folder);
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  bool Ok() const { return !path_.empty(); }
  const std::string& Error() const { return error_; }
  int ErrorNumber() const { return errno_; }
  const std::string& Path() const { return path_; }

  // fsync the content, rename it over `destination` (same folder), fsync the
  // folder. False with Error() set; the part file is then removed.
  bool Commit(const std::string& destination);

  // Whether a file name is one of ours (or the transfer layer's temporary
  // file for one of ours): left over by a killed run, safe to delete.
  static bool IsPartName(const std::string& name);

  // Removes the part files (ours, and the transfer layer's for ours) in
  // `folder`, and below it when `recursive`, whose process has ended: a
  // killed run leaves them. Those of running processes stay; a name without
  // a process id is a leftover of an older version and goes too.
  static void RemoveStale(const std::string& folder, bool recursive);

  // Reads the process umask for the mode of committed files; call once
  // before other threads start (reading it means setting it).
  static void CaptureUmask();

 private:
  void Remove();

  std::string folder_;
  std::string path_;
  std::string error_;
  int errno_ = 0;
};

// fsync of a folder, making renames and deletions in it durable.
bool SyncFolder(const std::string& folder);

}  // namespace qovacli
