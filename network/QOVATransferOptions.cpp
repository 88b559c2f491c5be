/*
 * Keeps process-wide transfer options (upload parallel parts, upload part size, parallel download
 * ranges, state folder) under one mutex and sends the whole set to the transfer layer after every
 * change. Getters load the property store on first use. Setters clamp their value and mark it
 * chosen, so a later Reload keeps it over the store's value.
 */
#include "qova/QOVATransferOptions.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "support/QOVAPropStore.h"
#include "vexio/vexio.h"

namespace TavroQOVA {
namespace {

constexpr unsigned kMaxParallel = 16;
constexpr std::uint64_t kMinPartSize = 64 * 1024;

struct Option {
  std::uint64_t value;
  bool chosen = false;  // by a setter: the store no longer counts
};

std::mutex gMutex;
// Guarded by gMutex.
Option gParallelParts{4};
Option gPartSize{0};  // 0: the transfer kit's part size
Option gParallelDownloads{1};
std::string gStateFolder;
bool gLoaded = false;

// Clamps to the range 1..kMaxParallel: 0 becomes 1, 40 becomes 16 and 5 stays 5, which also keeps
// the later uint32 casts in range.
std::uint64_t Bounded(std::uint64_t count) {
  return std::max<std::uint64_t>(1, std::min<std::uint64_t>(count, kMaxParallel));
}

// Hands the options to the transfer layer; under gMutex.
void InstallLocked() {
  // Zero-initialised, so any field not set below reaches the transfer layer as zero.
  vexio_transfer_options options{};
  options.uploadParallelParts = static_cast<uint32_t>(gParallelParts.value);
  options.downloadParallelRanges = static_cast<uint32_t>(gParallelDownloads.value);
  options.partSize = gPartSize.value;
  options.stateFolder = gStateFolder.c_str();
  vexioSetTransferOptions(&options);
}

void Choose(Option& option, std::uint64_t value) {
  std::lock_guard<std::mutex> lock(gMutex);
  option.value = value;
  option.chosen = true;
  InstallLocked();
}

std::uint64_t Read(const Option& option) {
  std::lock_guard<std::mutex> lock(gMutex);
  return option.value;
}

}  // namespace

void QOVATransferOptions::SetUploadParallelParts(unsigned parts) {
  Choose(gParallelParts, Bounded(parts));
}
unsigned QOVATransferOptions::UploadParallelParts() {
  LoadOnce();
  return static_cast<unsigned>(Read(gParallelParts));
}
void QOVATransferOptions::SetUploadPartSize(std::uint64_t bytes) {
  // Raised to at least 64 KiB: a request for 1000 bytes becomes 65536.
  Choose(gPartSize, std::max(bytes, kMinPartSize));
}
std::uint64_t QOVATransferOptions::UploadPartSize() {
  LoadOnce();
  return Read(gPartSize);
}
void QOVATransferOptions::SetParallelDownloads(unsigned ranges) {
  Choose(gParallelDownloads, Bounded(ranges));
}
unsigned QOVATransferOptions::ParallelDownloads() {
  LoadOnce();
  return static_cast<unsigned>(Read(gParallelDownloads));
}

bool QOVATransferOptions::PendingUpload(const QOVAFilePath& localFile, std::uint64_t& confirmed,
                                        std::uint64_t& size) {
  LoadOnce();
  uint64_t done = 0, total = 0;
  // On a nonzero result, false is returned and the outputs are left untouched.
  if (vexioPendingUpload(localFile.GetQOVAFilePath().c_str(), &done, &total) != 0) return false;
  confirmed = done;
  size = total;
  return true;
}

void QOVATransferOptions::Reload() {
  std::uint32_t parts = 0, downloads = 0;
  std::uint64_t partSize = 0;
  bool hasParts = false, hasDownloads = false, hasPartSize = false;
  std::string storeFile;
  // The store is read before gMutex is taken, so store access and gMutex are never held together
  // here.
  try {
    QOVAPropStore& store = QOVAPropStore::Instance();
    QOVAPropStoreAccess access(store);
    hasParts = store.Get("QOVA.System.Network.UploadParallelParts", parts);
    hasPartSize = store.Get("QOVA.System.Network.UploadPartSize", partSize);
    hasDownloads = store.Get("QOVA.System.Network.ParallelDownloads", downloads);
    storeFile = store.FilePath().GetQOVAFilePath();
  } catch (...) {
    // A store that cannot be read leaves the defaults.
  }
  std::lock_guard<std::mutex> lock(gMutex);
  if (hasParts && !gParallelParts.chosen) gParallelParts.value = Bounded(parts);
  // A stored part size of 0 is ignored, which keeps the current value (0 by default, meaning the
  // kit's own size).
  if (hasPartSize && !gPartSize.chosen && partSize > 0)
    gPartSize.value = std::max(partSize, kMinPartSize);
  if (hasDownloads && !gParallelDownloads.chosen) gParallelDownloads.value = Bounded(downloads);
  const size_t slash = storeFile.rfind('/');
  // The state folder is the folder of the store file; a path without any slash gives an empty
  // folder.
  gStateFolder = slash == std::string::npos ? std::string() : storeFile.substr(0, slash);
  gLoaded = true;
  InstallLocked();
}

void QOVATransferOptions::LoadOnce() {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    // gLoaded is checked under the lock, but Reload runs after the lock is released because Reload
    // takes gMutex itself.
    if (gLoaded) return;
  }
  Reload();
}

}  // namespace TavroQOVA
