/*
 * Sends a request whose body is an in-memory string, which vexio pulls through the write callback.
 * reset rewinds the read offset so that a retried attempt sends the whole body again.
 */
#include "transfer/TransferRequestImpl.h"

#include <algorithm>
#include <cstring>

#include "vexio/vexio.h"

namespace movra {

TransferRequestImpl::TransferRequestImpl(const TransferBuilderFields& fields, vexio_http_verb verb,
                                         const std::string& body, bool compress)
    : AbstractTransferRequestImpl(fields),
      verb_(verb),
      body_(body),
      readOffset_(0),
      compress_(compress) {}

unsigned long TransferRequestImpl::startOn(TransferEngine& engine) {
  // Passes itself as the responder through shared_from_this, so the object must already be owned
  // by a shared pointer.
  return engine.sendRequest(verb_, fields_.url.c_str(), fields_.priority, compress_,
                            shared_from_this());
}

void TransferRequestImpl::onWrite(int kind, char* buffer, uint64_t capacity, uint64_t* outLength) {
  // Without an out-pointer there is nowhere to answer, so the call does nothing.
  if (!outLength) return;
  std::lock_guard<std::mutex> lock(dataLock_);
  // A size query rewinds and reports the full length, so the data reads that follow start at
  // offset 0.
  if (kind == VEXIO_WRITE_SIZE) {
    readOffset_ = 0;
    *outLength = body_.size();
    return;
  }
  if (kind != VEXIO_WRITE_DATA || !buffer) {
    *outLength = 0;
    return;
  }
  // Example: a 10-byte body at offset 6 with capacity 16 copies 4 bytes and moves the offset to
  // 10; the next call copies 0.
  const size_t count =
      static_cast<size_t>(std::min<uint64_t>(body_.size() - readOffset_, capacity));
  if (count) std::memcpy(buffer, body_.data() + readOffset_, count);
  readOffset_ += count;
  *outLength = count;
}

void TransferRequestImpl::reset() {
  AbstractTransferRequestImpl::reset();
  // The base state is reset first, then readOffset_ under the same dataLock_ that onWrite uses.
  std::lock_guard<std::mutex> lock(dataLock_);
  readOffset_ = 0;
}

}  // namespace movra
