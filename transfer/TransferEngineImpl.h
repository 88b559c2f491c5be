#pragma once
// The engine over one vexio handle: starts transfers, routes every callback of
// a transfer to its responder through a TransferContext, and tracks the
// transfers in flight.
//
// Locks (neither is held while a responder or handler runs, and they never
// nest):
//   handlerLock_  guards the thirteen handler maps.
//   transferLock_ guards active_ and every context's `transferId` and `endedDuringStart`.
// errorListeners_ is appended without a lock, before transfers start.

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <mutex>
#include <boost/weak_ptr.hpp>
#include <map>
#include <memory>
#include <vector>

#include "transfer/IVexio.h"
#include "transfer/TransferContext.h"
#include "transfer/TransferEngine.h"

namespace movra {

class ContextualResponder;

class TransferEngineImpl : public TransferEngine {
 public:
  // Creates the vexio handle through `vexio` and registers the callbacks. An
  // engine always lives in a shared pointer (builders keep weak references).
  static boost::shared_ptr<TransferEngineImpl> create(const std::string& folder,
                                                      const boost::shared_ptr<Logger>& logger,
                                                      const boost::shared_ptr<IVexio>& vexio);
  // Unregisters every callback, destroys the handle (vexio returns only when
  // none of its callbacks can still run) and ends what is left in flight as
  // cancelled, so no waiter is left behind.
  ~TransferEngineImpl() override;

  void connectError(const std::string& key, const ErrorHandler& handler) override;
  void connectCompletion(const std::string& key, const CompletionHandler& handler) override;
  void connectCancellation(const std::string& key, const CancellationHandler& handler) override;
  void connectRead(const std::string& key, const ReadHandler& handler) override;
  void connectAddHeaders(const std::string& key, const EntriesHandler& handler) override;
  void connectAddParameters(const std::string& key, const EntriesHandler& handler) override;
  void connectWrite(const std::string& key, const WriteHandler& handler) override;
  void connectResponseHeaders(const std::string& key,
                              const ResponseHeadersHandler& handler) override;
  void connectProgress(const std::string& key, const ProgressHandler& handler) override;
  void connectTimeout(const std::string& key, const IntOutHandler& handler) override;
  void connectAddChunkHeaders(const std::string& key, const ChunkHeadersHandler& handler) override;
  void connectServerType(const std::string& key, const IntOutHandler& handler) override;
  void connectChunkErrorRetry(const std::string& key,
                              const ChunkErrorRetryHandler& handler) override;
  void disconnect(const std::string& key) override;

  unsigned long download(const char* url, const char* path, vexio_transfer_type type,
                         vexio_priority priority,
                         const boost::shared_ptr<TransferResponder>& responder) override;
  unsigned long download(const std::string& key, const std::string& name, const char* url,
                         const char* path, vexio_transfer_type type, vexio_priority priority,
                         int userValue) override;
  unsigned long upload(vexio_http_verb verb, const char* url, const char* path,
                       vexio_transfer_type type, vexio_priority priority,
                       const boost::shared_ptr<TransferResponder>& responder) override;
  unsigned long upload(const std::string& key, const std::string& name, vexio_http_verb verb,
                       const char* url, const char* path, vexio_transfer_type type,
                       vexio_priority priority, int userValue) override;
  unsigned long sendRequest(vexio_http_verb verb, const char* url, vexio_priority priority,
                            bool compress,
                            const boost::shared_ptr<TransferResponder>& responder) override;
  unsigned long sendRequest(const std::string& key, const std::string& name, vexio_http_verb verb,
                            const char* url, vexio_priority priority, bool compress,
                            int userValue) override;

  int cancel(unsigned long transferId) override;
  int clearCache() override;
  int setProxyType(int type) override;
  int setProxyAutoconfigurePacURL(const char* url) override;
  int setProxyManualConfig(const char* host, int port) override;
  int setSecureProxy(const char* host, int port) override;
  int setSecureProxyManualConfig(const char* host, int port, const char* user,
                                 const char* password) override;
  int setTargetDataRates(uint64_t upload, uint64_t download) override;
  void addErrorListener(const boost::shared_ptr<TransferErrorListener>& listener) override;
  int setSslCertificatePolicy(int policy) override;

  void runLeftRequest() override { vexio_->runLeftRequest(); }

  TransferRequestBuilder* createRequestBuilder() override;
  TransferDownloadBuilder* createDownloadBuilder() override;
  TransferUploadBuilder* createUploadBuilder() override;

  void* handle() const { return handle_; }
  // True when the handle's trust anchors are those of a handle made now, so
  // an idle engine may serve new work without stale anchors.
  bool anchorsCurrent() { return vexio_->handleAnchorsCurrent(handle_) == 1; }
  // How many transfers are registered as in flight (for diagnostics and tests).
  size_t activeTransferCount();

 private:
  friend class ContextualResponder;
  struct Callbacks;

  TransferEngineImpl(const std::string& folder, const boost::shared_ptr<Logger>& logger,
                     const boost::shared_ptr<IVexio>& vexio);

  template <class StartCall>
  unsigned long startTransfer(const boost::shared_ptr<TransferResponder>& responder,
                              StartCall call);
  void finish(TransferContext* context);
  static TransferContext* contextFor(void* handle, void* context);

  boost::weak_ptr<TransferEngineImpl> self_;
  boost::shared_ptr<IVexio> vexio_;
  std::string folder_;  // vexio may keep the pointer from the creation record
  void* handle_;
  boost::shared_ptr<Logger> logger_;
  int sslCertificatePolicy_;
  std::vector<boost::shared_ptr<TransferErrorListener> > errorListeners_;

  std::mutex transferLock_;
  std::map<unsigned long, TransferContext*> active_;

  std::mutex handlerLock_;
  std::map<std::string, ErrorHandler> errorHandlers_;
  std::map<std::string, CompletionHandler> completionHandlers_;
  std::map<std::string, CancellationHandler> cancellationHandlers_;
  std::map<std::string, ReadHandler> readHandlers_;
  std::map<std::string, EntriesHandler> addHeadersHandlers_;
  std::map<std::string, EntriesHandler> addParametersHandlers_;
  std::map<std::string, WriteHandler> writeHandlers_;
  std::map<std::string, ResponseHeadersHandler> responseHeadersHandlers_;
  std::map<std::string, ProgressHandler> progressHandlers_;
  std::map<std::string, IntOutHandler> timeoutHandlers_;
  std::map<std::string, ChunkHeadersHandler> addChunkHeadersHandlers_;
  std::map<std::string, IntOutHandler> serverTypeHandlers_;
  std::map<std::string, ChunkErrorRetryHandler> chunkErrorRetryHandlers_;
};

}  // namespace movra
