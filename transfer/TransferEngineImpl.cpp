#include "transfer/TransferEngineImpl.h"

#include <boost/format.hpp>

#include "transfer/ContextualResponder.h"
#include "transfer/TransferBuilderImpl.h"

namespace movra {
namespace {

// vexio logs at 0 (most severe) to 4; its 5 and above are too chatty to keep.
void LoggingCallback(int level, const char* message, void* context) {
  Logger* logger = static_cast<Logger*>(context);
  if (!logger || level < 0 || level > 4) return;
  static const int kLevels[] = {0, 2, 3, 4, 6};
  try {
    logger->log(kLevels[level], (boost::format("[VEXIO]: %1%") % (message ? message : "")).str().c_str());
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
  static void Error(void* handle, int code, const char* textA, const char* textB, void* ctx) {
    TransferContext* context = contextFor(handle, ctx);
    if (!context) return;
    const auto keep = context->engine->mSelf.lock();
    for (const auto& listener : context->engine->mErrorListeners) listener->onError(code, textA);
    context->responder->onError(code, textA, textB);
    context->engine->finish(context);
  }
  static void Completion(void* handle, int status, void* ctx) {
    TransferContext* context = contextFor(handle, ctx);
    if (!context) return;
    const auto keep = context->engine->mSelf.lock();
    context->responder->onComplete(status);
    context->engine->finish(context);
  }
  static void Cancellation(void* handle, void* ctx) {
    TransferContext* context = contextFor(handle, ctx);
    if (!context) return;
    const auto keep = context->engine->mSelf.lock();
    context->responder->onCancel();
    context->engine->finish(context);
  }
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
  static void AddParameters(void* handle, char* buffer, unsigned int slots,
                            unsigned int* outCount, void* ctx) {
    if (TransferContext* context = contextFor(handle, ctx))
      context->responder->addParameters(buffer, slots, outCount);
  }
  static void AddChunkHeaders(void* handle, int kind, uint32_t word1, uint32_t word2,
                              char* buffer, unsigned int slots, unsigned int* outCount,
                              void* ctx) {
    if (TransferContext* context = contextFor(handle, ctx))
      context->responder->addChunkHeaders(kind, word1, word2, buffer, slots, outCount);
  }
  static void Timeout(void* handle, int* out, void* ctx) {
    if (TransferContext* context = contextFor(handle, ctx)) context->responder->getTimeout(out);
  }
  static void ServerType(void* handle, int* out, void* ctx) {
    if (TransferContext* context = contextFor(handle, ctx))
      context->responder->getServerType(out);
  }
  static void SslPolicy(void* handle, uint32_t word, int* outPolicy, void* ctx) {
    TransferContext* context = contextFor(handle, ctx);
    if (context && outPolicy) *outPolicy = context->engine->mSslCertificatePolicy;
  }
  static int ChunkErrorRetry(void* handle, int kind, uint32_t chunkId, int code, uint32_t word,
                             void* ctx) {
    TransferContext* context = contextFor(handle, ctx);
    if (!context) return 0;
    return context->responder->shouldRetryChunk(kind, chunkId, code, word) ? 1 : 0;
  }
};

TransferContext* TransferEngineImpl::contextFor(void* handle, void* ctx) {
  TransferContext* context = static_cast<TransferContext*>(ctx);
  if (!context || !context->engine || context->engine->mHandle != handle) return nullptr;
  return context;
}

boost::shared_ptr<TransferEngineImpl> TransferEngineImpl::create(
    const std::string& folder, const boost::shared_ptr<Logger>& logger,
    const boost::shared_ptr<IVexio>& vexio) {
  boost::shared_ptr<TransferEngineImpl> engine(new TransferEngineImpl(folder, logger, vexio));
  engine->mSelf = engine;
  return engine;
}

TransferEngineImpl::TransferEngineImpl(const std::string& folder,
                                       const boost::shared_ptr<Logger>& logger,
                                       const boost::shared_ptr<IVexio>& vexio)
    : mVexio(vexio), mFolder(folder), mHandle(nullptr), mLogger(logger), mSslCertificatePolicy(1) {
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
  record.folder = mFolder.c_str();
  record.reserved = 0;
  mHandle = mVexio->create(&record);

  mVexio->registerLoggingCallback(&LoggingCallback, mLogger.get());
  mVexio->registerErrorCallback(mHandle, &Callbacks::Error);
  mVexio->registerCompletionCallback(mHandle, &Callbacks::Completion);
  mVexio->registerCancellationCallback(mHandle, &Callbacks::Cancellation);
  mVexio->registerReadCallback(mHandle, &Callbacks::Read);
  mVexio->registerAddHeaderCallback(mHandle, &Callbacks::AddHeaders);
  mVexio->registerAddParametersCallback(mHandle, &Callbacks::AddParameters);
  mVexio->registerWriteCallback(mHandle, &Callbacks::Write);
  mVexio->registerResponseHeaderCallback(mHandle, &Callbacks::ResponseHeaders);
  mVexio->registerProgressCallback(mHandle, &Callbacks::Progress);
  mVexio->registerSetTimeoutCallback(mHandle, &Callbacks::Timeout);
  mVexio->registerAddChunkHeaderCallback(mHandle, &Callbacks::AddChunkHeaders);
  mVexio->registerSetServerTypeCallback(mHandle, &Callbacks::ServerType);
  mVexio->registerSSLCertificatePolicyCallback(mHandle, &Callbacks::SslPolicy);
  mVexio->registerChunkErrorRetryCallback(mHandle, &Callbacks::ChunkErrorRetry);
}

TransferEngineImpl::~TransferEngineImpl() {
  mVexio->registerErrorCallback(mHandle, nullptr);
  mVexio->registerCompletionCallback(mHandle, nullptr);
  mVexio->registerCancellationCallback(mHandle, nullptr);
  mVexio->registerReadCallback(mHandle, nullptr);
  mVexio->registerAddHeaderCallback(mHandle, nullptr);
  mVexio->registerAddParametersCallback(mHandle, nullptr);
  mVexio->registerWriteCallback(mHandle, nullptr);
  mVexio->registerResponseHeaderCallback(mHandle, nullptr);
  mVexio->registerProgressCallback(mHandle, nullptr);
  mVexio->registerSetTimeoutCallback(mHandle, nullptr);
  mVexio->registerAddChunkHeaderCallback(mHandle, nullptr);
  mVexio->registerSetServerTypeCallback(mHandle, nullptr);
  mVexio->registerSSLCertificatePolicyCallback(mHandle, nullptr);
  mVexio->registerChunkErrorRetryCallback(mHandle, nullptr);
  mVexio->registerLoggingCallback(nullptr, nullptr);
  mVexio->destroy(&mHandle);

  std::map<unsigned long, TransferContext*> left;
  {
    boost::mutex::scoped_lock lock(mTransferLock);
    left.swap(mActive);
  }
  // Their cancellation callbacks can no longer come; a synchronous waiter
  // would otherwise wait forever.
  for (auto& entry : left) {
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
  if (!responder) return 0;
  TransferContext* context = new TransferContext(this, responder);
  const unsigned long id = call(context);
  bool keep = false;
  {
    boost::mutex::scoped_lock lock(mTransferLock);
    context->transferId = id;
    if (id != 0 && !context->endedDuringStart) {
      mActive[id] = context;
      keep = true;
    }
  }
  // A transfer whose final callback ran during the start call did start: its
  // id is reported so the owner waits for the outcome it already has.
  if (!keep) delete context;
  return id;
}

void TransferEngineImpl::finish(TransferContext* context) {
  bool registered = false;
  {
    boost::mutex::scoped_lock lock(mTransferLock);
    auto found = mActive.find(context->transferId);
    if (context->transferId != 0 && found != mActive.end() && found->second == context) {
      mActive.erase(found);
      registered = true;
    } else {
      context->endedDuringStart = true;
    }
  }
  if (registered) delete context;
}

size_t TransferEngineImpl::activeTransferCount() {
  boost::mutex::scoped_lock lock(mTransferLock);
  return mActive.size();
}

unsigned long TransferEngineImpl::download(const char* url, const char* path,
                                           vexio_transfer_type type, vexio_priority priority,
                                           const boost::shared_ptr<TransferResponder>& responder) {
  return startTransfer(responder, [&](TransferContext* context) {
    return mVexio->download(mHandle, url, path, type, priority, context);
  });
}

unsigned long TransferEngineImpl::download(const std::string& key, const std::string& name,
                                           const char* url, const char* path,
                                           vexio_transfer_type type, vexio_priority priority,
                                           int userValue) {
  boost::shared_ptr<TransferResponder> responder(
      new ContextualResponder(this, key, name, userValue));
  return download(url, path, type, priority, responder);
}

unsigned long TransferEngineImpl::upload(vexio_http_verb verb, const char* url, const char* path,
                                         vexio_transfer_type type, vexio_priority priority,
                                         const boost::shared_ptr<TransferResponder>& responder) {
  return startTransfer(responder, [&](TransferContext* context) {
    return mVexio->upload(mHandle, verb, url, path, type, priority, context);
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
  return startTransfer(responder, [&](TransferContext* context) {
    return mVexio->sendRequest(mHandle, verb, url, priority, compress ? 1 : 0, context);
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
  return mVexio->cancel(mHandle, transferId);
}
int TransferEngineImpl::clearCache() { return mVexio->clearCache(mHandle); }
int TransferEngineImpl::setProxyType(int type) { return mVexio->setPrefProxyType(mHandle, type); }
int TransferEngineImpl::setProxyAutoconfigurePacURL(const char* url) {
  return mVexio->setPrefProxyAutoconfigurePacURL(mHandle, url);
}
int TransferEngineImpl::setProxyManualConfig(const char* host, int port) {
  return mVexio->setPrefProxyManualConfig(mHandle, host, port);
}
int TransferEngineImpl::setSecureProxy(const char* host, int port) {
  return mVexio->setPrefSecureProxy(mHandle, host, port);
}
int TransferEngineImpl::setSecureProxyManualConfig(const char* host, int port, const char* user,
                                                   const char* password) {
  return mVexio->setPrefSecureProxyManualConfig(mHandle, host, port, user, password);
}
int TransferEngineImpl::setTargetDataRates(uint64_t upload, uint64_t download) {
  if (mLogger)
    mLogger->logf(5, "setTargetDataRates: %llu upload, %llu download",
                  static_cast<unsigned long long>(upload),
                  static_cast<unsigned long long>(download));
  return mVexio->setTargetDataRates(mHandle, upload, download);
}

void TransferEngineImpl::addErrorListener(
    const boost::shared_ptr<TransferErrorListener>& listener) {
  mErrorListeners.push_back(listener);
}

int TransferEngineImpl::setSslCertificatePolicy(int policy) {
  mSslCertificatePolicy = policy;
  return 0;
}

TransferRequestBuilder* TransferEngineImpl::createRequestBuilder() {
  return new TransferRequestBuilderImpl(mSelf);
}
TransferDownloadBuilder* TransferEngineImpl::createDownloadBuilder() {
  return new TransferDownloadBuilderImpl(mSelf);
}
TransferUploadBuilder* TransferEngineImpl::createUploadBuilder() {
  return new TransferUploadBuilderImpl(mSelf);
}

#define MOVRA_CONNECT(Operation, Type, Map)                                          \
  void TransferEngineImpl::Operation(const std::string& key, const Type& handler) { \
    boost::mutex::scoped_lock lock(mHandlerLock);                                    \
    Map[key] = handler;                                                              \
  }
MOVRA_CONNECT(connectError, ErrorHandler, mErrorHandlers)
MOVRA_CONNECT(connectCompletion, CompletionHandler, mCompletionHandlers)
MOVRA_CONNECT(connectCancellation, CancellationHandler, mCancellationHandlers)
MOVRA_CONNECT(connectRead, ReadHandler, mReadHandlers)
MOVRA_CONNECT(connectAddHeaders, EntriesHandler, mAddHeadersHandlers)
MOVRA_CONNECT(connectAddParameters, EntriesHandler, mAddParametersHandlers)
MOVRA_CONNECT(connectWrite, WriteHandler, mWriteHandlers)
MOVRA_CONNECT(connectResponseHeaders, ResponseHeadersHandler, mResponseHeadersHandlers)
MOVRA_CONNECT(connectProgress, ProgressHandler, mProgressHandlers)
MOVRA_CONNECT(connectTimeout, IntOutHandler, mTimeoutHandlers)
MOVRA_CONNECT(connectAddChunkHeaders, ChunkHeadersHandler, mAddChunkHeadersHandlers)
MOVRA_CONNECT(connectServerType, IntOutHandler, mServerTypeHandlers)
MOVRA_CONNECT(connectChunkErrorRetry, ChunkErrorRetryHandler, mChunkErrorRetryHandlers)
#undef MOVRA_CONNECT

void TransferEngineImpl::disconnect(const std::string& key) {
  boost::mutex::scoped_lock lock(mHandlerLock);
  mErrorHandlers.erase(key);
  mCompletionHandlers.erase(key);
  mCancellationHandlers.erase(key);
  mReadHandlers.erase(key);
  mAddHeadersHandlers.erase(key);
  mAddParametersHandlers.erase(key);
  mWriteHandlers.erase(key);
  mResponseHeadersHandlers.erase(key);
  mProgressHandlers.erase(key);
  mTimeoutHandlers.erase(key);
  mAddChunkHeadersHandlers.erase(key);
  mServerTypeHandlers.erase(key);
  mChunkErrorRetryHandlers.erase(key);
}

}  // namespace movra
