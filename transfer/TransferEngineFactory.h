#pragma once
// Creates engines over the vexio library. Stateless.

#include <boost/shared_ptr.hpp>
#include <string>

#include "transfer/TransferEngine.h"

namespace movra {

class TransferEngineImpl;

class TransferEngineFactory {
 public:
  virtual ~TransferEngineFactory() {}
  // A new engine owning a new VexioImpl; `folder` is the engine folder (UTF-8).
  virtual boost::shared_ptr<TransferEngineImpl> create(const std::string& folder,
                                                       const boost::shared_ptr<Logger>& logger);
};

}  // namespace movra
