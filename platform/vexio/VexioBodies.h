#pragma once
// Request body sources and a response body sink shared by the transfer kinds.
// All run on the driver thread while their leg runs (see VexioLeg.h).

#include <atomic>
#include <memory>
#include <string>

#include "vexio/VexioLeg.h"
#include "vexio/vexio.h"

namespace vexio {

// A body held in memory (form-encoded parameters, empty protocol bodies).
class VexioMemorySource : public VexioBodySource {
 public:
  explicit VexioMemorySource(std::string data) : data_(std::move(data)) {}
  uint64_t Size() const override { return data_.size(); }
  size_t Read(char* buffer, size_t capacity) override;
  bool Seek(uint64_t offset) override;

 private:
  std::string data_;
  size_t offset_ = 0;
};

// The body of vexioSendRequest, pulled from the caller's write callback
// (kind 0 reports the size and rewinds, kind 1 copies the next bytes).
class VexioCallbackSource : public VexioBodySource {
 public:
  // `fn` is the handle's registration, read at each call.
  VexioCallbackSource(const std::atomic<vexio_write_callback>& fn, void* handle, void* context,
                      uint64_t size)
      : fn_(fn), handle_(handle), context_(context), size_(size) {}
  uint64_t Size() const override { return size_; }
  size_t Read(char* buffer, size_t capacity) override;
  bool Seek(uint64_t offset) override;

 private:
  const std::atomic<vexio_write_callback>& fn_;
  void* handle_;
  void* context_;
  uint64_t size_;
  uint64_t sent_ = 0;
};

// An open source file shared by the legs of one upload.
class VexioSourceFile {
 public:
  // Null with `error` set (errno) when the file cannot be opened or is no
  // regular file.
  static std::shared_ptr<VexioSourceFile> Open(const std::string& path, int* error);
  ~VexioSourceFile();
  int Fd() const { return fd_; }
  uint64_t Size() const { return size_; }  // at opening

 private:
  VexioSourceFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  uint64_t size_;
};

// Bytes [first, first + length) of a source file, read in place (never the
// whole range in memory). The file must keep the size it had when opened:
// a short read, or a different size once the range is sent, fails with 35.
class VexioFileSource : public VexioBodySource {
 public:
  VexioFileSource(std::shared_ptr<VexioSourceFile> file, uint64_t first, uint64_t length)
      : file_(std::move(file)), first_(first), length_(length) {}
  uint64_t Size() const override { return length_; }
  size_t Read(char* buffer, size_t capacity) override;
  bool Seek(uint64_t offset) override;

 private:
  std::shared_ptr<VexioSourceFile> file_;
  uint64_t first_;
  uint64_t length_;
  uint64_t done_ = 0;
};

// A 2xx response body handed to the caller's read callback (kind 0) in order.
class VexioCallbackSink : public VexioBodySink {
 public:
  VexioCallbackSink(const std::atomic<vexio_read_callback>& fn, void* handle, void* context)
      : fn_(fn), handle_(handle), context_(context) {}
  bool Write(const char* data, size_t size) override;

 private:
  const std::atomic<vexio_read_callback>& fn_;
  void* handle_;
  void* context_;
  uint64_t offset_ = 0;
};

}  // namespace vexio
