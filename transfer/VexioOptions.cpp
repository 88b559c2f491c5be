#include "transfer/VexioOptions.h"

#include "support/QOVASharedUtils.h"

namespace movra {

VexioOptions::VexioOptions()
    : policy(0),
      activeTransferLimit(4),
      workerPoolLowerLimit(4),
      workerPoolUpperLimit(8),
      suggestedMinChunkSizeInBytes(2097152),
      cacheSizeLimit(536870912),
      progressPeriod(2000),
      tryChunkingUploads(true),
      tryChunkingDownloads(true),
      useAdaptiveStrategy(true),
      tryToCache(false),
      initialWorkerCount(8),
      tryPersistentConnections(false),
      isQueueingRequests(false),
      isEchoingRequests(false),
      timeout(30),
      config_file("QOVA.properties"),
      downloadFolder(baseFolder() + "/downloads"),
      uploadFolder(baseFolder() + "/uploads"),
      outputFormat("xml") {}

VexioOptions::~VexioOptions() = default;

std::string VexioOptions::baseFolder() {
  return TavroQOVA::GetUserProfileFolder() + "/Documents/QOVA";
}

void VexioOptions::toPolicyRecord(PolicyRecord& record) const {
  record[0] = static_cast<uint32_t>(policy);
  record[1] = activeTransferLimit;
  record[2] = workerPoolLowerLimit;
  record[3] = workerPoolUpperLimit;
  record[4] = static_cast<uint32_t>(suggestedMinChunkSizeInBytes);
  record[5] = static_cast<uint32_t>(suggestedMinChunkSizeInBytes >> 32);
  record[6] = static_cast<uint32_t>(cacheSizeLimit);
  record[7] = static_cast<uint32_t>(cacheSizeLimit >> 32);
  record[8] = progressPeriod;
  record[9] = tryChunkingUploads ? 1 : 0;
  record[10] = tryChunkingDownloads ? 1 : 0;
  record[11] = useAdaptiveStrategy ? 1 : 0;
  record[12] = tryToCache ? 1 : 0;
  record[13] = initialWorkerCount;
  record[14] = tryPersistentConnections ? 1 : 0;
  record[15] = timeout;
}

void VexioOptions::fromPolicyRecord(const PolicyRecord& record) {
  policy = static_cast<int>(record[0]);
  activeTransferLimit = record[1];
  workerPoolLowerLimit = record[2];
  workerPoolUpperLimit = record[3];
  suggestedMinChunkSizeInBytes = record[4] | (static_cast<uint64_t>(record[5]) << 32);
  cacheSizeLimit = record[6] | (static_cast<uint64_t>(record[7]) << 32);
  progressPeriod = record[8];
  tryChunkingUploads = record[9] != 0;
  tryChunkingDownloads = record[10] != 0;
  useAdaptiveStrategy = record[11] != 0;
  tryToCache = record[12] != 0;
  initialWorkerCount = record[13];
  tryPersistentConnections = record[14] != 0;
  timeout = record[15];
}

}  // namespace movra
