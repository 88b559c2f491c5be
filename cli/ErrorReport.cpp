/*
 * Turns a library error into words for the user and into an exit code. DescribeError first tries
 * the per-operation rows in kOperationWords, then falls back to the general table keyed by error
 * type, and appends the library's own message. Both the wording and ExitCodeFor rely on
 * IsNetworkFailure, which looks at the error type first and then at the transfer-layer status
 * code. ReportError and ReportFailure print with the "qova: " prefix to stderr and return the exit
 * code for the caller to pass on.
 */
#include "ErrorReport.h"

#include <map>

#include "Options.h"

namespace qovacli {

namespace {

const std::map<int, const char*>& TypeWords() {
  using namespace TavroQOVA;
  // Built once, on the first call, as a function-local static. A type missing from it is shown as
  // "error N".
  static const std::map<int, const char*> words{
      {QOVA_OK, "success"},
      {QOVA_MORE_DATA, "more data follows"},
      {QOVA_ERR_NO_TOKEN, "the identity service gave no token"},
      {QOVA_ERR_PROCESSING, "received data could not be processed"},
      {QOVA_ERR_UNAUTHORIZED, "not authorised (sign-in expired or refused)"},
      {QOVA_ERR_NOT_FOUND, "not found"},
      {QOVA_ERR_FORBIDDEN, "forbidden"},
      {QOVA_ERR_QUOTA, "storage quota exceeded"},
      {QOVA_ERR_PRECONDITION, "already exists or changed on the server (precondition failed)"},
      {QOVA_ERR_TRANSFER_A, "local file could not be read or written"},
      {QOVA_ERR_INVALID_HANDLE, "no open connection"},
      {QOVA_ERR_INVALID_PARAM, "invalid argument"},
      {QOVA_ERR_EXCEPTION, "internal error in the library"},
      {QOVA_ERR_NO_SERVICE_URL, "no identity service URL configured"},
      {QOVA_ERR_UNKNOWN, "unexpected failure"},
      {QOVA_ERR_SERVER, "internal server error"},
      {QOVA_ERR_NOT_SUPPORTED, "not supported by the service"},
      {QOVA_ERR_UNAVAILABLE, "service unavailable or busy"},
      {QOVA_ERR_NO_CONTENT, "no content"},
      {QOVA_ERR_PARSE, "unreadable answer from the service"},
      {QOVA_ERR_TIMEOUT, "timed out"},
      {QOVA_ERR_PROXY_AUTH, "proxy authentication required"},
      {QOVA_ERR_MULTI_STATUS, "partly failed"},
      {QOVA_ERR_NOT_INITIALIZED, "library not initialised"},
      {QOVA_ERR_STATE_DIR, "state folder unusable"},
      {QOVA_ERR_CONFLICT, "conflict (the parent is missing or the name is taken)"},
      {QOVA_ERR_BATCH_TOO_LARGE, "too many items for one batch"},
      {QOVA_ERR_CANCELLED, "cancelled"},
      {QOVA_ERR_API_VERSION, "the service's API version is not supported"},
      {QOVA_ERR_TRANSFER_B, "upload session refused"},
      {QOVA_ERR_TRANSFER_C, "upload part failed"},
      {QOVA_ERR_TRANSFER_D, "the local file changed during the upload"},
      {QOVA_ERR_TRANSFER_E, "TLS failure (certificate not trusted?)"},
      {QOVA_ERR_TRANSFER_F, "network failure (host, proxy or URL)"},
      {QOVA_ERR_FILE_TOO_LARGE, "file too large for the service"},
      {QOVA_ERR_EXCLUDED, "excluded from synchronisation"},
      {QOVA_ERR_CLOCK_SKEW, "the local clock is too far off"},
  };
  return words;
}

// Answers that mean something particular to one operation. type -1: any
// type; status 0: any status.
struct OperationWords {
  Operation operation;
  int type;
  unsigned status;
  const char* words;
};

// Rows are tried in order and the first match wins. A row applies only when its operation equals
// the one passed in, so Operation::kAny never matches a row here.
const OperationWords kOperationWords[] = {
    {Operation::kMakeFolder, -1, 405, "already exists"},
    {Operation::kMakeFolder, TavroQOVA::QOVA_ERR_PRECONDITION, 0, "already exists"},
    {Operation::kMakeFolder, TavroQOVA::QOVA_ERR_CONFLICT, 0, "the parent folder does not exist"},
    {Operation::kSignIn, TavroQOVA::QOVA_ERR_UNAUTHORIZED, 0, "wrong user name or password"},
    {Operation::kSignIn, -1, 400, "wrong user name or password"},
    {Operation::kSignIn, -1, 401, "wrong user name or password"},
};

// Transfer-layer codes (below 100) that are local file faults.
bool IsLocalCode(unsigned code) { return code == 18 || code == 36 || code == 37; }

}  // namespace

bool IsNetworkFailure(const TavroQOVA::QOVAError& error) {
  using namespace TavroQOVA;
  const QOVAErrorType type = error.GetQOVAError();
  // Success and cancellation never count as network failures, so a cancelled transfer still maps
  // to kExitInterrupted.
  if (type == QOVA_OK || type == QOVA_ERR_CANCELLED) return false;
  if (type == QOVA_ERR_TIMEOUT || type == QOVA_ERR_TRANSFER_E || type == QOVA_ERR_TRANSFER_F)
    return true;
  // Statuses 1 to 99 are read as transfer-layer codes, not HTTP statuses. Code 5 and the local
  // file codes are left out. For example, code 7 counts as a network failure, while 404 does not.
  const unsigned code = error.StatusCode();
  return code > 0 && code < 100 && code != 5 && !IsLocalCode(code);
}

std::string DescribeError(const TavroQOVA::QOVAError& error, Operation operation) {
  for (const OperationWords& entry : kOperationWords) {
    // Rows are skipped on success, so QOVA_OK is never worded as a failure. Example: kMakeFolder
    // with QOVA_ERR_CONFLICT and status 409 misses rows one and two, then matches row three, "the
    // parent folder does not exist". A matched row returns without the library's message.
    if (entry.operation != operation || error.GetQOVAError() == TavroQOVA::QOVA_OK) continue;
    if ((entry.type < 0 || entry.type == error.GetQOVAError()) &&
        (entry.status == 0 || entry.status == error.StatusCode()))
      return entry.words;
  }
  const auto found = TypeWords().find(error.GetQOVAError());
  std::string text =
      found != TypeWords().end() ? found->second : "error " + std::to_string(error.GetQOVAError());
  // Only QOVA_ERR_UNKNOWN is reworded. A known type keeps its table words even when the cause is
  // the network.
  if (IsNetworkFailure(error) && error.GetQOVAError() == TavroQOVA::QOVA_ERR_UNKNOWN)
    text = "network failure";
  // Adds the library's own detail, when it has any, in parentheses after the words.
  if (!error.Error().empty()) text += " (" + error.Error() + ")";
  return text;
}

std::string DescribeStatus(int status) {
  switch (status) {
    case 400:
      return "invalid request";
    case 401:
      return "not authorised";
    case 403:
      return "forbidden";
    case 404:
      return "not found";
    case 409:
      return "conflict";
    case 412:
      return "changed on the server (precondition failed)";
    case 423:
      return "locked";
    case 500:
      return "internal server error";
    case 503:
      return "service unavailable";
    default:
      return "failed with HTTP status " + std::to_string(status);
  }
}

int ExitCodeFor(const TavroQOVA::QOVAError& error) {
  using namespace TavroQOVA;
  if (error.GetQOVAError() == QOVA_OK) return kExitOk;
  if (error.GetQOVAError() == QOVA_ERR_CANCELLED) return kExitInterrupted;
  // Local faults are checked before network ones. A QOVA_ERR_TRANSFER_A type, or a local status
  // code, gives kExitLocal whatever else the error says.
  if (error.GetQOVAError() == QOVA_ERR_TRANSFER_A || IsLocalCode(error.StatusCode()))
    return kExitLocal;
  if (IsNetworkFailure(error)) return kExitNetwork;
  return kExitService;
}

}  // namespace qovacli

#include <iostream>

namespace qovacli {

int ReportError(const std::string& context, const TavroQOVA::QOVAError& error,
                Operation operation) {
  // std::endl flushes, so the message is out before the caller exits with the returned code.
  std::cerr << "qova: " << context << ": " << DescribeError(error, operation) << std::endl;
  return ExitCodeFor(error);
}

int ReportFailure(const std::string& message, int code) {
  std::cerr << "qova: " << message << std::endl;
  return code;
}

}  // namespace qovacli
