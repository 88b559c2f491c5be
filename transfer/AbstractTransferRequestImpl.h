#pragma once
// What the three request kinds share: the request is its transfer's
// responder; it supplies headers and parameters, collects the response,
// retries failed attempts through its retry policy and hands the final
// response to the waiter or to a handler.
//
// Locks, each guarding only its own state and never held while another is
// taken or while a handler, the policy or the engine runs:
//   startedLock_    started_, attempt_, transferId_
//   dataLock_       the received headers and body (and derived per-attempt state)
//   handlerLock_    the four handlers
//   completionLock_ synchronous_, done_, response_ (with the two waits)
//   cancelLock_     cancelled_ (with cancelCond_)
// retryCount_ is touched only inside the error handling of the attempt that
// failed, which no other callback of the request runs beside.

#include <boost/thread/condition_variable.hpp>
#include <condition_variable>
#include <boost/thread/mutex.hpp>
#include <mutex>

#include "transfer/TransferBuilderFields.h"
#include "transfer/TransferEngine.h"
#include "transfer/TransferRequest.h"
#include "transfer/TransferResponse.h"

namespace movra {

class TransferResponseImpl;

class AbstractTransferRequestImpl : public TransferRequest, public TransferResponder {
 public:
  explicit AbstractTransferRequestImpl(const TransferBuilderFields& fields);
  ~AbstractTransferRequestImpl() override;

  bool cancel() override;
  bool start() override;
  TransferResponse* getResponse() override;
  void setCompletionHandler(const ResponseHandler& handler) override;
  void setErrorHandler(const ResponseHandler& handler) override;
  void setCancelHandler(const CancelHandler& handler) override;
  void setProgressHandler(const TransferProgressHandler& handler) override;
  void clearHandlers() override;

  void onError(int code, const char* textA, const char* textB) override;
  void onComplete(int httpStatus) override;
  void onCancel() override;
  void onRead(int kind, uint64_t offset, const char* data, uint64_t length) override;
  void addHeaders(char* buffer, unsigned int slotCount, unsigned int* outCount) override;
  void addParameters(char* buffer, unsigned int slotCount, unsigned int* outCount) override;
  // Plain requests only; others report 0 bytes.
  void onWrite(int kind, char* buffer, uint64_t capacity, uint64_t* outLength) override;
  void onResponseHeaders(const vexio_header_pair* pairs, unsigned int count) override;
  void onProgress(uint64_t done, uint64_t total) override;
  void getTimeout(int* out) override;
  // Uploads only; others supply nothing.
  void addChunkHeaders(int kind, uint32_t word1, uint32_t word2, char* buffer,
                       unsigned int slotCount, unsigned int* outCount) override;
  void getServerType(int* out) override;
  // Downloads and uploads only; plain requests answer false.
  bool shouldRetryChunk(int kind, uint32_t chunkId, int code, uint32_t word) override;

  // Prepares another attempt: not started, nothing received.
  virtual void reset();

  // Writes `entries` into vexio slots: nothing when there are more entries
  // than slots, otherwise every entry whose name is shorter than 1024 bytes and
  // value shorter than 8192 bytes; *outCount is the number written.
  static void writeEntries(const std::map<std::string, std::string>& entries, char* buffer,
                           unsigned int slotCount, unsigned int* outCount);
  // `own` with `generated` laid over it; a generated name replaces an own entry
  // of the same name in any letter case.
  static std::map<std::string, std::string> merge(
      std::map<std::string, std::string> own, const std::map<std::string, std::string>& generated);

 protected:
  // Starts one attempt on the engine with this request as responder.
  virtual unsigned long startOn(TransferEngine& engine) = 0;
  // VEXIO_SEND_* flags for a request whose caller waits in getResponse: its
  // preparation may run on the caller's thread, and, without a progress
  // handler, its successful end on the thread that runs it (every kit
  // callback of that end only copies and signals). Without a progress handler
  // the first attempt is also run by the waiting thread itself (unless
  // Boost.Thread may interrupt it): getResponse calls the engine's
  // runLeftRequest after the start call. 0 for a request with handlers.
  unsigned int waiterSendFlags();
  // Asks the policy about a failed chunk, counting attempts per chunk id.
  bool askChunkRetry(std::map<uint32_t, uint32_t>& attempts, int kind, uint32_t chunkId, int code,
                     uint32_t word);

  const TransferBuilderFields fields_;
  std::mutex dataLock_;

 private:
  TransferResponseImpl* buildResponse(int status);
  void deliver(TransferResponseImpl* response, bool isError);
  bool cancelRequested();

  std::mutex startedLock_;
  bool started_;
  unsigned long attempt_;
  unsigned long transferId_;

  HeaderList receivedHeaders_;
  std::string receivedBody_;

  std::mutex handlerLock_;
  ResponseHandler completionHandler_;
  ResponseHandler errorHandler_;
  CancelHandler cancelHandler_;
  TransferProgressHandler progressHandler_;

  // A thread that Boost.Thread can interrupt (a long-poll worker) waits on
  // Boost's condition, an interruption point, so that stopping the worker
  // ends its transfer wait. Any other thread waits on the standard one, which
  // wakes it without the second hand-off through Boost's own internal lock.
  std::mutex completionLock_;
  boost::condition_variable_any interruptibleWait_;
  std::condition_variable plainWait_;
  bool synchronous_;
  bool done_;
  TransferResponse* response_;

  uint16_t retryCount_;

  boost::mutex cancelLock_;
  boost::condition_variable cancelCond_;
  bool cancelled_;
};

}  // namespace movra
