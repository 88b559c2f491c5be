// The C interface of vexio over its handle and transfer classes.
#include "vexio/vexio.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>

#include "vexio/VexioCallerRun.h"
#include "vexio/VexioChunkedUpload.h"
#include "vexio/VexioDownload.h"
#include "vexio/VexioDriver.h"
#include "vexio/VexioHandle.h"
#include "vexio/VexioLog.h"
#include "vexio/VexioRequest.h"
#include "vexio/VexioTransferOptions.h"
#include "vexio/VexioTrust.h"
#include "vexio/VexioUploadRecord.h"
#include "vexio/VexioUpload.h"

using vexio::VexioHandle;

namespace {

// Looks the handle up by its key and stores fn into the chosen atomic callback member, returning
// -1 for an unknown key. A null fn is stored like any other, which is how a registration is
// cleared.
template <typename Fn>
int Register(void* key, std::atomic<Fn> vexio::VexioCallbacks::*slot, Fn fn) {
  std::shared_ptr<VexioHandle> handle = VexioHandle::Find(key);
  if (!handle) return -1;
  ((handle->callbacks).*slot).store(fn);
  return 0;
}

// Maps a null C string to an empty string, so the classes below never receive null.
std::string Text(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

extern "C" {

// A null record creates the handle from a value-initialized record: every word zero and folder
// null.
void* vexioCreate(const vexio_create_record* record) {
  vexio_create_record defaults{};
  std::shared_ptr<VexioHandle> handle = VexioHandle::Create(record ? *record : defaults);
  return handle->Key();
}

// A null pointer or a null key is refused before anything else is touched.
int vexioDestroy(void** key) {
  if (!key || !*key) return -1;
  // From the driver thread (a body callback) the wait below could never end.
  if (vexio::VexioDriver::OnDriverThread()) return -1;
  // Unregistering first makes later Find calls on this key fail, so calls that arrive with it
  // while Close runs get -1 or 0.
  std::shared_ptr<VexioHandle> handle = VexioHandle::Unregister(*key);
  if (!handle) return -1;
  // *key is cleared only after Close returns; every failure path above leaves it as it was.
  handle->Close();
  *key = nullptr;
  return 0;
}

int vexioClearCache(void* key) {
  // The library keeps no response cache; connections and TLS sessions are
  // shared by all handles, so one handle does not drop them for the others.
  return VexioHandle::Find(key) ? 0 : -1;
}

int vexioSetTrustAnchorFile(const char* path) {
  vexio::VexioTrust::SetInstalledFile(Text(path));
  return 0;
}

int vexioHandleAnchorsCurrent(void* key) {
  std::shared_ptr<VexioHandle> handle = VexioHandle::Find(key);
  if (!handle) return -1;
  // The result is 1 or 0 depending only on whether the handle's anchors equal those a new handle
  // would get now.
  return handle->trust == vexio::VexioTrust::ForNewHandle() ? 1 : 0;
}

// A null options pointer installs a default-constructed option set. No range is checked here, and
// stateFolder is copied into a string, so the caller's buffer need not outlive the call.
int vexioSetTransferOptions(const vexio_transfer_options* options) {
  vexio::VexioTransferOptions set;
  if (options) {
    set.parallelParts = options->uploadParallelParts;
    set.parallelRanges = options->downloadParallelRanges;
    set.partSize = options->partSize;
    set.stateFolder = Text(options->stateFolder);
  }
  vexio::VexioTransferOptions::Set(set);
  return 0;
}

int vexioPendingUpload(const char* localPath, uint64_t* confirmed, uint64_t* size) {
  char resolved[PATH_MAX];
  // The lookup uses the canonical path from realpath, so a relative path or a symlink is matched
  // by its resolved form; a file that cannot be resolved gives -1.
  if (!localPath || !::realpath(localPath, resolved)) return -1;
  vexio::VexioUploadRecord record;
  // An empty state folder makes FindForLocal return false, so -1 also covers the case where no
  // folder is set.
  if (!vexio::VexioUploadRecord::FindForLocal(vexio::VexioTransferOptions::Get().stateFolder,
                                              resolved, record))
    return -1;
  // confirmed is capped at the recorded size, so 9 MiB confirmed of an 8 MiB file reports 8 MiB.
  // Either output pointer may be null.
  if (confirmed) *confirmed = std::min(record.confirmed, record.file.size);
  if (size) *size = record.file.size;
  return 0;
}

int vexioRegisterLoggingCallback(vexio_logging_callback fn, void* context) {
  vexio::VexioLog::Set(fn, context);
  return 0;
}

// Defines one exported registration function per callback member, each forwarding to Register with
// that member's pointer-to-member.
#define VEXIO_REGISTER(Name, member, Type)                             \
  int Name(void* handle, Type fn) {                                    \
    return Register<Type>(handle, &vexio::VexioCallbacks::member, fn); \
  }

VEXIO_REGISTER(vexioRegisterErrorCallback, error, vexio_error_callback)
VEXIO_REGISTER(vexioRegisterCompletionCallback, completion, vexio_completion_callback)
VEXIO_REGISTER(vexioRegisterCancellationCallback, cancellation, vexio_cancellation_callback)
VEXIO_REGISTER(vexioRegisterReadCallback, read, vexio_read_callback)
VEXIO_REGISTER(vexioRegisterWriteCallback, write, vexio_write_callback)
VEXIO_REGISTER(vexioRegisterProgressCallback, progress, vexio_progress_callback)
VEXIO_REGISTER(vexioRegisterMonitorCallback, monitor, vexio_monitor_callback)
VEXIO_REGISTER(vexioRegisterResponseHeaderCallback, responseHeaders, vexio_response_header_callback)
VEXIO_REGISTER(vexioRegisterAddHeaderCallback, addHeaders, vexio_entries_callback)
VEXIO_REGISTER(vexioRegisterAddParametersCallback, addParameters, vexio_entries_callback)
VEXIO_REGISTER(vexioRegisterAddChunkHeaderCallback, addChunkHeaders, vexio_chunk_header_callback)
VEXIO_REGISTER(vexioRegisterSetTimeoutCallback, setTimeout, vexio_int_out_callback)
VEXIO_REGISTER(vexioRegisterSetServerTypeCallback, setServerType, vexio_int_out_callback)
VEXIO_REGISTER(vexioRegisterSSLCertificatePolicyCallback, sslPolicy, vexio_ssl_policy_callback)
VEXIO_REGISTER(vexioRegisterChunkErrorRetryCallback, chunkErrorRetry,
               vexio_chunk_error_retry_callback)
VEXIO_REGISTER(vexioRegisterContentLengthCallback, contentLength, vexio_content_length_callback)

#undef VEXIO_REGISTER

unsigned long vexioSendRequest(void* key, vexio_http_verb verb, const char* url,
                               vexio_priority priority, int compress, void* context) {
  // The plain send is the flagged send with no flags.
  return vexioSendRequestWithFlags(key, verb, url, priority, compress, 0, context);
}

unsigned long vexioSendRequestWithFlags(void* key, vexio_http_verb verb, const char* url,
                                        vexio_priority priority, int compress, unsigned int flags,
                                        void* context) {
  std::shared_ptr<VexioHandle> handle = VexioHandle::Find(key);
  // An unknown key gives 0, the id that means no transfer.
  if (!handle) return 0;
  auto request =
      std::make_shared<vexio::VexioRequest>(handle, static_cast<int>(priority), context,
                                            static_cast<int>(verb), Text(url), compress != 0);
  // Flags are set before Admit, which may start the transfer at once.
  request->SetSendFlags(flags);
  return handle->Admit(request);
}

unsigned long vexioDownload(void* key, const char* url, const char* path, vexio_transfer_type type,
                            vexio_priority priority, void* context) {
  std::shared_ptr<VexioHandle> handle = VexioHandle::Find(key);
  if (!handle) return 0;
  return handle->Admit(std::make_shared<vexio::VexioDownload>(
      handle, static_cast<int>(priority), context, Text(url), Text(path), static_cast<int>(type)));
}

unsigned long vexioUpload(void* key, vexio_http_verb verb, const char* url, const char* path,
                          vexio_transfer_type type, vexio_priority priority, void* context) {
  std::shared_ptr<VexioHandle> handle = VexioHandle::Find(key);
  if (!handle) return 0;
  std::shared_ptr<vexio::VexioTransfer> transfer;
  // Only vexio_transfer_chunked selects the chunked upload. Every other value, out-of-range ones
  // included, goes to the plain upload, which also receives the type.
  if (type == vexio_transfer_chunked)
    transfer = std::make_shared<vexio::VexioChunkedUpload>(
        handle, static_cast<int>(priority), context, static_cast<int>(verb), Text(url), Text(path),
        static_cast<int>(type));
  else
    transfer = std::make_shared<vexio::VexioUpload>(handle, static_cast<int>(priority), context,
                                                    static_cast<int>(verb), Text(url), Text(path),
                                                    static_cast<int>(type));
  return handle->Admit(transfer);
}

void vexioRunLeftRequest(void) { vexio::VexioCallerRun::RunLeft(); }

int vexioCancel(void* key, unsigned long transferId) {
  std::shared_ptr<VexioHandle> handle = VexioHandle::Find(key);
  // -1 for an unknown handle; otherwise the result of Cancel is passed through.
  return handle ? handle->Cancel(transferId) : -1;
}

int vexioSetTargetDataRates(void* key, uint64_t up, uint64_t down) {
  std::shared_ptr<VexioHandle> handle = VexioHandle::Find(key);
  if (!handle) return -1;
  handle->SetRates(up, down);
  return 0;
}

int vexioSetPrefProxyType(void* key, int type) {
  std::shared_ptr<VexioHandle> handle = VexioHandle::Find(key);
  // Only 0, 1 and 2 are accepted; any other type leaves the setting unchanged and returns -1.
  if (!handle || type < 0 || type > 2) return -1;
  handle->SetProxyType(type);
  return 0;
}

int vexioSetPrefProxyAutoconfigurePacURL(void* key, const char* url) {
  std::shared_ptr<VexioHandle> handle = VexioHandle::Find(key);
  if (!handle) return -1;
  // libcurl evaluates no PAC scripts: the URL is kept, type 2 (environment)
  // or 1 (manual) decide the proxy.
  handle->SetPacUrl(url);
  return 0;
}

int vexioSetPrefProxyManualConfig(void* key, const char* host, int port) {
  std::shared_ptr<VexioHandle> handle = VexioHandle::Find(key);
  if (!handle) return -1;
  handle->SetProxy(host, port);
  return 0;
}

int vexioSetPrefSecureProxy(void* key, const char* host, int port) {
  std::shared_ptr<VexioHandle> handle = VexioHandle::Find(key);
  if (!handle) return -1;
  // Null user and password, unlike the empty strings that the manual variant below passes.
  handle->SetSecureProxy(host, port, nullptr, nullptr);
  return 0;
}

int vexioSetPrefSecureProxyManualConfig(void* key, const char* host, int port, const char* user,
                                        const char* password) {
  std::shared_ptr<VexioHandle> handle = VexioHandle::Find(key);
  if (!handle) return -1;
  // Null credentials become empty strings here, so this call always passes non-null user and
  // password, which sets it apart from vexioSetPrefSecureProxy.
  handle->SetSecureProxy(host, port, user ? user : "", password ? password : "");
  return 0;
}

}  // extern "C"
