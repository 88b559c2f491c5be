/*
 * Wraps one vexio handle. The constructor creates the handle and registers static callbacks; each
 * callback maps vexio's opaque context pointer back to a heap-allocated TransferContext and
 * forwards to that transfer's responder. A transfer starts through startTransfer, which allocates
 * the context, passes it to vexio and records it in active_ under transferLock_. A final callback
 * (error, completion or cancellation) hands it to finish, and the context is deleted either there
 * or in startTransfer, by whichever of the two finds the transfer both started and ended. The
 * destructor deletes whatever is still registered once the handle is gone, and the connect and
 * disconnect methods only edit string-keyed maps under handlerLock_.
 */
#include "transfer/TransferEngineImpl.h"

#include <boost/format.hpp>

#include "transfer/ContextualResponder.h"
#include "transfer/TransferBuilderImpl.h"

namespace movra {
namespace {

// vexio logs at 0 (most severe) to 4; its 5 and above are too chatty to keep.
void LoggingCallback(int level, const char* message, void* context) {
  // The context is the raw logger pointer registered in the constructor. Levels outside 0..4 are
  // dropped before indexing, so kLevels is never read out of range.
  Logger* logger = static_cast<Logger*>(context);
  if (!logger || level < 0 || level > 4) return;
  // Maps the vexio level to a logger level by index: vexio 0 logs at 0, 1 at 2, 2 at 3, 3 at 4 and
  // 4 at 6.
  static const int kLevels[] = {0, 2, 3, 4, 6};
  if (!logger->isEnabled(kLevels[level])) return;  // nothing would take the line
  // Any exception from formatting or logging is swallowed so that none leaves this C callback and
  // unwinds into vexio.
  try {
    logger->log(kLevels[level],
                (boost::format("[VEXIO]: %1%") % (message ? message : "")).str().c_str());
  } catch (...) {
  }
}

}  // namespace

// The per-handle callbacks. Each ignores a null context and a handle other
// than its engine's; a final event (error, completion, cancellation) then
// finishes the context. A final event holds the engine for its whole run: the
// responder may start a retry, and once the waiter has its response the last
// other owner may let go, so the engine must not vanish before `finish`
// (vexio allows the handle to be destroyed from inside its own callback).
struct TransferEngineImpl::Callbacks {
  // Order: the error listeners see the code and textA first, then the responder gets both texts,
  // and finish runs last. The context may already be deleted after finish, so nothing may touch it
  // afterwards.
  static void Error(void* handle, int code, const char* textA, const char* textB, void* ctx) {
    TransferContext* context = contextFor(handle, ctx);
    if (!context) return;
    const auto keep = context->engine->self_.lock();
    for (const auto& listener : context->engine->errorListeners_) listener->onError(code, textA);
    context->responder->onError(code, textA, textB);
    context->engine->finish(context);
  }
  static void Completion(void* handle, int status, void* ctx) {
    TransferContext* context = contextFor(handle, ctx);
    if (!context) return;
    // A quick completion may run on vexio's driver thread, where the engine
    // must never be destroyed (vexioDestroy cannot wait there). It needs no
    // hold: it starts nothing, calls no handler, and an owner that lets go
    // meanwhile waits in vexioDestroy until this callback has returned.
    boost::shared_ptr<TransferEngineImpl> keep;
    if (!context->quickCompletion) keep = context->engine->self_.lock();
    context->responder->onComplete(status);
    context->engine->finish(context);
  }
  static void Cancellation(void* handle, void* ctx) {
    TransferContext* context = contextFor(handle, ctx);
    if (!context) return;
    const auto keep = context->engine->self_.lock();
    context->responder->onCancel();
    context->engine->finish(context);
  }
  // The data, progress and header callbacks below only forward to the responder. For a null
  // context or a foreign handle they do nothing, and their out-parameters are left untouched.
  static void Read(void* handle, int kind, uint64_t offset, const char* data, uint64_t length,
                   void* ctx) {
    if (TransferContext* context = contextFor(handle, ctx))
      context->responder->onRead(kind, offset, data, length);
  }
  static void Write(void* handle, int kind, char* buffer, uint64_t capacity, uint64_t* outLength,
                    void* ctx) {
    if (TransferContext* context = contextFor(handle, ctx))
      context->responder->onWrite(kind, buffer, capacity, outLength);
  }
  static void Progress(void* handle, uint64_t done, uint64_t total, void* ctx) {
    if (TransferContext* context = contextFor(handle, ctx))
      context->responder->onProgress(done, total);
  }
  static void ResponseHeaders(void* handle, const vexio_header_pair* pairs, unsigned int count,
                              void* ctx) {
    if (TransferContext* context = contextFor(handle, ctx))
      context->responder->onResponseHeaders(pairs, count);
  }
  static void AddHeaders(void* handle, char* buffer, unsigned int slots, unsigned int* outCount,
                         void* ctx) {
    if (TransferContext* context = contextFor(handle, ctx))
      context->responder->addHeaders(buffer, slots, outCount);
  }
  static void AddParameters(void* handle, char* buffer, unsigned int slots, unsigned int* outCount,
                            void* ctx) {
    if (TransferContext* context = contextFor(handle, ctx))
      context->responder->addParameters(buffer, slots, outCount);
  }
  static void AddChunkHeaders(void* handle, int kind, uint32_t word1, uint32_t word2, char* buffer,
                              unsigned int slots, unsigned int* outCount, void* ctx) {
    if (TransferContext* context = contextFor(handle, ctx))
      context->responder->addChunkHeaders(kind, word1, word2, buffer, slots, outCount);
  }
  static void Timeout(void* handle, int* out, void* ctx) {
    if (TransferContext* context = contextFor(handle, ctx)) context->responder->getTimeout(out);
  }
  static void ServerType(void* handle, int* out, void* ctx) {
    if (TransferContext* context = contextFor(handle, ctx)) context->responder->getServerType(out);
  }
  // The word argument is ignored; the answer is the engine's current policy, which is 1 unless
  // setSslCertificatePolicy changed it. A null outPolicy gets no answer.
  static void SslPolicy(void* handle, uint32_t word, int* outPolicy, void* ctx) {
    TransferContext* context = contextFor(handle, ctx);
    if (context && outPolicy) *outPolicy = context->engine->sslCertificatePolicy_;
  }
  static int ChunkErrorRetry(void* handle, int kind, uint32_t chunkId, int code, uint32_t word,
                             void* ctx) {
    TransferContext* context = contextFor(handle, ctx);
    // An unknown context answers 0, the same value a false shouldRetryChunk yields, so the chunk
    // is not retried.
    if (!context) return 0;
    return context->responder->shouldRetryChunk(kind, chunkId, code, word) ? 1 : 0;
  }
};

// Returns the context only when it is non-null, has an engine, and that engine's handle_ is the
// handle vexio called with; otherwise it returns null, and every callback then does nothing.
TransferContext* TransferEngineImpl::contextFor(void* handle, void* ctx) {
  TransferContext* context = static_cast<TransferContext*>(ctx);
  if (!context || !context->engine || context->engine->handle_ != handle) return nullptr;
  return context;
}

boost::shared_ptr<TransferEngineImpl> TransferEngineImpl::create(
    const std::string& folder, const boost::shared_ptr<Logger>& logger,
    const boost::shared_ptr<IVexio>& vexio) {
  // The constructor is private, so create is the only way to build an engine. self_ is set only
  // after the shared pointer owns the engine, which leaves it empty while the constructor runs.
  boost::shared_ptr<TransferEngineImpl> engine(new TransferEngineImpl(folder, logger, vexio));
  engine->self_ = engine;
  return engine;
}

TransferEngineImpl::TransferEngineImpl(const std::string& folder,
                                       const boost::shared_ptr<Logger>& logger,
                                       const boost::shared_ptr<IVexio>& vexio)
    : vexio_(vexio), folder_(folder), handle_(nullptr), logger_(logger), sslCertificatePolicy_(1) {
  // Value-initialized, so every field not assigned below is zero.
  vexio_create_record record = {};
  record.policy = 0;
  record.activeTransferLimit = 8;
  record.workerPoolLowerLimit = 2;
  record.workerPoolUpperLimit = 16;
  record.suggestedMinChunkSizeLow = 10485760;
  record.suggestedMinChunkSizeHigh = 0;
  record.cacheSizeLimitLow = 536870912;
  record.cacheSizeLimitHigh = 0;
  record.progressPeriod = 2000;
  record.tryChunkingUploads = 0;
  record.tryChunkingDownloads = 1;
  record.useAdaptiveStrategy = 0;
  record.tryToCache = 0;
  record.initialWorkerCount = 8;
  record.tryPersistentConnections = 0;
  record.timeout = 60;
  // This points into the folder_ member, which is destroyed only after the destructor body has
  // destroyed the handle.
  record.folder = folder_.c_str();
  record.reserved = 0;
  // The handle must exist before the per-handle registrations below, which all take handle_; the
  // result is not checked here.
  handle_ = vexio_->create(&record);

  // Only with somewhere to write to: a registered callback makes vexio build
  // its log lines and keeps it from ending small requests on its own thread.
  // The logger is asked once per engine, which for the network layer is once
  // per request.
  if (logger_ && logger_->isEnabled(0))
    vexio_->registerLoggingCallback(&LoggingCallback, logger_.get());
  // The per-transfer context is not given here; vexio receives it with each download, upload or
  // sendRequest call and passes it back as ctx.
  vexio_->registerErrorCallback(handle_, &Callbacks::Error);
  vexio_->registerCompletionCallback(handle_, &Callbacks::Completion);
  vexio_->registerCancellationCallback(handle_, &Callbacks::Cancellation);
  vexio_->registerReadCallback(handle_, &Callbacks::Read);
  vexio_->registerAddHeaderCallback(handle_, &Callbacks::AddHeaders);
  vexio_->registerAddParametersCallback(handle_, &Callbacks::AddParameters);
  vexio_->registerWriteCallback(handle_, &Callbacks::Write);
  vexio_->registerResponseHeaderCallback(handle_, &Callbacks::ResponseHeaders);
  vexio_->registerProgressCallback(handle_, &Callbacks::Progress);
  vexio_->registerSetTimeoutCallback(handle_, &Callbacks::Timeout);
  vexio_->registerAddChunkHeaderCallback(handle_, &Callbacks::AddChunkHeaders);
  vexio_->registerSetServerTypeCallback(handle_, &Callbacks::ServerType);
  vexio_->registerSSLCertificatePolicyCallback(handle_, &Callbacks::SslPolicy);
  vexio_->registerChunkErrorRetryCallback(handle_, &Callbacks::ChunkErrorRetry);
}

TransferEngineImpl::~TransferEngineImpl() {
  // Every callback, including the logging one whose context is logger_.get(), is cleared before
  // destroy. logger_ stays alive until the members are destroyed after this body.
  vexio_->registerErrorCallback(handle_, nullptr);
  vexio_->registerCompletionCallback(handle_, nullptr);
  vexio_->registerCancellationCallback(handle_, nullptr);
  vexio_->registerReadCallback(handle_, nullptr);
  vexio_->registerAddHeaderCallback(handle_, nullptr);
  vexio_->registerAddParametersCallback(handle_, nullptr);
  vexio_->registerWriteCallback(handle_, nullptr);
  vexio_->registerResponseHeaderCallback(handle_, nullptr);
  vexio_->registerProgressCallback(handle_, nullptr);
  vexio_->registerSetTimeoutCallback(handle_, nullptr);
  vexio_->registerAddChunkHeaderCallback(handle_, nullptr);
  vexio_->registerSetServerTypeCallback(handle_, nullptr);
  vexio_->registerSSLCertificatePolicyCallback(handle_, nullptr);
  vexio_->registerChunkErrorRetryCallback(handle_, nullptr);
  vexio_->registerLoggingCallback(nullptr, nullptr);
  // Once destroy returns, no callback can run, so the contexts left in active_ are reachable only
  // from here.
  vexio_->destroy(&handle_);

  // The map is swapped out under the lock and worked on outside it, so transferLock_ is never held
  // while a responder runs.
  std::map<unsigned long, TransferContext*> left;
  {
    std::lock_guard<std::mutex> lock(transferLock_);
    left.swap(active_);
  }
  // Their cancellation callbacks can no longer come; a synchronous waiter
  // would otherwise wait forever.
  for (auto& entry : left) {
    // Catching everything keeps one responder's exception from escaping the destructor or skipping
    // the deletion of the remaining contexts.
    try {
      entry.second->responder->onCancel();
    } catch (...) {
    }
    delete entry.second;
  }
}

template <class StartCall>
unsigned long TransferEngineImpl::startTransfer(
    const boost::shared_ptr<TransferResponder>& responder, StartCall call) {
  // With a null responder nothing is started, no context is allocated, and 0 is returned.
  if (!responder) return 0;
  // The context must exist before the start call because vexio may invoke callbacks with it before
  // the call returns.
  TransferContext* context = new TransferContext(this, responder);
  // The call runs outside transferLock_ because a final callback during the start enters finish,
  // which takes that non-recursive mutex and would deadlock if the callback ran on this thread.
  const unsigned long id = call(context);
  bool keep = false;
  {
    std::lock_guard<std::mutex> lock(transferLock_);
    // Written under the lock because finish reads transferId under the same lock.
    context->transferId = id;
    // Example: a completion that fires during the start call finds transferId still 0 in finish
    // and sets endedDuringStart. Here the id is nonzero but the flag is set, so the context is not
    // registered and is deleted below. An id of 0 likewise never registers the context.
    if (id != 0 && !context->endedDuringStart) {
      active_[id] = context;
      keep = true;
    }
  }
  // A transfer whose final callback ran during the start call did start: its
  // id is reported so the owner waits for the outcome it already has.
  if (!keep) delete context;
  return id;
}

// Deletes the context only if it is registered under its id; otherwise it just marks it ended and
// leaves deletion to startTransfer.
void TransferEngineImpl::finish(TransferContext* context) {
  bool registered = false;
  {
    std::lock_guard<std::mutex> lock(transferLock_);
    auto found = active_.find(context->transferId);
    // The entry must be this very context, not merely share its id, before it is erased and
    // deleted.
    if (context->transferId != 0 && found != active_.end() && found->second == context) {
      active_.erase(found);
      registered = true;
    } else {
      // The context is not freed here; startTransfer sees the flag after its start call returns
      // and deletes it there.
      context->endedDuringStart = true;
    }
  }
  // Deleted after the lock is released; the caller must not touch the context after finish.
  if (registered) delete context;
}

size_t TransferEngineImpl::activeTransferCount() {
  std::lock_guard<std::mutex> lock(transferLock_);
  return active_.size();
}

unsigned long TransferEngineImpl::download(const char* url, const char* path,
                                           vexio_transfer_type type, vexio_priority priority,
                                           const boost::shared_ptr<TransferResponder>& responder) {
  // The lambda captures the arguments by reference and runs synchronously inside startTransfer,
  // while they are still in scope.
  return startTransfer(responder, [&](TransferContext* context) {
    return vexio_->download(handle_, url, path, type, priority, context);
  });
}

unsigned long TransferEngineImpl::download(const std::string& key, const std::string& name,
                                           const char* url, const char* path,
                                           vexio_transfer_type type, vexio_priority priority,
                                           int userValue) {
  // The key overloads wrap their arguments in a ContextualResponder tied to this engine and then
  // take the responder path.
  boost::shared_ptr<TransferResponder> responder(
      new ContextualResponder(this, key, name, userValue));
  return download(url, path, type, priority, responder);
}

unsigned long TransferEngineImpl::upload(vexio_http_verb verb, const char* url, const char* path,
                                         vexio_transfer_type type, vexio_priority priority,
                                         const boost::shared_ptr<TransferResponder>& responder) {
  return startTransfer(responder, [&](TransferContext* context) {
    return vexio_->upload(handle_, verb, url, path, type, priority, context);
  });
}

unsigned long TransferEngineImpl::upload(const std::string& key, const std::string& name,
                                         vexio_http_verb verb, const char* url, const char* path,
                                         vexio_transfer_type type, vexio_priority priority,
                                         int userValue) {
  boost::shared_ptr<TransferResponder> responder(
      new ContextualResponder(this, key, name, userValue));
  return upload(verb, url, path, type, priority, responder);
}

unsigned long TransferEngineImpl::sendRequest(
    vexio_http_verb verb, const char* url, vexio_priority priority, bool compress,
    const boost::shared_ptr<TransferResponder>& responder) {
  // A null responder gives flags 0; startTransfer then returns 0 without sending.
  unsigned int flags = responder ? responder->sendFlags() : 0;
  // Only the VEXIO_SEND_RUN_BY_CALLER bit is cleared, and only when vexio reports it does not run
  // left requests; the other bits are kept.
  if (!vexio_->runsLeftRequests()) flags &= ~VEXIO_SEND_RUN_BY_CALLER;
  return startTransfer(responder, [&](TransferContext* context) {
    // With no flags the plain send is used. Otherwise quickCompletion is stored on the context
    // before the call, so a Completion callback that fires during the start already sees it.
    if (flags == 0)
      return vexio_->sendRequest(handle_, verb, url, priority, compress ? 1 : 0, context);
    context->quickCompletion = (flags & VEXIO_SEND_QUICK_COMPLETION) != 0;
    return vexio_->sendRequestWithFlags(handle_, verb, url, priority, compress ? 1 : 0, flags,
                                        context);
  });
}

unsigned long TransferEngineImpl::sendRequest(const std::string& key, const std::string& name,
                                              vexio_http_verb verb, const char* url,
                                              vexio_priority priority, bool compress,
                                              int userValue) {
  boost::shared_ptr<TransferResponder> responder(
      new ContextualResponder(this, key, name, userValue));
  return sendRequest(verb, url, priority, compress, responder);
}

int TransferEngineImpl::cancel(unsigned long transferId) {
  // The id is the value returned by the start call; the status comes straight from vexio.
  return vexio_->cancel(handle_, transferId);
}
int TransferEngineImpl::clearCache() { return vexio_->clearCache(handle_); }
int TransferEngineImpl::setProxyType(int type) { return vexio_->setPrefProxyType(handle_, type); }
int TransferEngineImpl::setProxyAutoconfigurePacURL(const char* url) {
  return vexio_->setPrefProxyAutoconfigurePacURL(handle_, url);
}
int TransferEngineImpl::setProxyManualConfig(const char* host, int port) {
  return vexio_->setPrefProxyManualConfig(handle_, host, port);
}
int TransferEngineImpl::setSecureProxy(const char* host, int port) {
  return vexio_->setPrefSecureProxy(handle_, host, port);
}
int TransferEngineImpl::setSecureProxyManualConfig(const char* host, int port, const char* user,
                                                   const char* password) {
  return vexio_->setPrefSecureProxyManualConfig(handle_, host, port, user, password);
}
int TransferEngineImpl::setTargetDataRates(uint64_t upload, uint64_t download) {
  // Logged at level 5 before forwarding; the values are cast to unsigned long long to match %llu.
  if (logger_)
    logger_->logf(5, "setTargetDataRates: %llu upload, %llu download",
                  static_cast<unsigned long long>(upload),
                  static_cast<unsigned long long>(download));
  return vexio_->setTargetDataRates(handle_, upload, download);
}

void TransferEngineImpl::addErrorListener(
    const boost::shared_ptr<TransferErrorListener>& listener) {
  // Appended without a lock; Error reads this vector during callbacks.
  errorListeners_.push_back(listener);
}

int TransferEngineImpl::setSslCertificatePolicy(int policy) {
  // Always returns 0. The new value is read by the next SslPolicy query, including queries for
  // transfers already in flight.
  sslCertificatePolicy_ = policy;
  return 0;
}

TransferRequestBuilder* TransferEngineImpl::createRequestBuilder() {
  // Each builder holds only the weak self_; the caller owns the returned raw pointer.
  return new TransferRequestBuilderImpl(self_);
}
TransferDownloadBuilder* TransferEngineImpl::createDownloadBuilder() {
  return new TransferDownloadBuilderImpl(self_);
}
TransferUploadBuilder* TransferEngineImpl::createUploadBuilder() {
  return new TransferUploadBuilderImpl(self_);
}

// Defines one connect method per map. Assigning under handlerLock_ replaces any handler already
// stored under the same key.
#define MOVRA_CONNECT(Operation, Type, Map)                                         \
  void TransferEngineImpl::Operation(const std::string& key, const Type& handler) { \
    std::lock_guard<std::mutex> lock(handlerLock_);                                 \
    Map[key] = handler;                                                             \
  }
MOVRA_CONNECT(connectError, ErrorHandler, errorHandlers_)
MOVRA_CONNECT(connectCompletion, CompletionHandler, completionHandlers_)
MOVRA_CONNECT(connectCancellation, CancellationHandler, cancellationHandlers_)
MOVRA_CONNECT(connectRead, ReadHandler, readHandlers_)
MOVRA_CONNECT(connectAddHeaders, EntriesHandler, addHeadersHandlers_)
MOVRA_CONNECT(connectAddParameters, EntriesHandler, addParametersHandlers_)
MOVRA_CONNECT(connectWrite, WriteHandler, writeHandlers_)
MOVRA_CONNECT(connectResponseHeaders, ResponseHeadersHandler, responseHeadersHandlers_)
MOVRA_CONNECT(connectProgress, ProgressHandler, progressHandlers_)
MOVRA_CONNECT(connectTimeout, IntOutHandler, timeoutHandlers_)
MOVRA_CONNECT(connectAddChunkHeaders, ChunkHeadersHandler, addChunkHeadersHandlers_)
MOVRA_CONNECT(connectServerType, IntOutHandler, serverTypeHandlers_)
MOVRA_CONNECT(connectChunkErrorRetry, ChunkErrorRetryHandler, chunkErrorRetryHandlers_)
#undef MOVRA_CONNECT

void TransferEngineImpl::disconnect(const std::string& key) {
  // Removes the key from all thirteen maps; a key absent from a map is a no-op there.
  std::lock_guard<std::mutex> lock(handlerLock_);
  errorHandlers_.erase(key);
  completionHandlers_.erase(key);
  cancellationHandlers_.erase(key);
  readHandlers_.erase(key);
  addHeadersHandlers_.erase(key);
  addParametersHandlers_.erase(key);
  writeHandlers_.erase(key);
  responseHeadersHandlers_.erase(key);
  progressHandlers_.erase(key);
  timeoutHandlers_.erase(key);
  addChunkHeadersHandlers_.erase(key);
  serverTypeHandlers_.erase(key);
  chunkErrorRetryHandlers_.erase(key);
}

}  // namespace movra
