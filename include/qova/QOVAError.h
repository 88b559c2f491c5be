#pragma once
// The library's error model: a network response together with one
// classification. Every exported operation returns a QOVAError by value and
// lets no exception out; 0 (QOVA_OK) is success.
//
// Thread safety: a plain value with no lock, like QOVANetworkResponse.

#include "qova/QOVAExport.h"
#include "qova/QOVANetworkResponse.h"

namespace TavroQOVA {

/// What went wrong, one value per cause. The numbers are part of the exported
/// interface and never change; numbers not listed are never produced. Each
/// line says what causes the value and what a caller should do about it.
/// "Transfer code" means the transfer layer's own failure code (below 100),
/// reported in the status when no HTTP status exists.
enum QOVAErrorType {
  QOVA_OK = 0,  ///< Success (HTTP 200, 201, 202). Nothing to do.
  /// More data follows a paged (journal) read: treat as success and read the
  /// next page.
  QOVA_MORE_DATA = 1,
  /// The identity service's token answer lacked the access (or refresh)
  /// token. Sign in again; retrying the same answer will not help.
  QOVA_ERR_NO_TOKEN = 2,
  /// Received data could not be processed (the mount points of a journal page),
  /// or the change callback refused a journal page. The page is read again
  /// later; fix the callback if it keeps refusing.
  QOVA_ERR_PROCESSING = 4,
  /// HTTP 401 or 511, or a failed session check. Refresh the session or sign
  /// in again, then retry.
  QOVA_ERR_UNAUTHORIZED = 5,
  QOVA_ERR_NOT_FOUND = 6,  ///< HTTP 404: the item does not exist. Re-list the folder.
  /// HTTP 403 without a finer reason. The account may not do this; do not
  /// retry unchanged.
  QOVA_ERR_FORBIDDEN = 7,
  /// HTTP 507, or 403 with "subStatus" 1: the account's storage is full. Free
  /// space or ask the user to, then retry.
  QOVA_ERR_QUOTA = 8,
  /// HTTP 412: the item changed since its ETag was read (CreateQOVAConnection
  /// accepts it as a passed folder check). Re-read the item and decide again.
  QOVA_ERR_PRECONDITION = 9,
  /// Transfer codes 18, 36, 37: a local file could not be read or written, the
  /// download's destination could not be replaced, or the disk is full. Fix
  /// the local file or free space, then retry.
  QOVA_ERR_TRANSFER_A = 10,
  /// The handle is not registered (or removed), the user has no stored
  /// connection information, or a local file's digest could not be computed.
  /// Create the connection again or check the file.
  QOVA_ERR_INVALID_HANDLE = 11,
  /// HTTP 400, or an argument or stored value is invalid. Fix the call; a
  /// retry with the same arguments fails the same way.
  QOVA_ERR_INVALID_PARAM = 12,
  /// An unexpected exception or failed allocation inside the library. Retry
  /// once; report it if it persists (the log holds the cause).
  QOVA_ERR_EXCEPTION = 14,
  /// No identity service base URL is configured for a new sign-in session.
  /// Configure the service URL first.
  QOVA_ERR_NO_SERVICE_URL = 15,
  /// A status or code this table does not list, or no network object could be
  /// created. Inspect the response's status and body.
  QOVA_ERR_UNKNOWN = 17,
  QOVA_ERR_SERVER = 18,  ///< HTTP 500: the service failed. Retry later.
  /// HTTP 501, an unsupported command or mode, or a link the service does not
  /// offer. Do not retry; the service or this call does not support it.
  QOVA_ERR_NOT_SUPPORTED = 20,
  /// HTTP 429 or 503: the service is busy or down. Retry later, after the
  /// response's Retry-After when it has one.
  QOVA_ERR_UNAVAILABLE = 21,
  /// HTTP 204 where content was expected. Treat as an empty answer.
  QOVA_ERR_NO_CONTENT = 22,
  /// A response body could not be parsed. Retry once; a repeat means the
  /// service answers something this library does not understand.
  QOVA_ERR_PARSE = 23,
  /// HTTP 408 or 522, or transfer code 29 (no progress within the time-out).
  /// Retry, perhaps with a longer time-out.
  QOVA_ERR_TIMEOUT = 24,
  /// HTTP 407: the proxy wants credentials. Configure the proxy's user and
  /// password.
  QOVA_ERR_PROXY_AUTH = 26,
  /// A batch succeeded only in part (HTTP 207). Read the per-object results
  /// and repeat the failed ones.
  QOVA_ERR_MULTI_STATUS = 27,
  /// QOVAInitialize has not succeeded. Call it (again) before anything else.
  QOVA_ERR_NOT_INITIALIZED = 28,
  /// The state directory or its store file is unusable. Pass a writable
  /// folder to QOVAInitialize.
  QOVA_ERR_STATE_DIR = 29,
  /// HTTP 409: the request conflicts with the item's current state (it exists,
  /// or its parent is missing). Re-read and decide again.
  QOVA_ERR_CONFLICT = 30,
  /// A batch has more objects than the service accepts. Split it.
  QOVA_ERR_BATCH_TOO_LARGE = 31,
  /// The transfer was cancelled (transfer code 5). Expected after a cancel;
  /// otherwise retry.
  QOVA_ERR_CANCELLED = 32,
  /// The service's API version is not accepted. Update the library.
  QOVA_ERR_API_VERSION = 33,
  /// Transfer code 33: the service answered a chunked upload's session request
  /// without a session. Retry the upload.
  QOVA_ERR_TRANSFER_B = 34,
  /// Transfer code 34: a part of a chunked upload failed after its retries.
  /// Retry the upload when the connection is back.
  QOVA_ERR_TRANSFER_C = 35,
  /// Transfer code 35: the source file changed size during the upload. Upload
  /// it again once it is no longer being written.
  QOVA_ERR_TRANSFER_D = 36,
  /// Transfer code 16: TLS failed, certificate verification included. Check
  /// the clock, the proxy and the trust anchors; do not retry blindly.
  QOVA_ERR_TRANSFER_E = 37,
  /// Transfer codes 9, 10, 11, 27, 28, 31: name resolution, proxy, malformed
  /// URL, out of memory, too many redirects or invalid request arguments. Check
  /// the network and the configured URLs.
  QOVA_ERR_TRANSFER_F = 38,
  /// The file is larger than the service's upload limit. Do not retry.
  QOVA_ERR_FILE_TOO_LARGE = 39,
  /// The server path matches the connection's exclusion filter. Nothing was
  /// sent; skip the item.
  QOVA_ERR_EXCLUDED = 40,
  /// HTTP 403 "RequestTimeTooSkewed": the local clock is wrong. Correct the
  /// clock, then retry.
  QOVA_ERR_CLOCK_SKEW = 41,
};

class QOVA_EXPORT QOVAError : public QOVANetworkResponse {
 public:
  QOVAError();                    // empty response, QOVA_OK
  QOVAError(QOVAErrorType type);  // empty response, that type
  QOVAError(const QOVAError& other);
  QOVAError(QOVAError&& other) noexcept;
  // Classifies `response` as its assignment does.
  QOVAError(const QOVANetworkResponse& response);
  ~QOVAError() override;

  QOVAError& operator=(const QOVAError& other);
  QOVAError& operator=(QOVAError&& other) noexcept;
  // Copies the response and classifies it: a cancelled response is
  // QOVA_ERR_CANCELLED; one with error text is classified by status and body;
  // any other is QOVA_OK whatever its status, because the network layer marks
  // a failure by filling in the error text.
  QOVAError& operator=(const QOVANetworkResponse& response);
  // Replaces the type only; the response part is kept.
  QOVAError& operator=(QOVAErrorType type);

  QOVAErrorType GetQOVAError() const { return Type; }
  operator QOVAErrorType() const { return Type; }

 private:
  QOVAErrorType Type;
};

}  // namespace TavroQOVA
