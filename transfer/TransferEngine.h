#pragma once
// The transfer kit's engine interface and the interfaces around it: the
// responder through which one transfer's events reach its owner, the error
// listener and the kit's logger.
//
// Verbs, transfer types and priorities are the vexio enumerations.

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "vexio/vexio.h"

namespace movra {

class TransferRequestBuilder;
class TransferDownloadBuilder;
class TransferUploadBuilder;

// The kit's logging interface; levels are the numeric _QOVALogLevel values.
// Implementations are called from any thread.
class Logger : private boost::noncopyable {
 public:
  virtual ~Logger() {}
  virtual void log(int level, const char* text) = 0;
  virtual void logv(int level, const char* format, va_list args) = 0;
  virtual void logf(int level, const char* format, ...) = 0;
  virtual bool isEnabled(int level) = 0;
};

// Hears every error callback of every transfer of an engine, on the transfer
// layer's threads.
class TransferErrorListener {
 public:
  virtual ~TransferErrorListener() {}
  virtual void onError(int code, const char* text) = 0;
};

// One transfer's events. Every operation runs on a transfer-layer thread,
// possibly before the call that started the transfer has returned; exactly one
// of onError, onComplete and onCancel ends each transfer. Entry buffers are
// vexio slots (VEXIO_ENTRY_SLOT_SIZE bytes each).
class TransferResponder {
 public:
  virtual ~TransferResponder() {}
  virtual void onError(int code, const char* textA, const char* textB) = 0;
  virtual void onComplete(int httpStatus) = 0;
  virtual void onCancel() = 0;
  virtual void onRead(int kind, uint64_t offset, const char* data, uint64_t length) = 0;
  virtual void addHeaders(char* buffer, unsigned int slotCount, unsigned int* outCount) = 0;
  virtual void addParameters(char* buffer, unsigned int slotCount, unsigned int* outCount) = 0;
  virtual void onWrite(int kind, char* buffer, uint64_t capacity, uint64_t* outLength) = 0;
  virtual void onResponseHeaders(const vexio_header_pair* pairs, unsigned int count) = 0;
  virtual void onProgress(uint64_t done, uint64_t total) = 0;
  virtual void getTimeout(int* out) = 0;
  virtual void addChunkHeaders(int kind, uint32_t word1, uint32_t word2, char* buffer,
                               unsigned int slotCount, unsigned int* outCount) = 0;
  virtual void getServerType(int* out) = 0;
  virtual bool shouldRetryChunk(int kind, uint32_t chunkId, int code, uint32_t word) = 0;
  // The VEXIO_SEND_* flags for a plain request's start call (how its callbacks
  // may be scheduled); asked on the starting thread just before the call.
  virtual unsigned int sendFlags() { return 0; }
};

// Handlers stored under a context key: each takes the context name, the
// arguments of the matching TransferResponder operation and the user value.
typedef boost::function<void(const std::string&, int, const char*, const char*, int)> ErrorHandler;
typedef boost::function<void(const std::string&, int, int)> CompletionHandler;
typedef boost::function<void(const std::string&, int)> CancellationHandler;
typedef boost::function<void(const std::string&, int, uint64_t, const char*, uint64_t, int)>
    ReadHandler;
typedef boost::function<void(const std::string&, char*, unsigned int, unsigned int*, int)>
    EntriesHandler;
typedef boost::function<void(const std::string&, int, char*, uint64_t, uint64_t*, int)>
    WriteHandler;
typedef boost::function<void(const std::string&, const vexio_header_pair*, unsigned int, int)>
    ResponseHeadersHandler;
typedef boost::function<void(const std::string&, uint64_t, uint64_t, int)> ProgressHandler;
typedef boost::function<void(const std::string&, int*, int)> IntOutHandler;
typedef boost::function<void(const std::string&, int, uint32_t, uint32_t, char*, unsigned int,
                             unsigned int*, int)>
    ChunkHeadersHandler;
typedef boost::function<bool(const std::string&, int, uint32_t, int, uint32_t, int)>
    ChunkErrorRetryHandler;

// Starts transfers on one vexio handle and routes their callbacks.
//
// Thread safety: start, cancel and preference operations may be called from
// any thread, also from inside a callback. Handlers must be connected before
// the transfers that use their key start, and disconnected only after those
// transfers ended (callbacks read the handler maps without the handler lock).
// Error listeners are added before any transfer starts.
class TransferEngine {
 public:
  virtual ~TransferEngine() {}

