/*
 * A stateless adapter from the IVexio interface to the vexio C library. Each override matches one
 * library entry point, so callers written against IVexio can use this or another IVexio
 * implementation with the same calls. Being stateless, one instance can serve any number of
 * library handles.
 */
#pragma once
// IVexio over the vexio library itself. Holds no data; thread safety is the
// library's.

#include "transfer/IVexio.h"

namespace movra {

// Has no fields and no constructor of its own, so copying or sharing an instance carries no state.
class VexioImpl : public IVexio {
 public:
  // The returned pointer is the handle that the other members expect.
  void* create(const vexio_create_record* record) override;
  int destroy(void** handle) override;
  int clearCache(void* handle) override;
  int handleAnchorsCurrent(void* handle) override;
  // Answers true from a constant without asking the library.
  bool runsLeftRequests() override { return true; }
  // Runs through the library call with no handle and gives back no result.
  void runLeftRequest() override;
  // Unlike the other register calls, this one has no handle parameter.
  int registerLoggingCallback(vexio_logging_callback fn, void* context) override;
  int setTargetDataRates(void* handle, uint64_t up, uint64_t down) override;
  int setPrefProxyType(void* handle, int type) override;
  int setPrefProxyAutoconfigurePacURL(void* handle, const char* url) override;
  int setPrefProxyManualConfig(void* handle, const char* host, int port) override;
  int setPrefSecureProxy(void* handle, const char* host, int port) override;
  int setPrefSecureProxyManualConfig(void* handle, const char* host, int port, const char* user,
                                     const char* password) override;
  // Each register call installs one C callback on the given handle and returns the library's code.
  int registerErrorCallback(void* handle, vexio_error_callback fn) override;
  int registerCompletionCallback(void* handle, vexio_completion_callback fn) override;
  int registerReadCallback(void* handle, vexio_read_callback fn) override;
  int registerProgressCallback(void* handle, vexio_progress_callback fn) override;
  int registerMonitorCallback(void* handle, vexio_monitor_callback fn) override;
  int registerWriteCallback(void* handle, vexio_write_callback fn) override;
  int registerAddHeaderCallback(void* handle, vexio_entries_callback fn) override;
  int registerAddParametersCallback(void* handle, vexio_entries_callback fn) override;
  int registerResponseHeaderCallback(void* handle, vexio_response_header_callback fn) override;
  int registerCancellationCallback(void* handle, vexio_cancellation_callback fn) override;
  int registerSetTimeoutCallback(void* handle, vexio_int_out_callback fn) override;
  int registerAddChunkHeaderCallback(void* handle, vexio_chunk_header_callback fn) override;
  int registerSetServerTypeCallback(void* handle, vexio_int_out_callback fn) override;
  int registerSSLCertificatePolicyCallback(void* handle, vexio_ssl_policy_callback fn) override;
  int registerChunkErrorRetryCallback(void* handle, vexio_chunk_error_retry_callback fn) override;
  // The context pointer comes back to the caller through the callbacks registered on the handle.
  unsigned long download(void* handle, const char* url, const char* path, vexio_transfer_type type,
                         vexio_priority priority, void* context) override;
  unsigned long upload(void* handle, vexio_http_verb verb, const char* url, const char* path,
                       vexio_transfer_type type, vexio_priority priority, void* context) override;
  unsigned long sendRequest(void* handle, vexio_http_verb verb, const char* url,
                            vexio_priority priority, int compress, void* context) override;
  // Accepts the unsigned long id returned by the four transfer-starting members.
  int cancel(void* handle, unsigned long transferId) override;
  int registerContentLengthCallback(void* handle, vexio_content_length_callback fn) override;
  // Adds a flags word to sendRequest's parameters.
  unsigned long sendRequestWithFlags(void* handle, vexio_http_verb verb, const char* url,
                                     vexio_priority priority, int compress, unsigned int flags,
                                     void* context) override;
};

}  // namespace movra
