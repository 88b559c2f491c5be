/*
 * Sources hand out body bytes through Read, which returns the count, 0 at the end, or kFailed
 * after recording a failure code. Seek moves them within the body so it can be sent again. They
 * read from memory, from the caller's write callback, or in place from a shared open file. The
 * sink forwards response bytes with their running offset.
 */
#include "vexio/VexioBodies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vexio/VexioCodes.h"

namespace vexio {

size_t VexioMemorySource::Read(char* buffer, size_t capacity) {
  // Seek keeps offset_ at most data_.size(), so the subtraction cannot wrap; at the end count is
  // 0.
  const size_t count = std::min(capacity, data_.size() - offset_);
  std::memcpy(buffer, data_.data() + offset_, count);
  offset_ += count;
  return count;
}

bool VexioMemorySource::Seek(uint64_t offset) {
  if (offset > data_.size()) return false;
  offset_ = static_cast<size_t>(offset);
  return true;
}

size_t VexioCallbackSource::Read(char* buffer, size_t capacity) {
  const uint64_t remaining = size_ - sent_;
  if (remaining == 0) return 0;
  if (capacity > remaining) capacity = static_cast<size_t>(remaining);
  uint64_t count = 0;
  if (vexio_write_callback fn = fn_.load())
    fn(handle_, VEXIO_WRITE_DATA, buffer, capacity, &count, context_);
  if (count > capacity) count = capacity;
  // A callback that is unregistered, reports nothing, or stops early leaves count at 0 here.
  if (count == 0) {
    // Fewer bytes than announced: the server would wait for the rest.
    failure = kCodeBadArguments;
    return kFailed;
  }
  sent_ += count;
  return static_cast<size_t>(count);
}

bool VexioCallbackSource::Seek(uint64_t offset) {
  vexio_write_callback fn = fn_.load();
  // Only a rewind to the start is possible. Kind 0 rewinds the caller's data and reports its size,
  // which must still equal the announced one (announced 100, reported 90 fails).
  if (offset != 0 || !fn) return false;
  uint64_t size = 0;
  fn(handle_, 0, nullptr, 0, &size, context_);  // rewinds
  if (size != size_) return false;
  sent_ = 0;
  return true;
}

std::shared_ptr<VexioSourceFile> VexioSourceFile::Open(const std::string& path, int* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<VexioSourceFile>(
      new VexioSourceFile(fd, static_cast<uint64_t>(st.st_size)));
}

VexioSourceFile::~VexioSourceFile() { ::close(fd_); }

size_t VexioFileSource::Read(char* buffer, size_t capacity) {
  const uint64_t remaining = length_ - done_;
  if (remaining == 0) return 0;
  if (capacity > remaining) capacity = static_cast<size_t>(remaining);
  ssize_t got;
  do {
    // pread reads at an absolute offset without moving the shared file position, so legs can share
    // the descriptor. With first_ 1000, length_ 500 and done_ 200, it reads at most 300 bytes from
    // offset 1200.
    got = ::pread(file_->Fd(), buffer, capacity, static_cast<off_t>(first_ + done_));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    failure = kCodeLocalFile;
    return kFailed;
  }
  if (got == 0) {
    failure = kCodeSourceChanged;  // the file shrank
    return kFailed;
  }
  done_ += static_cast<uint64_t>(got);
  if (done_ == length_) {
    struct stat st;
    // After the last byte the whole file must still have its size at opening, which also catches
    // changes outside this range.
    if (::fstat(file_->Fd(), &st) != 0 || static_cast<uint64_t>(st.st_size) != file_->Size()) {
      failure = kCodeSourceChanged;
      return kFailed;
    }
  }
  return static_cast<size_t>(got);
}

bool VexioFileSource::Seek(uint64_t offset) {
  if (offset > length_) return false;
  done_ = offset;
  return true;
}

bool VexioCallbackSink::Write(const char* data, size_t size) {
  if (vexio_read_callback fn = fn_.load()) fn(handle_, 0, offset_, data, size, context_);
  // The offset advances even with no callback registered; chunks of 10 and 20 bytes arrive at
  // offsets 0 and 10.
  offset_ += size;
  return true;
}

}  // namespace vexio
