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
 * the thread that started the transfer (vexioSendRequestWithFlags can relax
 * both, see there). Each started transfer ends with exactly one of error,
 * completion or cancellation.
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
 * Error codes below 100 are the VEXIO_E_* transfer codes below; 100 and
 * above are HTTP statuses.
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

/* Transfer codes: the error callback's code when no HTTP status exists.
 * They stay below 100 so that callers can tell them from HTTP statuses. */
#define VEXIO_E_CANCELLED 5           /* cancelled (only when libcurl aborted by itself) */
#define VEXIO_E_RESOLVE 9             /* host name could not be resolved */
#define VEXIO_E_PROXY 10              /* proxy failure */
#define VEXIO_E_BAD_URL 11            /* malformed or unsupported URL */
#define VEXIO_E_TLS 16                /* TLS failure, certificate verification included */
#define VEXIO_E_LOCAL_FILE 18         /* local file could not be read or written */
#define VEXIO_E_NO_MEMORY 27          /* out of memory */
#define VEXIO_E_TOO_MANY_REDIRECTS 28 /* too many redirects */
#define VEXIO_E_TIMED_OUT 29          /* connect, or no byte moved for the time-out */
#define VEXIO_E_BAD_ARGUMENTS 31      /* invalid verb, priority, transfer type or path */
#define VEXIO_E_CONNECTION 32         /* connection failed, reset or closed early (transient) */
#define VEXIO_E_NO_SESSION 33         /* chunked upload: session answered without a session */
#define VEXIO_E_PART_FAILED 34        /* chunked upload: a part failed after its retries */
#define VEXIO_E_SOURCE_CHANGED 35     /* the source file changed size during an upload */
#define VEXIO_E_DESTINATION 36        /* download: destination not created or replaced */
#define VEXIO_E_DISK_FULL 37          /* no space left on the local disk */

/* Read callback kind: response body bytes. */
#define VEXIO_READ_BODY 0
/* Write callback kinds: report the body size, then copy the next bytes. */
#define VEXIO_WRITE_SIZE 0
#define VEXIO_WRITE_DATA 1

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

/* Word positions of the policy record, for code that keeps it as an array. */
enum vexio_policy_word {
  VEXIO_WORD_POLICY = 0,
  VEXIO_WORD_ACTIVE_TRANSFER_LIMIT = 1,
  VEXIO_WORD_WORKER_POOL_LOWER = 2,
  VEXIO_WORD_WORKER_POOL_UPPER = 3,
  VEXIO_WORD_CHUNK_SIZE_LOW = 4,
  VEXIO_WORD_CHUNK_SIZE_HIGH = 5,
  VEXIO_WORD_CACHE_LIMIT_LOW = 6,
  VEXIO_WORD_CACHE_LIMIT_HIGH = 7,
  VEXIO_WORD_PROGRESS_PERIOD = 8,
  VEXIO_WORD_CHUNK_UPLOADS = 9,
  VEXIO_WORD_CHUNK_DOWNLOADS = 10,
  VEXIO_WORD_ADAPTIVE_STRATEGY = 11,
  VEXIO_WORD_TRY_TO_CACHE = 12,
  VEXIO_WORD_INITIAL_WORKERS = 13,
  VEXIO_WORD_PERSISTENT_CONNECTIONS = 14,
  VEXIO_WORD_TIMEOUT = 15
};

typedef struct vexio_header_pair {
  const char* name;
  const char* value;
} vexio_header_pair;

/* Logging: level 0 (most severe) .. 5 (most verbose). Global, not per handle. */
typedef void (*vexio_logging_callback)(int level, const char* message, void* context);

typedef void (*vexio_error_callback)(void* handle, int code, const char* textA, const char* textB,
                                     void* context);
typedef void (*vexio_completion_callback)(void* handle, int httpStatus, void* context);
typedef void (*vexio_cancellation_callback)(void* handle, void* context);
/* VEXIO_READ_BODY: response body bytes, delivered in order at the given offset. */
typedef void (*vexio_read_callback)(void* handle, int kind, uint64_t offset, const char* data,
                                    uint64_t length, void* context);
/* Request body of vexioSendRequest. VEXIO_WRITE_SIZE: report the body size in
 * *outLength (and rewind); VEXIO_WRITE_DATA: copy up to capacity next bytes into
 * buffer and report the count (0 at the end). */
typedef void (*vexio_write_callback)(void* handle, int kind, char* buffer, uint64_t capacity,
                                     uint64_t* outLength, void* context);
typedef void (*vexio_progress_callback)(void* handle, uint64_t done, uint64_t total, void* context);
typedef void (*vexio_monitor_callback)(void* handle, int event, uint64_t value, void* context);
typedef void (*vexio_response_header_callback)(void* handle, const vexio_header_pair* pairs,
                                               unsigned int count, void* context);
typedef void (*vexio_entries_callback)(void* handle, char* buffer, unsigned int slotCount,
                                       unsigned int* outCount, void* context);
