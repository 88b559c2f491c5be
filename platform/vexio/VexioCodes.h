#pragma once
// The transfer codes that vexio reports through the error callback when no
// HTTP status exists, and the one place that turns libcurl results into them.
//
// The codes and their meanings are the VEXIO_E_* names of vexio.h; this enum
// gives them C++ names.
//
// Codes stay below 100 so that callers can tell them from HTTP statuses.
// Pure functions: safe from any thread.

#include "vexio/vexio.h"

namespace vexio {

enum TransferCode : int {
  kCodeCancelled = VEXIO_E_CANCELLED,
  kCodeResolve = VEXIO_E_RESOLVE,
  kCodeProxy = VEXIO_E_PROXY,
  kCodeBadUrl = VEXIO_E_BAD_URL,
  kCodeTls = VEXIO_E_TLS,
  kCodeLocalFile = VEXIO_E_LOCAL_FILE,
  kCodeNoMemory = VEXIO_E_NO_MEMORY,
  kCodeTooManyRedirects = VEXIO_E_TOO_MANY_REDIRECTS,
  kCodeTimedOut = VEXIO_E_TIMED_OUT,
  kCodeBadArguments = VEXIO_E_BAD_ARGUMENTS,
  kCodeConnection = VEXIO_E_CONNECTION,
  kCodeNoSession = VEXIO_E_NO_SESSION,
  kCodePartFailed = VEXIO_E_PART_FAILED,
  kCodeSourceChanged = VEXIO_E_SOURCE_CHANGED,
  kCodeDestination = VEXIO_E_DESTINATION,
  kCodeDiskFull = VEXIO_E_DISK_FULL,
};

// The transfer code for a failed libcurl result (a CURLcode other than
// CURLE_OK). Results the table does not name count as connection failures
// (kCodeConnection): they are transport problems the caller may retry.
int CodeFromCurl(int curlCode);

// A short readable text for a transfer code ("timed out").
const char* CodeText(int code);

// The code for a local file error number: kCodeDiskFull for a full disk or quota,
// otherwise `fallback`.
int CodeFromErrno(int error, int fallback);

// The standard reason phrase of an HTTP status ("Not Found"); "" when the
// status has none. Used when the server sent none (HTTP/2 never does).
const char* ReasonPhrase(long status);

}  // namespace vexio
