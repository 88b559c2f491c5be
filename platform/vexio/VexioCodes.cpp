/*
 * Turns failed libcurl results and local errno values into vexio transfer codes, and gives
 * readable texts for those codes and reason phrases for HTTP statuses. Each lookup scans a
 * constant table of pairs from the top, takes the first match, and falls back to a fixed answer
 * when nothing matches. The functions keep no state, so their answers depend only on their
 * arguments.
 */
#include "vexio/VexioCodes.h"

#include <curl/curl.h>

#include <cerrno>

namespace vexio {

namespace {

// One libcurl result and the transfer code it is reported as; several results may share one code,
// as all the SSL results share kCodeTls.
struct CurlRow {
  CURLcode curl;
  int code;
};

// libcurl results with a code of their own; everything else is 32.
constexpr CurlRow kCurlRows[] = {
    {CURLE_ABORTED_BY_CALLBACK, kCodeCancelled},
    {CURLE_COULDNT_RESOLVE_HOST, kCodeResolve},
    {CURLE_COULDNT_RESOLVE_PROXY, kCodeProxy},
    {CURLE_PROXY, kCodeProxy},
    {CURLE_UNSUPPORTED_PROTOCOL, kCodeBadUrl},
    {CURLE_URL_MALFORMAT, kCodeBadUrl},
    {CURLE_SSL_CONNECT_ERROR, kCodeTls},
    {CURLE_PEER_FAILED_VERIFICATION, kCodeTls},
    {CURLE_SSL_CERTPROBLEM, kCodeTls},
    {CURLE_SSL_CIPHER, kCodeTls},
    {CURLE_SSL_CACERT_BADFILE, kCodeTls},
    {CURLE_SSL_ENGINE_NOTFOUND, kCodeTls},
    {CURLE_SSL_ENGINE_SETFAILED, kCodeTls},
    {CURLE_SSL_ENGINE_INITFAILED, kCodeTls},
    {CURLE_SSL_SHUTDOWN_FAILED, kCodeTls},
    {CURLE_SSL_CRL_BADFILE, kCodeTls},
    {CURLE_SSL_ISSUER_ERROR, kCodeTls},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, kCodeTls},
    {CURLE_SSL_INVALIDCERTSTATUS, kCodeTls},
    {CURLE_SSL_CLIENTCERT, kCodeTls},
    {CURLE_USE_SSL_FAILED, kCodeTls},
    {CURLE_READ_ERROR, kCodeLocalFile},
    {CURLE_WRITE_ERROR, kCodeLocalFile},
    {CURLE_FILE_COULDNT_READ_FILE, kCodeLocalFile},
    {CURLE_OUT_OF_MEMORY, kCodeNoMemory},
    {CURLE_TOO_MANY_REDIRECTS, kCodeTooManyRedirects},
    {CURLE_OPERATION_TIMEDOUT, kCodeTimedOut},
    {CURLE_BAD_FUNCTION_ARGUMENT, kCodeBadArguments},
};

// The readable text of one transfer code; a code without a row gets the generic text from
// CodeText.
struct TextRow {
  int code;
  const char* text;
};

constexpr TextRow kTextRows[] = {
    {kCodeCancelled, "cancelled"},
    {kCodeResolve, "host name could not be resolved"},
    {kCodeProxy, "proxy failure"},
    {kCodeBadUrl, "malformed or unsupported URL"},
    {kCodeTls, "TLS failure"},
    {kCodeLocalFile, "local file could not be read or written"},
    {kCodeNoMemory, "out of memory"},
    {kCodeTooManyRedirects, "too many redirects"},
    {kCodeTimedOut, "timed out"},
    {kCodeBadArguments, "invalid request arguments"},
    {kCodeConnection, "connection failed, reset or closed early"},
    {kCodeNoSession, "the server answered the upload session request without a session"},
    {kCodePartFailed, "an upload part failed after its retries"},
    {kCodeSourceChanged, "the source file changed size during the upload"},
    {kCodeDestination, "the download destination could not be created or replaced"},
    {kCodeDiskFull, "no space left on the local disk"},
};

struct ReasonRow {
  long status;
  const char* reason;
};

// Only the statuses listed here have a phrase; 418 or 299, for example, match no row and get "".
constexpr ReasonRow kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {507, "Insufficient Storage"},
};

}  // namespace

// The CURLcode field compares with the int through enum promotion. CURLE_SSL_CIPHER gives
// kCodeTls, while CURLE_OK matches no row and also yields kCodeConnection, so callers must check
// for success first.
int CodeFromCurl(int curlCode) {
  for (const CurlRow& row : kCurlRows)
    if (row.curl == curlCode) return row.code;
  return kCodeConnection;
}

// Unknown codes, including 0 and HTTP statuses, get "transfer failed".
const char* CodeText(int code) {
  for (const TextRow& row : kTextRows)
    if (row.code == code) return row.text;
  return "transfer failed";
}

// ENOSPC (device full) and EDQUOT (quota exceeded) both count as a full disk; every other value, 0
// included, yields `fallback`.
int CodeFromErrno(int error, int fallback) {
  return (error == ENOSPC || error == EDQUOT) ? kCodeDiskFull : fallback;
}

// A linear scan, so a status listed twice would give its first phrase.
const char* ReasonPhrase(long status) {
  for (const ReasonRow& row : kReasons)
    if (row.status == status) return row.reason;
  return "";
}

}  // namespace vexio
