/*
 * A download request that starts itself through the engine's responder-based download call and
 * answers chunk retry questions from its own per-chunk attempt counts.
 */
#include "transfer/TransferDownloadImpl.h"

namespace movra {

TransferDownloadImpl::TransferDownloadImpl(const TransferBuilderFields& fields,
                                           const std::string& destination, vexio_transfer_type type)
    : AbstractTransferRequestImpl(fields), destination_(destination), type_(type) {}

unsigned long TransferDownloadImpl::startOn(TransferEngine& engine) {
  // shared_from_this needs this object to be owned by a shared_ptr, which build arranges.
  return engine.download(fields_.url.c_str(), destination_.c_str(), type_, fields_.priority,
                         shared_from_this());
}

bool TransferDownloadImpl::shouldRetryChunk(int kind, uint32_t chunkId, int code, uint32_t word) {
  return askChunkRetry(chunkAttempts_, kind, chunkId, code, word);
}

}  // namespace movra
