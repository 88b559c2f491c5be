/*
 * Process-wide chunking options behind one mutex: Set clamps both parallel counts into
 * 1..kMaxParallel before storing, and Get returns a copy, so a reader never sees an unbounded
 * count.
 */
#include "vexio/VexioTransferOptions.h"

#include <algorithm>
#include <mutex>

namespace vexio {
namespace {

std::mutex gMutex;
VexioTransferOptions gOptions;  // guarded by gMutex

// For example 0 becomes 1, and 40 becomes 16.
uint32_t Bounded(uint32_t count) {
  return std::max<uint32_t>(1, std::min(count, VexioTransferOptions::kMaxParallel));
}

}  // namespace

void VexioTransferOptions::Set(const VexioTransferOptions& options) {
  VexioTransferOptions bounded = options;
  bounded.parallelParts = Bounded(options.parallelParts);
  bounded.parallelRanges = Bounded(options.parallelRanges);
  std::lock_guard<std::mutex> lock(gMutex);
  gOptions = bounded;
}

VexioTransferOptions VexioTransferOptions::Get() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gOptions;
}

}  // namespace vexio
