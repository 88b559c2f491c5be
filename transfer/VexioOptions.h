#pragma once
// Transfer options: the network layer keeps one per network object and reads
// the per-request time-out and the engine folder from it. Most fields are
// carried without effect on transfers.
//
// Thread safety: a plain value with no lock.

#include <array>
#include <cstdint>
#include <list>
#include <string>

#include "vexio/vexio.h"

namespace movra {

class VexioOptions {
 public:
  // The first words of vexio's creation record, booleans as 0 or 1 and
  // 64-bit values low word first; index it with the VEXIO_WORD_* names.
  typedef std::array<uint32_t, VEXIO_POLICY_RECORD_WORDS> PolicyRecord;

  VexioOptions();
  virtual ~VexioOptions();

  void toPolicyRecord(PolicyRecord& record) const;
  // Booleans read back as true for any word other than 0.
  void fromPolicyRecord(const PolicyRecord& record);

  // "<profile folder>/Documents/QOVA"; the profile part is empty when unknown.
  static std::string baseFolder();

  int policy;
  unsigned int activeTransferLimit;
  unsigned int workerPoolLowerLimit;
  unsigned int workerPoolUpperLimit;
  uint64_t suggestedMinChunkSizeInBytes;
  uint64_t cacheSizeLimit;
  unsigned int progressPeriod;  // milliseconds
  bool tryChunkingUploads;
  bool tryChunkingDownloads;
  bool useAdaptiveStrategy;
  bool tryToCache;
  unsigned int initialWorkerCount;
  bool tryPersistentConnections;
  bool isQueueingRequests;
  bool isEchoingRequests;
  unsigned int timeout;  // seconds
  std::string config_file;
  std::string headers;
  std::string downloadFolder;
  std::string uploadFolder;
  std::list<std::string> inputFiles;
  std::string outputFile;
  std::string outputFormat;
  std::string tag;
  std::list<std::string> outputFilter;
};

}  // namespace movra
