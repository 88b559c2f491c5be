/*
 * Implements IVexio by forwarding each call to the vexio function of the same name, with the
 * arguments and the return value passed through unchanged. Most calls take the library handle
 * returned by create. The register calls install C callbacks on that handle. The transfer calls
 * start a download, an upload or a request and return an id that cancel accepts. No state is kept
 * here, so the order of calls, and what each return code means, are set by the library.
 */
#include "transfer/VexioImpl.h"

namespace movra {

// The pointer returned here is the handle that every later call taking a handle expects.
void* VexioImpl::create(const vexio_create_record* record) { return vexioCreate(record); }

// Takes the address of the handle rather than the handle itself, so the library receives the
// caller's variable.
int VexioImpl::destroy(void** handle) { return vexioDestroy(handle); }

int VexioImpl::clearCache(void* handle) { return vexioClearCache(handle); }
int VexioImpl::handleAnchorsCurrent(void* handle) { return vexioHandleAnchorsCurrent(handle); }
// Takes no handle, unlike most calls here, and returns nothing, so the caller gets no result from
// it.
void VexioImpl::runLeftRequest() { vexioRunLeftRequest(); }

// Takes a context pointer instead of a handle; the library gets fn and context together.
int VexioImpl::registerLoggingCallback(vexio_logging_callback fn, void* context) {
  return vexioRegisterLoggingCallback(fn, context);
}

// Rates go through as 64-bit values for upload first, then download.
int VexioImpl::setTargetDataRates(void* handle, uint64_t up, uint64_t down) {
  return vexioSetTargetDataRates(handle, up, down);
}

int VexioImpl::setPrefProxyType(void* handle, int type) {
  return vexioSetPrefProxyType(handle, type);
}

int VexioImpl::setPrefProxyAutoconfigurePacURL(void* handle, const char* url) {
  return vexioSetPrefProxyAutoconfigurePacURL(handle, url);
}

int VexioImpl::setPrefProxyManualConfig(void* handle, const char* host, int port) {
  return vexioSetPrefProxyManualConfig(handle, host, port);
}

int VexioImpl::setPrefSecureProxy(void* handle, const char* host, int port) {
  return vexioSetPrefSecureProxy(handle, host, port);
}

// User and password go to the library as given, as raw C strings.
int VexioImpl::setPrefSecureProxyManualConfig(void* handle, const char* host, int port,
                                              const char* user, const char* password) {
  return vexioSetPrefSecureProxyManualConfig(handle, host, port, user, password);
}

int VexioImpl::registerErrorCallback(void* handle, vexio_error_callback fn) {
  return vexioRegisterErrorCallback(handle, fn);
}

int VexioImpl::registerCompletionCallback(void* handle, vexio_completion_callback fn) {
  return vexioRegisterCompletionCallback(handle, fn);
}

int VexioImpl::registerReadCallback(void* handle, vexio_read_callback fn) {
  return vexioRegisterReadCallback(handle, fn);
}

int VexioImpl::registerProgressCallback(void* handle, vexio_progress_callback fn) {
  return vexioRegisterProgressCallback(handle, fn);
}

int VexioImpl::registerMonitorCallback(void* handle, vexio_monitor_callback fn) {
  return vexioRegisterMonitorCallback(handle, fn);
}

int VexioImpl::registerWriteCallback(void* handle, vexio_write_callback fn) {
  return vexioRegisterWriteCallback(handle, fn);
}

int VexioImpl::registerAddHeaderCallback(void* handle, vexio_entries_callback fn) {
  return vexioRegisterAddHeaderCallback(handle, fn);
}

int VexioImpl::registerAddParametersCallback(void* handle, vexio_entries_callback fn) {
  return vexioRegisterAddParametersCallback(handle, fn);
}

int VexioImpl::registerResponseHeaderCallback(void* handle, vexio_response_header_callback fn) {
  return vexioRegisterResponseHeaderCallback(handle, fn);
}

int VexioImpl::registerCancellationCallback(void* handle, vexio_cancellation_callback fn) {
  return vexioRegisterCancellationCallback(handle, fn);
}

int VexioImpl::registerSetTimeoutCallback(void* handle, vexio_int_out_callback fn) {
  return vexioRegisterSetTimeoutCallback(handle, fn);
}

// This is the library side of addChunkHeaders on upload requests.
int VexioImpl::registerAddChunkHeaderCallback(void* handle, vexio_chunk_header_callback fn) {
  return vexioRegisterAddChunkHeaderCallback(handle, fn);
}

int VexioImpl::registerSetServerTypeCallback(void* handle, vexio_int_out_callback fn) {
  return vexioRegisterSetServerTypeCallback(handle, fn);
}

int VexioImpl::registerSSLCertificatePolicyCallback(void* handle, vexio_ssl_policy_callback fn) {
  return vexioRegisterSSLCertificatePolicyCallback(handle, fn);
}

// This is the library side of shouldRetryChunk on upload requests.
int VexioImpl::registerChunkErrorRetryCallback(void* handle, vexio_chunk_error_retry_callback fn) {
  return vexioRegisterChunkErrorRetryCallback(handle, fn);
}

// The context pointer is passed through untouched, so the library can return it in callbacks for
// this transfer.
unsigned long VexioImpl::download(void* handle, const char* url, const char* path,
                                  vexio_transfer_type type, vexio_priority priority,
                                  void* context) {
  return vexioDownload(handle, url, path, type, priority, context);
}

// Unlike download, this also takes an HTTP verb; the path names the local file that supplies the
// body.
unsigned long VexioImpl::upload(void* handle, vexio_http_verb verb, const char* url,
                                const char* path, vexio_transfer_type type, vexio_priority priority,
                                void* context) {
  return vexioUpload(handle, verb, url, path, type, priority, context);
}

// compress is an int flag for the library, not a bool.
unsigned long VexioImpl::sendRequest(void* handle, vexio_http_verb verb, const char* url,
                                     vexio_priority priority, int compress, void* context) {
  return vexioSendRequest(handle, verb, url, priority, compress, context);
}

// transferId is the value returned by download, upload, sendRequest or sendRequestWithFlags.
int VexioImpl::cancel(void* handle, unsigned long transferId) {
  return vexioCancel(handle, transferId);
}

int VexioImpl::registerContentLengthCallback(void* handle, vexio_content_length_callback fn) {
  return vexioRegisterContentLengthCallback(handle, fn);
}

// The same as sendRequest plus a flags word handed to the library unchanged.
unsigned long VexioImpl::sendRequestWithFlags(void* handle, vexio_http_verb verb, const char* url,
                                              vexio_priority priority, int compress,
                                              unsigned int flags, void* context) {
  return vexioSendRequestWithFlags(handle, verb, url, priority, compress, flags, context);
}

}  // namespace movra
