#pragma once
// A responder that routes each event to the handler the engine stores under a
// context key, passing the context name and the user value along. Events
// without a handler are dropped; shouldRetryChunk then answers false.
//
// Thread safety: immutable after construction; each lookup copies the handler
// under the engine's handler lock and calls it without the lock.

#include <string>

#include "transfer/TransferEngine.h"

namespace movra {

class TransferEngineImpl;

class ContextualResponder : public TransferResponder {
 public:
  // `engine` outlives every transfer it started.
  ContextualResponder(TransferEngineImpl* engine, const std::string& key, const std::string& name,
                      int userValue);

  void onError(int code, const char* textA, const char* textB) override;
  void onComplete(int httpStatus) override;
  void onCancel() override;
  void onRead(int kind, uint64_t offset, const char* data, uint64_t length) override;
  void addHeaders(char* buffer, unsigned int slotCount, unsigned int* outCount) override;
  void addParameters(char* buffer, unsigned int slotCount, unsigned int* outCount) override;
  void onWrite(int kind, char* buffer, uint64_t capacity, uint64_t* outLength) override;
  void onResponseHeaders(const vexio_header_pair* pairs, unsigned int count) override;
  void onProgress(uint64_t done, uint64_t total) override;
  void getTimeout(int* out) override;
  void addChunkHeaders(int kind, uint32_t word1, uint32_t word2, char* buffer,
                       unsigned int slotCount, unsigned int* outCount) override;
  void getServerType(int* out) override;
  bool shouldRetryChunk(int kind, uint32_t chunkId, int code, uint32_t word) override;

 private:
  TransferEngineImpl* engine_;
  std::string key_;
  std::string name_;
  int userValue_;
};

}  // namespace movra