typedef void (*vexio_chunk_header_callback)(void* handle, int kind, uint32_t word1, uint32_t word2,
                                            char* buffer, unsigned int slotCount,
                                            unsigned int* outCount, void* context);
typedef void (*vexio_int_out_callback)(void* handle, int* out, void* context);
typedef void (*vexio_ssl_policy_callback)(void* handle, uint32_t word, int* outPolicy,
                                          void* context);
/* Returns non-zero to retry the failed chunk. */
typedef int (*vexio_chunk_error_retry_callback)(void* handle, int kind, uint32_t chunkId, int code,
                                                uint32_t word, void* context);
typedef void (*vexio_content_length_callback)(void* handle, uint64_t* outLength, void* context);

/* Creation and destruction. vexioDestroy cancels the handle's transfers and
 * returns only when none of its callbacks can still run; it sets *handle to 0. */
void* vexioCreate(const vexio_create_record* record);
int vexioDestroy(void** handle);
int vexioClearCache(void* handle);

/* Process-wide: an extra trust anchor (a PEM file) for the handles created
 * from now on, besides the file named by the environment variable QOVA_CA_FILE
 * (read for every new handle) and the system store. NULL or "" installs none.
 * Always 0. The layer above installs its configured file here once, so that
 * creating a handle reads no settings. */
int vexioSetTrustAnchorFile(const char* path);

/* 1 when the handle holds the trust anchors that a handle created now would
 * get (see vexioSetTrustAnchorFile), 0 when they changed since its creation,
 * -1 for an unknown handle. Lets a caller keep an idle handle for later work
 * without keeping stale anchors. */
int vexioHandleAnchorsCurrent(void* handle);

/* Process-wide options of chunked uploads, for transfers started from now on.
 * uploadParallelParts: parts of one upload in flight at once (0 and 1: one
 * after another; at most 16). downloadParallelRanges: ranges of one download
 * in flight at once (0 and 1: one request; see VexioDownload.h).
 * partSize: the part size of chunked uploads (0: the creation record's) and
 * the piece size of parallel downloads (0: 8 MiB).
 * stateFolder: the folder that keeps the records of pending uploads, so that
 * an interrupted upload of an unchanged file continues its session (NULL or
 * "": none kept). Without a call: 4 parts, no records. Always 0. */
typedef struct vexio_transfer_options {
  uint32_t uploadParallelParts;
  uint32_t downloadParallelRanges;
  uint64_t partSize;
  const char* stateFolder;
} vexio_transfer_options;
int vexioSetTransferOptions(const vexio_transfer_options* options);

/* A pending upload of this local file recorded in the state folder, the file
 * unchanged since: *confirmed gets the bytes the server had confirmed when it
 * was last recorded and *size the file's size. 0 when there is one, -1 when
 * not (or no state folder is set). */
int vexioPendingUpload(const char* localPath, uint64_t* confirmed, uint64_t* size);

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
/* vexioSendRequest for a caller that knows how its callbacks behave, to save
 * thread hand-offs on the way of a small request:
 * VEXIO_SEND_PREPARE_IN_CALL: when the handle can run the transfer at once,
 *   the preparation callbacks (set time-out, add header, add parameters, the
 *   write callback's size report) run on the calling thread, inside this
 *   call; the final callback still never does.
 * VEXIO_SEND_QUICK_COMPLETION: the caller's response-header, progress and
 *   completion callbacks for this transfer return at once and never block,
 *   so a successful end may be delivered on the transfer thread itself.
 *   Errors and cancellations still arrive on the callback pool, and so does
 *   everything while a logging callback is registered.
 * VEXIO_SEND_RUN_BY_CALLER (with both of the above): the calling thread runs
 *   the request itself, over connections of its own, instead of the transfer
 *   thread: when the handle could start it at once, the request is left for
 *   the caller, which must call vexioRunLeftRequest right after this call
 *   returns. vexioCancel stops it from any thread as usual. */
#define VEXIO_SEND_PREPARE_IN_CALL 1u
#define VEXIO_SEND_QUICK_COMPLETION 2u
#define VEXIO_SEND_RUN_BY_CALLER 4u
unsigned long vexioSendRequestWithFlags(void* handle, vexio_http_verb verb, const char* url,
                                        vexio_priority priority, int compress, unsigned int flags,
                                        void* context);
/* Runs, on the calling thread and until it ends, the request that this
 * thread's last vexioSendRequestWithFlags call left for it (see
 * VEXIO_SEND_RUN_BY_CALLER); returns at once when there is none. A successful
 * end is delivered before it returns; errors and cancellations arrive on the
 * callback pool as ever. */
void vexioRunLeftRequest(void);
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
int vexioSetPrefSecureProxyManualConfig(void* handle, const char* host, int port, const char* user,
                                        const char* password);

#ifdef __cplusplus
}
#endif

#endif /* VEXIO_VEXIO_H */
