#pragma once
// An upload: the request body comes from a local file, in one request or in
// chunks (session, parts, commit) with their own extra headers.
// Thread safety: see AbstractTransferRequestImpl; the chunk attempts are
// guarded by dataLock_.

#include <boost/enable_shared_from_this.hpp>

#include "transfer/AbstractTransferRequestImpl.h"

namespace movra {

class TransferUploadImpl : public AbstractTransferRequestImpl,
                           public boost::enable_shared_from_this<TransferUploadImpl> {
 public:
  TransferUploadImpl(const TransferBuilderFields& fields, vexio_http_verb verb,
                     const std::string& source, vexio_transfer_type type, int serverType,
                     const std::map<std::string, std::string>& chunkHeaders0,
                     const std::map<std::string, std::string>& chunkHeaders2);

  // Kind 0: the kind-0 map with the generator's chunkHeaders0 over it; kind 2
  // likewise with chunkHeaders2; other kinds nothing.
  void addChunkHeaders(int kind, uint32_t word1, uint32_t word2, char* buffer,
                       unsigned int slotCount, unsigned int* outCount) override;
  void getServerType(int* out) override;
  bool shouldRetryChunk(int kind, uint32_t chunkId, int code, uint32_t word) override;

 protected:
  unsigned long startOn(TransferEngine& engine) override;

 private:
  const vexio_http_verb verb_;
  const std::string source_;
  const vexio_transfer_type type_;
  const int serverType_;
  const std::map<std::string, std::string> chunkHeaders0_;
  const std::map<std::string, std::string> chunkHeaders2_;
  std::map<uint32_t, uint32_t> chunkAttempts_;
};

}  // namespace movra
