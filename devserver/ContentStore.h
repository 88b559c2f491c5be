#pragma once
// Asset content as files under <data>/content/, each named by a random id and
// never by a client path, so no request can reach a file outside that folder.
// New content is written under content/tmp/ and renamed into place.
// Thread-safe: it keeps no mutable state beyond the file system.

#include <set>
#include <string>

namespace devserver {

class ContentStore {
 public:
  // Creates the folders and empties content/tmp/ (left-overs of a crash);
  // throws std::runtime_error when the folders cannot be made.
  explicit ContentStore(const std::string& dataDir);

  std::string NewTempPath() const;  // a fresh, unused name under content/tmp/
  // Moves a finished file (ours, or the HTTP layer's body file on the same
  // file system) into place and returns its content id; copies when rename
  // cannot. Throws std::runtime_error on failure.
  std::string Adopt(const std::string& file) const;
  // Writes `bytes` to a temporary file and adopts it.
  std::string WriteNew(const std::string& bytes) const;
  std::string PathOf(const std::string& id) const;
  void Remove(const std::string& id) const;  // ignores a missing file
  // Removes every content file whose id is not in `keep`.
  void RemoveAllExcept(const std::set<std::string>& keep) const;

 private:
  std::string contentDir_;
  std::string tmpDir_;
};

}  // namespace devserver
