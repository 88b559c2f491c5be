#pragma once
// The kit's only path to vexio: one operation per library function, so the
// engine can run on another implementation (tests script one). VexioImpl
// forwards each operation to the library unchanged.
//
// Thread safety: that of the library; an implementation adds no lock.

#include <cstdint>

#include "vexio/vexio.h"

namespace movra {

class IVexio {
 public:
  virtual ~IVexio() {}
  virtual void* create(const vexio_create_record* record) = 0;
  virtual int destroy(void** handle) = 0;
  virtual int clearCache(void* handle) = 0;
  virtual int registerLoggingCallback(vexio_logging_callback fn, void* context) = 0;
  virtual int setTargetDataRates(void* handle, uint64_t up, uint64_t down) = 0;
  virtual int setPrefProxyType(void* handle, int type) = 0;
  virtual int setPrefProxyAutoconfigurePacURL(void* handle, const char* url) = 0;
  virtual int setPrefProxyManualConfig(void* handle, const char* host, int port) = 0;
  virtual int setPrefSecureProxy(void* handle, const char* host, int port) = 0;
  virtual int setPrefSecureProxyManualConfig(void* handle, const char* host, int port,
                                             const char* user, const char* password) = 0;
  virtual int registerErrorCallback(void* handle, vexio_error_callback fn) = 0;
  virtual int registerCompletionCallback(void* handle, vexio_completion_callback fn) = 0;
  virtual int registerReadCallback(void* handle, vexio_read_callback fn) = 0;
  virtual int registerProgressCallback(void* handle, vexio_progress_callback fn) = 0;
  virtual int registerMonitorCallback(void* handle, vexio_monitor_callback fn) = 0;
  virtual int registerWriteCallback(void* handle, vexio_write_callback fn) = 0;
  virtual int registerAddHeaderCallback(void* handle, vexio_entries_callback fn) = 0;
  virtual int registerAddParametersCallback(void* handle, vexio_entries_callback fn) = 0;
  virtual int registerResponseHeaderCallback(void* handle, vexio_response_header_callback fn) = 0;
  virtual int registerCancellationCallback(void* handle, vexio_cancellation_callback fn) = 0;
  virtual int registerSetTimeoutCallback(void* handle, vexio_int_out_callback fn) = 0;
  virtual int registerAddChunkHeaderCallback(void* handle, vexio_chunk_header_callback fn) = 0;
  virtual int registerSetServerTypeCallback(void* handle, vexio_int_out_callback fn) = 0;
  virtual int registerSSLCertificatePolicyCallback(void* handle, vexio_ssl_policy_callback fn) = 0;
  virtual int registerChunkErrorRetryCallback(void* handle,
                                              vexio_chunk_error_retry_callback fn) = 0;
  virtual unsigned long download(void* handle, const char* url, const char* path,
                                 vexio_transfer_type type, vexio_priority priority,
                                 void* context) = 0;
  virtual unsigned long upload(void* handle, vexio_http_verb verb, const char* url,
                               const char* path, vexio_transfer_type type, vexio_priority priority,
                               void* context) = 0;
  virtual unsigned long sendRequest(void* handle, vexio_http_verb verb, const char* url,
                                    vexio_priority priority, int compress, void* context) = 0;
  virtual int cancel(void* handle, unsigned long transferId) = 0;
  virtual int registerContentLengthCallback(void* handle, vexio_content_length_callback fn) = 0;
  // vexioHandleAnchorsCurrent; an implementation without it answers 0 (never
  // current), so nothing keeps its handles for reuse.
  virtual int handleAnchorsCurrent(void* handle) { return 0; }
  // vexioRunLeftRequest. An implementation without it never leaves requests
  // to their callers (the engine then drops VEXIO_SEND_RUN_BY_CALLER).
  virtual bool runsLeftRequests() { return false; }
  virtual void runLeftRequest() {}
  // vexioSendRequestWithFlags; an implementation without it ignores the flags.
  virtual unsigned long sendRequestWithFlags(void* handle, vexio_http_verb verb, const char* url,
                                             vexio_priority priority, int compress,
                                             unsigned int flags, void* context) {
    return sendRequest(handle, verb, url, priority, compress, context);
  }
};

}  // namespace movra
