#pragma once
// Unbuffered byte streams on one file. Each stream owns its descriptor and
// closes it on destruction. Failures throw io_error (eof_error for short reads).
// A stream is used by one thread at a time.

#include <cstddef>
#include <cstdint>

#include "mondrix/File.h"

namespace mondrix {
namespace filesupport {

enum ByteStreamFlags : unsigned {
  // Output: create the file when missing and truncate it. Input: no effect.
  kStreamCreateTruncate = 1,
  // Output: create exclusively with owner-only permissions; fails when the
  // name exists (used for files that must never be written through a link).
  kStreamCreateExclusive = 2,
  // Input: the file will be read front to back once (read-ahead hint).
  kStreamSequential = 4,
};

class IPlatformByteStream {
 public:
  // Opens regular files only: a folder, pipe, socket or device raises io_error
  // at once instead of blocking or reading something that is not file content.
  IPlatformByteStream(const File& file, unsigned flags);
  ~IPlatformByteStream();
  IPlatformByteStream(const IPlatformByteStream&) = delete;
  IPlatformByteStream& operator=(const IPlatformByteStream&) = delete;

  std::uint64_t Length() const;
  // Moves the read position to `position` bytes from the start.
  void CurPos(std::uint64_t position);
  std::uint64_t CurPos() const { return position_; }
  // Reads exactly `count` bytes; eof_error when the file ends first.
  void ReadBlock(void* buffer, size_t count);
  // Reads up to `count` bytes; returns how many (0 at the end of the file).
  size_t ReadSome(void* buffer, size_t count);
  void Close();

 private:
  int fd_;
  std::uint64_t position_;
};

class OPlatformByteStream {
 public:
  // File permissions of a file the stream creates are 0600 (this library only
  // writes its own state, logs and downloads).
  OPlatformByteStream(const File& file, unsigned flags);
  ~OPlatformByteStream();
  OPlatformByteStream(const OPlatformByteStream&) = delete;
  OPlatformByteStream& operator=(const OPlatformByteStream&) = delete;

  void WriteBlock(const void* buffer, size_t count);
  // Flushes the written data to the disk (fsync).
  void Sync();
  void Close();

 private:
  int fd_;
};

}  // namespace filesupport
}  // namespace mondrix
