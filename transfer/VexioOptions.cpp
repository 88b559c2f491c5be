/*
 * Sets the transfer option defaults and converts the numeric options to and from vexio's
 * fixed-size policy record of 32-bit words. toPolicyRecord writes each numeric or boolean field
 * into its named word, splitting 64-bit sizes into low and high halves. fromPolicyRecord does the
 * reverse. Strings, lists, and the queueing and echoing flags are never stored in the record.
 */
#include "transfer/VexioOptions.h"

#include "support/QOVASharedUtils.h"

namespace movra {

// The defaults in bytes are a 2 MiB minimum chunk (2097152) and a 512 MiB cache (536870912). The
// progress period is 2000 ms and the timeout is 30 s. The folders are computed once, here, from
// baseFolder, so they do not follow later profile changes.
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

// Only the named words are written; any other word in the record keeps whatever the caller had put
// there.
void VexioOptions::toPolicyRecord(PolicyRecord& record) const {
  record[VEXIO_WORD_POLICY] = static_cast<uint32_t>(policy);
  record[VEXIO_WORD_ACTIVE_TRANSFER_LIMIT] = activeTransferLimit;
  record[VEXIO_WORD_WORKER_POOL_LOWER] = workerPoolLowerLimit;
  record[VEXIO_WORD_WORKER_POOL_UPPER] = workerPoolUpperLimit;
  // For example, 5 GiB (0x140000000) gives a low word of 0x40000000 and a high word of 1; the 2
  // MiB default gives 2097152 and 0.
  record[VEXIO_WORD_CHUNK_SIZE_LOW] = static_cast<uint32_t>(suggestedMinChunkSizeInBytes);
  record[VEXIO_WORD_CHUNK_SIZE_HIGH] = static_cast<uint32_t>(suggestedMinChunkSizeInBytes >> 32);
  record[VEXIO_WORD_CACHE_LIMIT_LOW] = static_cast<uint32_t>(cacheSizeLimit);
  record[VEXIO_WORD_CACHE_LIMIT_HIGH] = static_cast<uint32_t>(cacheSizeLimit >> 32);
  record[VEXIO_WORD_PROGRESS_PERIOD] = progressPeriod;
  record[VEXIO_WORD_CHUNK_UPLOADS] = tryChunkingUploads ? 1 : 0;
  record[VEXIO_WORD_CHUNK_DOWNLOADS] = tryChunkingDownloads ? 1 : 0;
  record[VEXIO_WORD_ADAPTIVE_STRATEGY] = useAdaptiveStrategy ? 1 : 0;
  record[VEXIO_WORD_TRY_TO_CACHE] = tryToCache ? 1 : 0;
  record[VEXIO_WORD_INITIAL_WORKERS] = initialWorkerCount;
  record[VEXIO_WORD_PERSISTENT_CONNECTIONS] = tryPersistentConnections ? 1 : 0;
  record[VEXIO_WORD_TIMEOUT] = timeout;
}

// Leaves the string, list, queueing and echoing fields as they were, so a round trip through the
// record keeps them.
void VexioOptions::fromPolicyRecord(const PolicyRecord& record) {
  policy = static_cast<int>(record[VEXIO_WORD_POLICY]);
  activeTransferLimit = record[VEXIO_WORD_ACTIVE_TRANSFER_LIMIT];
  workerPoolLowerLimit = record[VEXIO_WORD_WORKER_POOL_LOWER];
  workerPoolUpperLimit = record[VEXIO_WORD_WORKER_POOL_UPPER];
  // The low word is zero-extended before the OR, so low 0x40000000 and high 1 rebuild 0x140000000.
  suggestedMinChunkSizeInBytes = record[VEXIO_WORD_CHUNK_SIZE_LOW] |
                                 (static_cast<uint64_t>(record[VEXIO_WORD_CHUNK_SIZE_HIGH]) << 32);
  cacheSizeLimit = record[VEXIO_WORD_CACHE_LIMIT_LOW] |
                   (static_cast<uint64_t>(record[VEXIO_WORD_CACHE_LIMIT_HIGH]) << 32);
  progressPeriod = record[VEXIO_WORD_PROGRESS_PERIOD];
  tryChunkingUploads = record[VEXIO_WORD_CHUNK_UPLOADS] != 0;
  tryChunkingDownloads = record[VEXIO_WORD_CHUNK_DOWNLOADS] != 0;
  useAdaptiveStrategy = record[VEXIO_WORD_ADAPTIVE_STRATEGY] != 0;
  tryToCache = record[VEXIO_WORD_TRY_TO_CACHE] != 0;
  initialWorkerCount = record[VEXIO_WORD_INITIAL_WORKERS];
  tryPersistentConnections = record[VEXIO_WORD_PERSISTENT_CONNECTIONS] != 0;
  timeout = record[VEXIO_WORD_TIMEOUT];
}

}  // namespace movra
