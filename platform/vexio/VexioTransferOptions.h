#pragma once
// Process-wide options of chunked uploads and downloads (vexioSetTransferOptions):
// parts in flight per upload, ranges in flight per download, a part size that
// overrides the creation record's, and the folder that holds the records of
// pending uploads. A transfer copies them when it starts.
//
// Thread safety: Set and Get may be called from any thread; one mutex of this
// file guards the options and is never held while calling out.

#include <cstdint>
#include <string>

namespace vexio {

struct VexioTransferOptions {
  static constexpr uint32_t kDefaultParallelParts = 4;
  static constexpr uint32_t kMaxParallel = 16;

  uint32_t parallelParts = kDefaultParallelParts;  // 1: one part after another
  uint32_t parallelRanges = 1;                     // 1: a download is one request
  uint64_t partSize = 0;                           // 0: the creation record's
  std::string stateFolder;                         // empty: no pending-upload records

  static void Set(const VexioTransferOptions& options);
  static VexioTransferOptions Get();
};

}  // namespace vexio
