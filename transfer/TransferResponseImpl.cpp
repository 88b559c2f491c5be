#include "transfer/TransferResponseImpl.h"

namespace movra {

TransferResponseImpl::TransferResponseImpl()
    : mContentLength(0), mStatusCode(0), mRetryCount(0), mCancelled(false) {}

boost::optional<std::string> TransferResponseImpl::property(const std::string& name) const {
  auto found = mProperties.find(name);
  if (found == mProperties.end()) return boost::none;
  return found->second;
}

bool TransferResponseImpl::succeeded() const {
  return !mCancelled && mStatusCode >= 200 && mStatusCode <= 299;
}

}  // namespace movra
