/*
 * Builds engines that each own a freshly allocated VexioImpl, passed with the folder and logger to
 * TransferEngineImpl::create.
 */
#include "transfer/TransferEngineFactory.h"

#include "transfer/TransferEngineImpl.h"
#include "transfer/VexioImpl.h"

namespace movra {

boost::shared_ptr<TransferEngineImpl> TransferEngineFactory::create(
    const std::string& folder, const boost::shared_ptr<Logger>& logger) {
  return TransferEngineImpl::create(folder, logger, boost::shared_ptr<IVexio>(new VexioImpl));
}

}  // namespace movra
