#pragma once
// The retry policy the network layer attaches to every request: decides
// whether a failed transfer (or a failed chunk of one) is tried again and
// after how many seconds, tells the application through the connection's
// notification callback (type 104) and hands the server's request identifier
// to the header generator for the retried attempt.
//
// Thread safety: configured by the thread that builds the request, then asked
// only from inside that request's error handling on transfer-layer threads,
// one question at a time; it holds no lock. Retry waits themselves are
// shortened in tests through movra::SetRetryDelayMillisPerSecond
// (transfer/TransferRetryPolicy.h).

#include <boost/shared_ptr.hpp>
#include <list>

#include "qova/QOVACallbacks.h"
#include "qova/QOVAHandle.h"
#include "qova/QOVANetworkResponse.h"
#include "transfer/TransferRetryPolicy.h"

namespace movra {
class TransferHeaderGenerator;
class TransferResponse;
}  // namespace movra

namespace TavroQOVA {

class _QOVANetworkRetryHandler : public movra::TransferRetryPolicy {
 public:
  // `decision` (may be null) replaces the built-in decision for whole requests.
  _QOVANetworkRetryHandler(QOVARetryHandler decision, unsigned retryLimit,
                           unsigned chunkRetryLimit);

  void ErrorList(const std::list<int>& codes) { errorList_ = codes; }
  void OverrideInterval(unsigned seconds) { overrideInterval_ = seconds; }
  void HeaderGenerator(const boost::shared_ptr<movra::TransferHeaderGenerator>& generator) {
    headerGenerator_ = generator;
  }
  void Connection(const QOVAHandle& connection) { connection_ = connection; }

  bool shouldRetry(movra::TransferResponse* response, unsigned int* waitSeconds) override;
  // Never the commit (VEXIO_CHUNK_COMMIT); otherwise a time-out or a broken
  // connection (VEXIO_E_TIMED_OUT, VEXIO_E_CONNECTION) while the chunk has had
  // fewer attempts than the limit.
  bool shouldRetryChunk(int kind, uint32_t chunkId, int code, uint32_t attempts,
                        uint32_t word) override;

 private:
  unsigned retryLimit_;
  unsigned chunkRetryLimit_;
  unsigned overrideInterval_;
  QOVARetryHandler decision_;
  std::list<int> errorList_;
  boost::shared_ptr<movra::TransferHeaderGenerator> headerGenerator_;
  QOVAHandle connection_;
};

}  // namespace TavroQOVA
