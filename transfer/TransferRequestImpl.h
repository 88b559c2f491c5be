#pragma once
// A plain request: any verb, request body from memory, response body into
// memory. Thread safety: see AbstractTransferRequestImpl; the body read
// offset is guarded by dataLock_.

#include <boost/enable_shared_from_this.hpp>

#include "transfer/AbstractTransferRequestImpl.h"

namespace movra {

class TransferRequestImpl : public AbstractTransferRequestImpl,
                            public boost::enable_shared_from_this<TransferRequestImpl> {
 public:
  TransferRequestImpl(const TransferBuilderFields& fields, vexio_http_verb verb,
                      const std::string& body, bool compress);

  // kind 0 rewinds and reports the body length; kind 1 copies the next bytes.
  void onWrite(int kind, char* buffer, uint64_t capacity, uint64_t* outLength) override;
  void reset() override;
  unsigned int sendFlags() override { return waiterSendFlags(); }

 protected:
  unsigned long startOn(TransferEngine& engine) override;

 private:
  const vexio_http_verb verb_;
  const std::string body_;
  size_t readOffset_;
  const bool compress_;
};

}  // namespace movra