  virtual void connectError(const std::string& key, const ErrorHandler& handler) = 0;
  virtual void connectCompletion(const std::string& key, const CompletionHandler& handler) = 0;
  virtual void connectCancellation(const std::string& key, const CancellationHandler& handler) = 0;
  virtual void connectRead(const std::string& key, const ReadHandler& handler) = 0;
  virtual void connectAddHeaders(const std::string& key, const EntriesHandler& handler) = 0;
  virtual void connectAddParameters(const std::string& key, const EntriesHandler& handler) = 0;
  virtual void connectWrite(const std::string& key, const WriteHandler& handler) = 0;
  virtual void connectResponseHeaders(const std::string& key,
                                      const ResponseHeadersHandler& handler) = 0;
  virtual void connectProgress(const std::string& key, const ProgressHandler& handler) = 0;
  virtual void connectTimeout(const std::string& key, const IntOutHandler& handler) = 0;
  virtual void connectAddChunkHeaders(const std::string& key,
                                      const ChunkHeadersHandler& handler) = 0;
  virtual void connectServerType(const std::string& key, const IntOutHandler& handler) = 0;
  virtual void connectChunkErrorRetry(const std::string& key,
                                      const ChunkErrorRetryHandler& handler) = 0;
  // Removes the key from every handler map.
  virtual void disconnect(const std::string& key) = 0;

  // Each start returns the transfer id, 0 when the transfer did not start.
  // The engine keeps the responder alive until the transfer's final callback.
  virtual unsigned long download(const char* url, const char* path, vexio_transfer_type type,
                                 vexio_priority priority,
                                 const boost::shared_ptr<TransferResponder>& responder) = 0;
  virtual unsigned long download(const std::string& key, const std::string& name, const char* url,
                                 const char* path, vexio_transfer_type type,
                                 vexio_priority priority, int userValue) = 0;
  virtual unsigned long upload(vexio_http_verb verb, const char* url, const char* path,
                               vexio_transfer_type type, vexio_priority priority,
                               const boost::shared_ptr<TransferResponder>& responder) = 0;
  virtual unsigned long upload(const std::string& key, const std::string& name,
                               vexio_http_verb verb, const char* url, const char* path,
                               vexio_transfer_type type, vexio_priority priority,
                               int userValue) = 0;
  virtual unsigned long sendRequest(vexio_http_verb verb, const char* url, vexio_priority priority,
                                    bool compress,
                                    const boost::shared_ptr<TransferResponder>& responder) = 0;
  virtual unsigned long sendRequest(const std::string& key, const std::string& name,
                                    vexio_http_verb verb, const char* url, vexio_priority priority,
                                    bool compress, int userValue) = 0;

  // The transfer then ends with its cancellation callback.
  virtual int cancel(unsigned long transferId) = 0;
  virtual int clearCache() = 0;
  virtual int setProxyType(int type) = 0;
  virtual int setProxyAutoconfigurePacURL(const char* url) = 0;
  virtual int setProxyManualConfig(const char* host, int port) = 0;
  virtual int setSecureProxy(const char* host, int port) = 0;
  virtual int setSecureProxyManualConfig(const char* host, int port, const char* user,
                                         const char* password) = 0;
  virtual int setTargetDataRates(uint64_t upload, uint64_t download) = 0;
  virtual void addErrorListener(const boost::shared_ptr<TransferErrorListener>& listener) = 0;
  virtual int setSslCertificatePolicy(int policy) = 0;

  // Runs on the calling thread the request that its last start call left for
  // it (VEXIO_SEND_RUN_BY_CALLER); nothing when there is none.
  virtual void runLeftRequest() {}

  // New builders, owned by the caller.
  virtual TransferRequestBuilder* createRequestBuilder() = 0;
  virtual TransferDownloadBuilder* createDownloadBuilder() = 0;
  virtual TransferUploadBuilder* createUploadBuilder() = 0;
};

}  // namespace movra
