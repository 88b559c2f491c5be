#include "transfer/TransferUploadImpl.h"

#include "transfer/TransferHeaderGenerator.h"

namespace movra {

TransferUploadImpl::TransferUploadImpl(const TransferBuilderFields& fields,
                                       vexio_http_verb verb, const std::string& source,
                                       vexio_transfer_type type, int serverType,
                                       const std::map<std::string, std::string>& chunkHeaders0,
                                       const std::map<std::string, std::string>& chunkHeaders2)
    : AbstractTransferRequestImpl(fields),
      mVerb(verb),
      mSource(source),
      mType(type),
      mServerType(serverType),
      mChunkHeaders0(chunkHeaders0),
      mChunkHeaders2(chunkHeaders2) {}

unsigned long TransferUploadImpl::startOn(TransferEngine& engine) {
  return engine.upload(mVerb, mFields.url.c_str(), mSource.c_str(), mType, mFields.priority,
                       shared_from_this());
}

void TransferUploadImpl::addChunkHeaders(int kind, uint32_t word1, uint32_t word2, char* buffer,
                                         unsigned int slotCount, unsigned int* outCount) {
  if (outCount) *outCount = 0;
  std::map<std::string, std::string> headers;
  if (kind == VEXIO_CHUNK_SESSION) {
    headers = mChunkHeaders0;
    if (mFields.generator) headers = merge(headers, mFields.generator->chunkHeaders0());
  } else if (kind == VEXIO_CHUNK_COMMIT) {
    headers = mChunkHeaders2;
    if (mFields.generator) headers = merge(headers, mFields.generator->chunkHeaders2());
  } else {
    return;
  }
  writeEntries(headers, buffer, slotCount, outCount);
}

void TransferUploadImpl::getServerType(int* out) {
  if (out) *out = mServerType;
}

bool TransferUploadImpl::shouldRetryChunk(int kind, uint32_t chunkId, int code, uint32_t word) {
  return askChunkRetry(mChunkAttempts, kind, chunkId, code, word);
}

}  // namespace movra
