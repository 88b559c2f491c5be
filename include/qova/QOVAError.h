#pragma once
// The library's error model: a network response together with one
// classification. Every exported operation returns a QOVAError by value and
// lets no exception out; 0 (QOVA_OK) is success.
//
// Thread safety: a plain value with no lock, like QOVANetworkResponse.

#include "qova/QOVAExport.h"
#include "qova/QOVANetworkResponse.h"

namespace TavroQOVA {

// The numbers are part of the exported interface and never change; numbers
// not listed are never produced.
enum QOVAErrorType {
  QOVA_OK = 0,
  QOVA_MORE_DATA = 1,  // a paged read must be repeated; callers that page treat it as success
  QOVA_ERR_NO_TOKEN = 2,
  QOVA_ERR_PROCESSING = 4,
  QOVA_ERR_UNAUTHORIZED = 5,
  QOVA_ERR_NOT_FOUND = 6,
  QOVA_ERR_FORBIDDEN = 7,
  QOVA_ERR_QUOTA = 8,
  QOVA_ERR_PRECONDITION = 9,
  QOVA_ERR_TRANSFER_A = 10,
  QOVA_ERR_INVALID_HANDLE = 11,
  QOVA_ERR_INVALID_PARAM = 12,
  QOVA_ERR_EXCEPTION = 14,
  QOVA_ERR_NO_SERVICE_URL = 15,
  QOVA_ERR_UNKNOWN = 17,
  QOVA_ERR_SERVER = 18,
  QOVA_ERR_NOT_SUPPORTED = 20,
  QOVA_ERR_UNAVAILABLE = 21,
  QOVA_ERR_NO_CONTENT = 22,
  QOVA_ERR_PARSE = 23,
  QOVA_ERR_TIMEOUT = 24,
  QOVA_ERR_PROXY_AUTH = 26,
  QOVA_ERR_MULTI_STATUS = 27,
  QOVA_ERR_NOT_INITIALIZED = 28,
  QOVA_ERR_STATE_DIR = 29,
  QOVA_ERR_CONFLICT = 30,
  QOVA_ERR_BATCH_TOO_LARGE = 31,
  QOVA_ERR_CANCELLED = 32,
  QOVA_ERR_API_VERSION = 33,
  QOVA_ERR_TRANSFER_B = 34,
  QOVA_ERR_TRANSFER_C = 35,
  QOVA_ERR_TRANSFER_D = 36,
  QOVA_ERR_TRANSFER_E = 37,
  QOVA_ERR_TRANSFER_F = 38,
  QOVA_ERR_FILE_TOO_LARGE = 39,
  QOVA_ERR_EXCLUDED = 40,
  QOVA_ERR_CLOCK_SKEW = 41,
};

class QOVA_EXPORT QOVAError : public QOVANetworkResponse {
 public:
  QOVAError();  // empty response, QOVA_OK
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
