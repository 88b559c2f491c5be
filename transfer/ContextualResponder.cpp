#include "transfer/ContextualResponder.h"

#include "transfer/TransferEngineImpl.h"

namespace movra {
namespace {

// Copies the handler stored under `key` (empty when none) under the engine's
// handler lock, so the call runs without it.
template <class Handler>
Handler Lookup(boost::mutex& lock, const std::map<std::string, Handler>& map,
               const std::string& key) {
  boost::mutex::scoped_lock guard(lock);
  auto found = map.find(key);
  return found == map.end() ? Handler() : found->second;
}

}  // namespace

#define MOVRA_HANDLER(Map) Lookup(mEngine->mHandlerLock, mEngine->Map, mKey)

ContextualResponder::ContextualResponder(TransferEngineImpl* engine, const std::string& key,
                                         const std::string& name, int userValue)
    : mEngine(engine), mKey(key), mName(name), mUserValue(userValue) {}

void ContextualResponder::onError(int code, const char* textA, const char* textB) {
  if (auto handler = MOVRA_HANDLER(mErrorHandlers)) handler(mName, code, textA, textB, mUserValue);
}
void ContextualResponder::onComplete(int httpStatus) {
  if (auto handler = MOVRA_HANDLER(mCompletionHandlers)) handler(mName, httpStatus, mUserValue);
}
void ContextualResponder::onCancel() {
  if (auto handler = MOVRA_HANDLER(mCancellationHandlers)) handler(mName, mUserValue);
}
void ContextualResponder::onRead(int kind, uint64_t offset, const char* data, uint64_t length) {
  if (auto handler = MOVRA_HANDLER(mReadHandlers))
    handler(mName, kind, offset, data, length, mUserValue);
}
void ContextualResponder::addHeaders(char* buffer, unsigned int slotCount,
                                     unsigned int* outCount) {
  if (auto handler = MOVRA_HANDLER(mAddHeadersHandlers))
    handler(mName, buffer, slotCount, outCount, mUserValue);
}
void ContextualResponder::addParameters(char* buffer, unsigned int slotCount,
                                        unsigned int* outCount) {
  if (auto handler = MOVRA_HANDLER(mAddParametersHandlers))
    handler(mName, buffer, slotCount, outCount, mUserValue);
}
void ContextualResponder::onWrite(int kind, char* buffer, uint64_t capacity,
                                  uint64_t* outLength) {
  if (auto handler = MOVRA_HANDLER(mWriteHandlers))
    handler(mName, kind, buffer, capacity, outLength, mUserValue);
}
void ContextualResponder::onResponseHeaders(const vexio_header_pair* pairs, unsigned int count) {
  if (auto handler = MOVRA_HANDLER(mResponseHeadersHandlers))
    handler(mName, pairs, count, mUserValue);
}
void ContextualResponder::onProgress(uint64_t done, uint64_t total) {
  if (auto handler = MOVRA_HANDLER(mProgressHandlers)) handler(mName, done, total, mUserValue);
}
void ContextualResponder::getTimeout(int* out) {
  if (auto handler = MOVRA_HANDLER(mTimeoutHandlers)) handler(mName, out, mUserValue);
}
void ContextualResponder::addChunkHeaders(int kind, uint32_t word1, uint32_t word2, char* buffer,
                                          unsigned int slotCount, unsigned int* outCount) {
  if (auto handler = MOVRA_HANDLER(mAddChunkHeadersHandlers))
    handler(mName, kind, word1, word2, buffer, slotCount, outCount, mUserValue);
}
void ContextualResponder::getServerType(int* out) {
  if (auto handler = MOVRA_HANDLER(mServerTypeHandlers)) handler(mName, out, mUserValue);
}
bool ContextualResponder::shouldRetryChunk(int kind, uint32_t chunkId, int code, uint32_t word) {
  if (auto handler = MOVRA_HANDLER(mChunkErrorRetryHandlers))
    return handler(mName, kind, chunkId, code, word, mUserValue);
  return false;
}

#undef MOVRA_HANDLER

}  // namespace movra
