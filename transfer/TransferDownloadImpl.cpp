#include "transfer/TransferDownloadImpl.h"

namespace movra {

TransferDownloadImpl::TransferDownloadImpl(const TransferBuilderFields& fields,
                                           const std::string& destination,
                                           vexio_transfer_type type)
    : AbstractTransferRequestImpl(fields), mDestination(destination), mType(type) {}

unsigned long TransferDownloadImpl::startOn(TransferEngine& engine) {
  return engine.download(mFields.url.c_str(), mDestination.c_str(), mType, mFields.priority,
                         shared_from_this());
}

bool TransferDownloadImpl::shouldRetryChunk(int kind, uint32_t chunkId, int code, uint32_t word) {
  return askChunkRetry(mChunkAttempts, kind, chunkId, code, word);
}

}  // namespace movra
