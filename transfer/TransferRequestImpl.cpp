#include "transfer/TransferRequestImpl.h"

#include <algorithm>
#include <cstring>

#include "vexio/vexio.h"

namespace movra {

TransferRequestImpl::TransferRequestImpl(const TransferBuilderFields& fields,
                                         vexio_http_verb verb, const std::string& body,
                                         bool compress)
    : AbstractTransferRequestImpl(fields),
      mVerb(verb),
      mBody(body),
      mReadOffset(0),
      mCompress(compress) {}

unsigned long TransferRequestImpl::startOn(TransferEngine& engine) {
  return engine.sendRequest(mVerb, mFields.url.c_str(), mFields.priority, mCompress,
                            shared_from_this());
}

void TransferRequestImpl::onWrite(int kind, char* buffer, uint64_t capacity,
                                  uint64_t* outLength) {
  if (!outLength) return;
  boost::mutex::scoped_lock lock(mDataLock);
  if (kind == VEXIO_WRITE_SIZE) {
    mReadOffset = 0;
    *outLength = mBody.size();
    return;
  }
  if (kind != VEXIO_WRITE_DATA || !buffer) {
    *outLength = 0;
    return;
  }
  const size_t count =
      static_cast<size_t>(std::min<uint64_t>(mBody.size() - mReadOffset, capacity));
  if (count) std::memcpy(buffer, mBody.data() + mReadOffset, count);
  mReadOffset += count;
  *outLength = count;
}

void TransferRequestImpl::reset() {
  AbstractTransferRequestImpl::reset();
  boost::mutex::scoped_lock lock(mDataLock);
  mReadOffset = 0;
}

}  // namespace movra
