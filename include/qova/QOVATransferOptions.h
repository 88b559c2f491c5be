#pragma once
// Options of large transfers, beyond the network settings object: how many
// parts of one chunked upload are in flight at once, the part size, how many
// ranges of one large download are fetched at once, and the pending uploads
// that a later upload of the same unchanged file continues.
//
// Each option comes from the property store once (when the library starts or
// its state folder changes, or at the first transfer) unless a setter chose
// it; a setter's value holds for the rest of the process. The store keys:
//   "QOVA.System.Network.UploadParallelParts"  parts in flight, default 4
//                                               (1: one part after another)
//   "QOVA.System.Network.UploadPartSize"       bytes; 0, the default: the
//                                               transfer kit's (10 MiB)
//   "QOVA.System.Network.ParallelDownloads"    ranges in flight, default 1 (off)
// Counts are capped at 16; a part is at least 64 KiB. Pending uploads are
// recorded in "uploads" beside the store file (the state folder).
//
// Thread safety: every function may be called from any thread; transfers
// started afterwards use the new values.

#include <cstdint>

#include "qova/QOVAExport.h"
#include "qova/QOVAFilePath.h"

namespace TavroQOVA {

class QOVA_EXPORT QOVATransferOptions {
 public:
  static void SetUploadParallelParts(unsigned parts);
  static unsigned UploadParallelParts();
  static void SetUploadPartSize(std::uint64_t bytes);
  static std::uint64_t UploadPartSize();
  static void SetParallelDownloads(unsigned ranges);
  static unsigned ParallelDownloads();

  // A pending upload of this local file (to any destination), the file
  // unchanged since it was recorded: the bytes the server had confirmed then
  // and the file's size. False when there is none.
  static bool PendingUpload(const QOVAFilePath& localFile, std::uint64_t& confirmed,
                            std::uint64_t& size);

  // Reads the store keys again (for options no setter chose) and hands every
  // option to the transfer layer. The library calls it when its store opens.
  static void Reload();
  // Reload(), unless it already ran.
  static void LoadOnce();
};

}  // namespace TavroQOVA
