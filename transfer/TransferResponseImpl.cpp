/*
 * Holds the kit's response values and answers the two queries that do more than return a field.
 */
#include "transfer/TransferResponseImpl.h"

namespace movra {

TransferResponseImpl::TransferResponseImpl()
    : contentLength_(0), statusCode_(0), retryCount_(0), cancelled_(false) {}

// Gives boost::none for a name that was never set, otherwise a copy of the stored value.
boost::optional<std::string> TransferResponseImpl::property(const std::string& name) const {
  auto found = properties_.find(name);
  if (found == properties_.end()) return boost::none;
  return found->second;
}

// Example: 204 succeeds; 300 fails, and so does any status once cancelled is set, including the
// initial 0.
bool TransferResponseImpl::succeeded() const {
  return !cancelled_ && statusCode_ >= 200 && statusCode_ <= 299;
}

}  // namespace movra
