/*
 * Implements the byte streams on POSIX descriptors. The input stream opens without blocking,
 * refuses anything but a regular file, and then reads with pread at its own position, so CurPos
 * only stores a number. The output stream opens according to its flags and calls write in a loop
 * until every byte is taken. Failures become io_error carrying errno.
 */
#include "mondrix/ByteStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mondrix/FileErrors.h"

namespace mondrix {
namespace filesupport {
namespace {

// errno is saved first because building the message could change it.
[[noreturn]] void Fail(const char* call, const std::string& path) {
  const int err = errno;
  throw io_error(std::string(call) + " " + path + ": " + std::strerror(err), err);
}

}  // namespace

IPlatformByteStream::IPlatformByteStream(const File& file, unsigned flags) : fd_(-1), position_(0) {
  const std::string path = file.NativePath();
  // O_NONBLOCK keeps a named pipe without a writer from blocking the open
  // forever; it is cleared again once the file is known to be a regular one.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) Fail("open", path);
  struct stat st;
  const bool statted = ::fstat(fd_, &st) == 0;
  if (!statted || !S_ISREG(st.st_mode)) {
    // A failed fstat keeps its own errno; a folder reports EISDIR, and a pipe, socket or device
    // reports EINVAL.
    const int err = !statted ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd_);
    fd_ = -1;
    // errno is set again after close, which may change it, because Fail reads errno.
    errno = err;
    Fail("open", path);
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  // An offset and length of 0 cover the whole file.
  if (flags & kStreamSequential) ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

IPlatformByteStream::~IPlatformByteStream() { Close(); }

void IPlatformByteStream::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::uint64_t IPlatformByteStream::Length() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) throw io_error("fstat failed", errno);
  return static_cast<std::uint64_t>(st.st_size);
}

void IPlatformByteStream::CurPos(std::uint64_t position) { position_ = position; }

size_t IPlatformByteStream::ReadSome(void* buffer, size_t count) {
  if (fd_ < 0) throw io_error("read on a closed stream", EBADF);
  for (;;) {
    // pread leaves the descriptor's offset alone; only position_ advances, by the number of bytes
    // actually read.
    const ssize_t got = ::pread(fd_, buffer, count, static_cast<off_t>(position_));
    if (got >= 0) {
      position_ += static_cast<std::uint64_t>(got);
      return static_cast<size_t>(got);
    }
    if (errno != EINTR) throw io_error(std::string("read: ") + std::strerror(errno), errno);
  }
}

void IPlatformByteStream::ReadBlock(void* buffer, size_t count) {
  char* out = static_cast<char*>(buffer);
  while (count > 0) {
    const size_t got = ReadSome(out, count);
    // Example: a 10-byte file read from position 8 for 4 bytes gets 2 bytes, then 0, and throws
    // with 2 bytes already copied and the position at 10.
    if (got == 0) throw eof_error("read: the file ended early");
    out += got;
    count -= got;
  }
}

OPlatformByteStream::OPlatformByteStream(const File& file, unsigned flags) : fd_(-1) {
  const std::string path = file.NativePath();
  int mode = O_WRONLY | O_CLOEXEC;
  // Exclusive wins when both create flags are set. With neither flag, the file must already exist
  // and writing starts at offset 0 without truncation.
  if (flags & kStreamCreateExclusive)
    mode |= O_CREAT | O_EXCL | O_NOFOLLOW;
  else if (flags & kStreamCreateTruncate)
    mode |= O_CREAT | O_TRUNC;
  fd_ = ::open(path.c_str(), mode, 0600);
  if (fd_ < 0) Fail("open", path);
}

OPlatformByteStream::~OPlatformByteStream() { Close(); }

void OPlatformByteStream::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void OPlatformByteStream::WriteBlock(const void* buffer, size_t count) {
  if (fd_ < 0) throw io_error("write on a closed stream", EBADF);
  const char* in = static_cast<const char*>(buffer);
  while (count > 0) {
    const ssize_t put = ::write(fd_, in, count);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw io_error(std::string("write: ") + std::strerror(errno), errno);
    }
    in += put;
    count -= static_cast<size_t>(put);
  }
}

void OPlatformByteStream::Sync() {
  if (fd_ < 0 || ::fsync(fd_) != 0)
    throw io_error(std::string("fsync: ") + std::strerror(errno), errno);
}

}  // namespace filesupport
}  // namespace mondrix
