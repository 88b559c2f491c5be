#pragma once
// The transfer codes that vexio reports through the error callback when no
// HTTP status exists, and the one place that turns libcurl results into them.
//
// | Code | Meaning                                                         |
// |------|-----------------------------------------------------------------|
// |  5   | cancelled (only seen as an error when libcurl aborted by itself)|
// |  9   | host name could not be resolved                                 |
// | 10   | proxy failure                                                   |
// | 11   | malformed or unsupported URL                                    |
// | 16   | TLS failure, certificate verification included                  |
// | 18   | local file could not be read or written                         |
// | 27   | out of memory                                                   |
// | 28   | too many redirects                                              |
// | 29   | timed out (connect, or no byte moved for the time-out)          |
// | 31   | invalid request arguments (verb, priority, transfer type, path) |
// | 32   | connection failed, reset or closed early (transient)            |
// | 33   | chunked upload: session request answered without a session     |
// | 34   | chunked upload: a part failed after its retries                 |
// | 35   | the source file changed size during an upload                   |
// | 36   | download: the destination could not be created or replaced      |
// | 37   | no space left on the local disk                                 |
//
// Codes stay below 100 so that callers can tell them from HTTP statuses.
// Pure functions: safe from any thread.

namespace vexio {

enum TransferCode : int {
  kCodeCancelled = 5,
  kCodeResolve = 9,
  kCodeProxy = 10,
  kCodeBadUrl = 11,
  kCodeTls = 16,
  kCodeLocalFile = 18,
  kCodeNoMemory = 27,
  kCodeTooManyRedirects = 28,
  kCodeTimedOut = 29,
  kCodeBadArguments = 31,
  kCodeConnection = 32,
  kCodeNoSession = 33,
  kCodePartFailed = 34,
  kCodeSourceChanged = 35,
  kCodeDestination = 36,
  kCodeDiskFull = 37,
};

// The transfer code for a failed libcurl result (a CURLcode other than
// CURLE_OK). Results the table does not name count as connection failures
// (32): they are transport problems the caller may retry.
int CodeFromCurl(int curlCode);

// A short readable text for a transfer code ("timed out").
const char* CodeText(int code);

// The code for a local file error number: 37 for a full disk or quota,
// otherwise `fallback`.
int CodeFromErrno(int error, int fallback);

// The standard reason phrase of an HTTP status ("Not Found"); "" when the
// status has none. Used when the server sent none (HTTP/2 never does).
const char* ReasonPhrase(long status);

}  // namespace vexio
