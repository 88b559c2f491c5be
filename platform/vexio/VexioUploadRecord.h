#pragma once
// The record of a pending chunked upload, kept in the state folder so that a
// later upload of the same, unchanged local file to the same destination (in
// this process or another) continues the session instead of starting over.
//
// One small text file per pending upload, in "<state folder>/uploads", named
// by a hash of destination and local path: a first line "qova-upload 1", then
// one "key value" line per field. It holds the session URL, the destination
// (the upload URL without its query), the local path, the part size, the
// file's size, modification time, device and inode, its MD5 and the bytes the
// server had confirmed when the record was last written. Never a header, so
// never a token. Files are written under a temporary name, readable by the
// user alone, and renamed over the old record.
//
// Thread safety: no shared state; concurrent writers of one record replace it
// whole (the last rename wins).

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace vexio {

// What makes a local file "the same, unchanged" for a pending upload.
struct VexioFileIdentity {
  uint64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t modifiedNs = 0;
  std::string md5;  // as the caller's Content-MD5 header, or hex when computed here

  // Size, time and inode of an open file (md5 left empty); false on failure.
  static bool Of(int fd, VexioFileIdentity& identity);
  // Same file, same size and time (the MD5 is compared by the caller, which
  // may not know it yet).
  bool SameStat(const VexioFileIdentity& other) const {
    return size == other.size && device == other.device && inode == other.inode &&
           modifiedNs == other.modifiedNs;
  }
};

struct VexioUploadRecord {
  std::string sessionUrl;
  std::string destination;
  std::string localPath;
  uint64_t partSize = 0;
  VexioFileIdentity file;
  uint64_t confirmed = 0;

  // Records older than this, or beyond this many, are removed by Sweep.
  static constexpr int64_t kMaxAgeSeconds = 7 * 24 * 3600;
  static constexpr size_t kMaxRecords = 32;

  // "<folder>/uploads/<hash>.upload"; empty when `folder` is empty.
  static std::string PathFor(const std::string& folder, const std::string& destination,
                             const std::string& localPath);
  static bool Load(const std::string& path, VexioUploadRecord& record);
  // Writes the record atomically (creating the uploads folder, user-only);
  // `durable` flushes it to disk before the rename. False on failure.
  bool Save(const std::string& path, bool durable) const;
  static void Remove(const std::string& path);

  // Removes records that can never be resumed: unreadable ones, those whose
  // local file is gone or changed, those older than kMaxAgeSeconds, and the
  // oldest beyond kMaxRecords; also temporary files a killed writer left.
  static void Sweep(const std::string& folder, std::time_t now);
  // Removes every record for `destination` except the one at `keep` (an
  // upload there has been committed, so theirs can only be stale).
  static void RemoveForDestination(const std::string& folder, const std::string& destination,
                                   const std::string& keep);
  // The most recent record of `localPath` whose file is unchanged on disk
  // (size, time, inode); false when none.
  static bool FindForLocal(const std::string& folder, const std::string& localPath,
                           VexioUploadRecord& record);
};

}  // namespace vexio
