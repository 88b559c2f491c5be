#pragma once
// The state the engine hands to vexio as the context of one started transfer.
//
// Thread safety: `transferId` and `endedDuringStart` are read and written only under the
// engine's transfer lock; the other fields are fixed before the start call.

#include <boost/shared_ptr.hpp>

#include "transfer/TransferEngine.h"

namespace movra {

class TransferEngineImpl;

struct TransferContext {
  TransferContext(TransferEngineImpl* owner, const boost::shared_ptr<TransferResponder>& target)
      : transferId(0),
        endedDuringStart(false),
        quickCompletion(false),
        engine(owner),
        responder(target.get()),
        keepAlive(target) {}

  unsigned long transferId;  // vexio's id, once the start call returned
  bool endedDuringStart;     // the final callback ran before the context was registered
  bool quickCompletion;      // started with VEXIO_SEND_QUICK_COMPLETION
  TransferEngineImpl* engine;
  TransferResponder* responder;
  boost::shared_ptr<TransferResponder> keepAlive;  // holds the responder until the end
};

}  // namespace movra
