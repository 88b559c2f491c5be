#pragma once
// One transfer built by a builder: start it and wait for its response, or
// start it and receive the outcome through handlers.
//
// Thread safety: cancel may be called from any thread at any time. Handlers
// run on the transfer layer's threads and may be set or cleared from any
// thread. getResponse blocks its caller.

#include <boost/function.hpp>
#include <cstdint>

namespace movra {

class TransferResponse;

typedef boost::function<void(TransferResponse*)> ResponseHandler;
typedef boost::function<void()> CancelHandler;
typedef boost::function<void(uint64_t done, uint64_t total)> TransferProgressHandler;

class TransferRequest {
 public:
  virtual ~TransferRequest() {}
  // Ends a retry delay at once and cancels the transfer in flight. False only
  // after an internal exception.
  virtual bool cancel() = 0;
  virtual bool start() = 0;
  // Starts the request and waits, without a time limit, for its final
  // response, which the caller then owns; null when the request was already
  // started or did not start. A Boost interruption point: an interrupted
  // waiter leaves with boost::thread_interrupted and the transfer goes on.
  virtual TransferResponse* getResponse() = 0;
  // The handlers do not own the response they receive.
  virtual void setCompletionHandler(const ResponseHandler& handler) = 0;
  virtual void setErrorHandler(const ResponseHandler& handler) = 0;
  virtual void setCancelHandler(const CancelHandler& handler) = 0;
  virtual void setProgressHandler(const TransferProgressHandler& handler) = 0;
  // Empties the completion, error and cancel handlers.
  virtual void clearHandlers() = 0;
};

}  // namespace movra
