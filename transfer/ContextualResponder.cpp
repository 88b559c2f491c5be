/*
 * Forwards every engine callback for a transfer started under a context key to the handler the
 * engine stores for that key. Each call looks up the handler afresh, so a handler registered or
 * removed in between takes effect from the next event. The context name and user value fixed at
 * construction go along to each handler. A missing handler means the event does nothing; in
 * particular, an out-parameter stays as the engine left it.
 */
#include "transfer/ContextualResponder.h"

#include "transfer/TransferEngineImpl.h"

namespace movra {
namespace {

// Copies the handler stored under `key` (empty when none) under the engine's
// handler lock, so the call runs without it.
template <class Handler>
Handler Lookup(std::mutex& lock, const std::map<std::string, Handler>& map,
               const std::string& key) {
  std::lock_guard<std::mutex> guard(lock);
  auto found = map.find(key);
  // A default-constructed handler tests false, which is how every caller below skips an
  // unregistered event.
  return found == map.end() ? Handler() : found->second;
}

}  // namespace

// Every lookup goes through the engine's handlerLock_ and uses this responder's key, so a handler
// map is never read without that lock.
#define MOVRA_HANDLER(Map) Lookup(engine_->handlerLock_, engine_->Map, key_)

ContextualResponder::ContextualResponder(TransferEngineImpl* engine, const std::string& key,
                                         const std::string& name, int userValue)
    : engine_(engine), key_(key), name_(name), userValue_(userValue) {}

void ContextualResponder::onError(int code, const char* textA, const char* textB) {
  if (auto handler = MOVRA_HANDLER(errorHandlers_)) handler(name_, code, textA, textB, userValue_);
}
void ContextualResponder::onComplete(int httpStatus) {
  if (auto handler = MOVRA_HANDLER(completionHandlers_)) handler(name_, httpStatus, userValue_);
}
void ContextualResponder::onCancel() {
  if (auto handler = MOVRA_HANDLER(cancellationHandlers_)) handler(name_, userValue_);
}
void ContextualResponder::onRead(int kind, uint64_t offset, const char* data, uint64_t length) {
  if (auto handler = MOVRA_HANDLER(readHandlers_))
    handler(name_, kind, offset, data, length, userValue_);
}
void ContextualResponder::addHeaders(char* buffer, unsigned int slotCount, unsigned int* outCount) {
  if (auto handler = MOVRA_HANDLER(addHeadersHandlers_))
    handler(name_, buffer, slotCount, outCount, userValue_);
}
void ContextualResponder::addParameters(char* buffer, unsigned int slotCount,
                                        unsigned int* outCount) {
  if (auto handler = MOVRA_HANDLER(addParametersHandlers_))
    handler(name_, buffer, slotCount, outCount, userValue_);
}
void ContextualResponder::onWrite(int kind, char* buffer, uint64_t capacity, uint64_t* outLength) {
  if (auto handler = MOVRA_HANDLER(writeHandlers_))
    handler(name_, kind, buffer, capacity, outLength, userValue_);
}
void ContextualResponder::onResponseHeaders(const vexio_header_pair* pairs, unsigned int count) {
  if (auto handler = MOVRA_HANDLER(responseHeadersHandlers_))
    handler(name_, pairs, count, userValue_);
}
void ContextualResponder::onProgress(uint64_t done, uint64_t total) {
  if (auto handler = MOVRA_HANDLER(progressHandlers_)) handler(name_, done, total, userValue_);
}
void ContextualResponder::getTimeout(int* out) {
  // Without a timeout handler *out is not written, so the engine keeps whatever value it put
  // there.
  if (auto handler = MOVRA_HANDLER(timeoutHandlers_)) handler(name_, out, userValue_);
}
void ContextualResponder::addChunkHeaders(int kind, uint32_t word1, uint32_t word2, char* buffer,
                                          unsigned int slotCount, unsigned int* outCount) {
  if (auto handler = MOVRA_HANDLER(addChunkHeadersHandlers_))
    handler(name_, kind, word1, word2, buffer, slotCount, outCount, userValue_);
}
void ContextualResponder::getServerType(int* out) {
  if (auto handler = MOVRA_HANDLER(serverTypeHandlers_)) handler(name_, out, userValue_);
}
bool ContextualResponder::shouldRetryChunk(int kind, uint32_t chunkId, int code, uint32_t word) {
  // Without a handler, a failed chunk is never retried.
  if (auto handler = MOVRA_HANDLER(chunkErrorRetryHandlers_))
    return handler(name_, kind, chunkId, code, word, userValue_);
  return false;
}

#undef MOVRA_HANDLER

}  // namespace movra
