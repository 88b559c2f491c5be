/*
 * Starts an upload from a file through the engine and answers the engine's per-chunk questions:
 * which extra headers to send, which server type to report, and whether to retry a chunk. Chunk
 * headers come from the maps given at construction, merged with the builder's header generator
 * when one is set. Retry decisions go through askChunkRetry with this upload's own attempt map.
 */
#include "transfer/TransferUploadImpl.h"

#include "transfer/TransferHeaderGenerator.h"

namespace movra {

TransferUploadImpl::TransferUploadImpl(const TransferBuilderFields& fields, vexio_http_verb verb,
                                       const std::string& source, vexio_transfer_type type,
                                       int serverType,
                                       const std::map<std::string, std::string>& chunkHeaders0,
                                       const std::map<std::string, std::string>& chunkHeaders2)
    : AbstractTransferRequestImpl(fields),
      verb_(verb),
      source_(source),
      type_(type),
      serverType_(serverType),
      chunkHeaders0_(chunkHeaders0),
      chunkHeaders2_(chunkHeaders2) {}

// shared_from_this() requires this object to already be owned by a boost::shared_ptr; otherwise it
// throws boost::bad_weak_ptr. The engine receives that shared pointer along with the request.
unsigned long TransferUploadImpl::startOn(TransferEngine& engine) {
  return engine.upload(verb_, fields_.url.c_str(), source_.c_str(), type_, fields_.priority,
                       shared_from_this());
}

void TransferUploadImpl::addChunkHeaders(int kind, uint32_t word1, uint32_t word2, char* buffer,
                                         unsigned int slotCount, unsigned int* outCount) {
  // Zeroes the count first, so that an unknown kind, which returns early, reports no entries.
  if (outCount) *outCount = 0;
  std::map<std::string, std::string> headers;
  if (kind == VEXIO_CHUNK_SESSION) {
    headers = chunkHeaders0_;
    // The generator is optional; without one, only the map given at construction is sent.
    if (fields_.generator) headers = merge(headers, fields_.generator->chunkHeaders0());
  } else if (kind == VEXIO_CHUNK_COMMIT) {
    headers = chunkHeaders2_;
    if (fields_.generator) headers = merge(headers, fields_.generator->chunkHeaders2());
  } else {
    return;
  }
  writeEntries(headers, buffer, slotCount, outCount);
}

void TransferUploadImpl::getServerType(int* out) {
  // A null out pointer is ignored.
  if (out) *out = serverType_;
}

bool TransferUploadImpl::shouldRetryChunk(int kind, uint32_t chunkId, int code, uint32_t word) {
  // The attempt map persists for the life of the upload, so attempt counts for a chunk carry over
  // from one failure of that chunk to the next.
  return askChunkRetry(chunkAttempts_, kind, chunkId, code, word);
}

}  // namespace movra
