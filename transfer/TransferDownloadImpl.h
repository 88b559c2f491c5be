#pragma once
// A download: the response body goes to a local file (vexio writes it).
// Thread safety: see AbstractTransferRequestImpl; the chunk attempts are
// guarded by dataLock_.

#include <boost/enable_shared_from_this.hpp>

#include "transfer/AbstractTransferRequestImpl.h"

namespace movra {

class TransferDownloadImpl : public AbstractTransferRequestImpl,
                             public boost::enable_shared_from_this<TransferDownloadImpl> {
 public:
  TransferDownloadImpl(const TransferBuilderFields& fields, const std::string& destination,
                       vexio_transfer_type type);

  bool shouldRetryChunk(int kind, uint32_t chunkId, int code, uint32_t word) override;

 protected:
  unsigned long startOn(TransferEngine& engine) override;

 private:
  const std::string destination_;
  const vexio_transfer_type type_;
  std::map<uint32_t, uint32_t> chunkAttempts_;
};

}  // namespace movra
