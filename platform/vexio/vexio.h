/*
 * vexio: the HTTP transfer library under the transfer kit.
 *
 * A flat C interface. A handle (from vexioCreate) owns callback registrations
 * and a queue of transfers; every handle of a process shares one libcurl
 * driver and its connection, DNS and TLS-session caches, so creating a handle
 * per request is cheap and still reuses connections.
 *
 * Callbacks are plain functions: the handle comes first, the context given to
 * the start call comes last. They run on the library's own threads, never on
 * the thread that started the transfer. Each started transfer ends with
 * exactly one of error, completion or cancellation.
 *
 * Entry buffers (add header, add parameters, add chunk header) are arrays of
 * VEXIO_ENTRY_SLOT_SIZE-byte slots: a NUL-terminated name in the first
 * VEXIO_ENTRY_NAME_SIZE bytes, a NUL-terminated value after it. The library
 * offers 64 slots for headers (and for each chunk-header kind) and 128 for
 * parameters.
 *
 * Threads: body bytes (read callback kind 0, write callback) move on the one
 * transfer thread of the process and must not block; every other callback
 * runs on a pool of callback threads that grows when callbacks block, one
 * callback at a time per transfer. Any callback may start or cancel
 * transfers. vexioDestroy may be called from a callback of another handle
 * (not from a read or write callback: it then fails with -1); called from a
 * callback of its own handle it returns at once for that transfer and
 * suppresses its later callbacks.
 *
 * Error codes below 100 (see platform/vexio/VexioCodes.h): 5 cancelled,
 * 9 name not resolved, 10 proxy, 11 bad URL, 16 TLS, 18 local file, 27 out of
 * memory, 28 redirects, 29 timed out, 31 invalid arguments, 32 connection
 * failed/reset/closed, 33 no upload session, 34 upload part failed, 35 source
 * changed size, 36 destination not replaced, 37 disk full.
 */
#ifndef VEXIO_VEXIO_H
#define VEXIO_VEXIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VEXIO_ENTRY_SLOT_SIZE 9216
#define VEXIO_ENTRY_NAME_SIZE 1024
#define VEXIO_ENTRY_VALUE_SIZE 8192

typedef enum vexio_http_verb {
    vexio_put = 0,
    vexio_post = 1,
    vexio_get = 2,
    vexio_delete = 3,
    vexio_head = 4,
    vexio_options = 5
} vexio_http_verb;

typedef enum vexio_priority {
    vexio_priority_0 = 0,
    vexio_priority_1 = 1,
    vexio_priority_2 = 2, /* default */
    vexio_priority_3 = 3,
    vexio_priority_4 = 4
} vexio_priority;

typedef enum vexio_transfer_type {
    vexio_transfer_default = 0,
    vexio_transfer_chunked = 2
} vexio_transfer_type;

/* Chunk kinds of the chunked upload (add chunk header, chunk error retry). */
#define VEXIO_CHUNK_SESSION 0
#define VEXIO_CHUNK_PART 1
#define VEXIO_CHUNK_COMMIT 2

/* Server type that selects the chunked-upload protocol for transfer type 2. */
#define VEXIO_SERVER_TYPE_CHUNKED 4

/* Creation record: 18 words. 64-bit values are split into two 32-bit words,
 * low word first. The first 16 words are the kit's policy record. */
typedef struct vexio_create_record {
    uint32_t policy;
    uint32_t activeTransferLimit;
    uint32_t workerPoolLowerLimit;
    uint32_t workerPoolUpperLimit;
    uint32_t suggestedMinChunkSizeLow;
    uint32_t suggestedMinChunkSizeHigh;
    uint32_t cacheSizeLimitLow;
    uint32_t cacheSizeLimitHigh;
    uint32_t progressPeriod; /* milliseconds */
    uint32_t tryChunkingUploads;
    uint32_t tryChunkingDownloads;
    uint32_t useAdaptiveStrategy;
    uint32_t tryToCache;
    uint32_t initialWorkerCount;
    uint32_t tryPersistentConnections;
    uint32_t timeout; /* seconds */
    const char* folder;
    uint32_t reserved;
} vexio_create_record;

#define VEXIO_POLICY_RECORD_WORDS 16

typedef struct vexio_header_pair {
    const char* name;
    const char* value;
} vexio_header_pair;

/* Logging: level 0 (most severe) .. 5 (most verbose). Global, not per handle. */
typedef void (*vexio_logging_callback)(int level, const char* message, void* context);

typedef void (*vexio_error_callback)(void* handle, int code, const char* textA,
                                     const char* textB, void* context);
typedef void (*vexio_completion_callback)(void* handle, int httpStatus, void* context);
typedef void (*vexio_cancellation_callback)(void* handle, void* context);
/* kind 0: response body bytes, delivered in order at the given offset. */
typedef void (*vexio_read_callback)(void* handle, int kind, uint64_t offset, const char* data,
                                    uint64_t length, void* context);
/* Request body of vexioSendRequest. kind 0: report the body size in *outLength
 * (and rewind); kind 1: copy up to capacity next bytes into buffer and report the
 * count (0 at the end). */
typedef void (*vexio_write_callback)(void* handle, int kind, char* buffer, uint64_t capacity,
                                     uint64_t* outLength, void* context);
typedef void (*vexio_progress_callback)(void* handle, uint64_t done, uint64_t total,
                                        void* context);
typedef void (*vexio_monitor_callback)(void* handle, int event, uint64_t value, void* context);
typedef void (*vexio_response_header_callback)(void* handle, const vexio_header_pair* pairs,
                                               unsigned int count, void* context);
typedef void (*vexio_entries_callback)(void* handle, char* buffer, unsigned int slotCount,
                                       unsigned int* outCount, void* context);
typedef void (*vexio_chunk_header_callback)(void* handle, int kind, uint32_t word1,
                                            uint32_t word2, char* buffer,
                                            unsigned int slotCount, unsigned int* outCount,
                                            void* context);
typedef void (*vexio_int_out_callback)(void* handle, int* out, void* context);
typedef void (*vexio_ssl_policy_callback)(void* handle, uint32_t word, int* outPolicy,
                                          void* context);
/* Returns non-zero to retry the failed chunk. */
typedef int (*vexio_chunk_error_retry_callback)(void* handle, int kind, uint32_t chunkId,
                                                int code, uint32_t word, void* context);
typedef void (*vexio_content_length_callback)(void* handle, uint64_t* outLength,
                                              void* context);

/* Creation and destruction. vexioDestroy cancels the handle's transfers and
 * returns only when none of its callbacks can still run; it sets *handle to 0. */
void* vexioCreate(const vexio_create_record* record);
int vexioDestroy(void** handle);
int vexioClearCache(void* handle);

/* Registration: 0 on success. A null function unregisters. */
int vexioRegisterLoggingCallback(vexio_logging_callback fn, void* context);
int vexioRegisterErrorCallback(void* handle, vexio_error_callback fn);
int vexioRegisterCompletionCallback(void* handle, vexio_completion_callback fn);
int vexioRegisterCancellationCallback(void* handle, vexio_cancellation_callback fn);
int vexioRegisterReadCallback(void* handle, vexio_read_callback fn);
int vexioRegisterWriteCallback(void* handle, vexio_write_callback fn);
int vexioRegisterProgressCallback(void* handle, vexio_progress_callback fn);
int vexioRegisterMonitorCallback(void* handle, vexio_monitor_callback fn);
int vexioRegisterResponseHeaderCallback(void* handle, vexio_response_header_callback fn);
int vexioRegisterAddHeaderCallback(void* handle, vexio_entries_callback fn);
int vexioRegisterAddParametersCallback(void* handle, vexio_entries_callback fn);
int vexioRegisterAddChunkHeaderCallback(void* handle, vexio_chunk_header_callback fn);
int vexioRegisterSetTimeoutCallback(void* handle, vexio_int_out_callback fn);
int vexioRegisterSetServerTypeCallback(void* handle, vexio_int_out_callback fn);
int vexioRegisterSSLCertificatePolicyCallback(void* handle, vexio_ssl_policy_callback fn);
int vexioRegisterChunkErrorRetryCallback(void* handle, vexio_chunk_error_retry_callback fn);
int vexioRegisterContentLengthCallback(void* handle, vexio_content_length_callback fn);

/* Transfers: the transfer id, 0 when the transfer did not start. The final
 * callback may run before the start call returns. */
unsigned long vexioSendRequest(void* handle, vexio_http_verb verb, const char* url,
                               vexio_priority priority, int compress, void* context);
unsigned long vexioDownload(void* handle, const char* url, const char* path,
                            vexio_transfer_type type, vexio_priority priority, void* context);
unsigned long vexioUpload(void* handle, vexio_http_verb verb, const char* url, const char* path,
                          vexio_transfer_type type, vexio_priority priority, void* context);
/* Any thread, any time: the transfer ends with the cancellation callback
 * (unless it already ended). 0 when the id was known. */
int vexioCancel(void* handle, unsigned long transferId);

/* Preferences: 0 on success. Proxy type 0 none, 1 manual, 2 environment. */
int vexioSetTargetDataRates(void* handle, uint64_t upBytesPerSecond, uint64_t downBytesPerSecond);
int vexioSetPrefProxyType(void* handle, int type);
int vexioSetPrefProxyAutoconfigurePacURL(void* handle, const char* url);
int vexioSetPrefProxyManualConfig(void* handle, const char* host, int port);
int vexioSetPrefSecureProxy(void* handle, const char* host, int port);
int vexioSetPrefSecureProxyManualConfig(void* handle, const char* host, int port,
                                        const char* user, const char* password);

#ifdef __cplusplus
}
#endif

#endif /* VEXIO_VEXIO_H */
