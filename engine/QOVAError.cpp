#include "qova/QOVAError.h"

#include "engine/QOVAErrorClassifier.h"

namespace TavroQOVA {

QOVAError::QOVAError() : Type(QOVA_OK) {}
QOVAError::QOVAError(QOVAErrorType type) : Type(type) {}
QOVAError::QOVAError(const QOVAError& other) = default;
QOVAError::QOVAError(QOVAError&& other) noexcept = default;
QOVAError::QOVAError(const QOVANetworkResponse& response) : Type(QOVA_OK) { *this = response; }
QOVAError::~QOVAError() = default;

QOVAError& QOVAError::operator=(const QOVAError& other) = default;
QOVAError& QOVAError::operator=(QOVAError&& other) noexcept = default;

QOVAError& QOVAError::operator=(const QOVANetworkResponse& response) {
  QOVANetworkResponse::operator=(response);
  // The network layer marks a failure by its error text; a status alone
  // (a 404 without text, say) is not a failure here.
  if (WasCancelled())
    Type = QOVA_ERR_CANCELLED;
  else if (IsError())
    Type = ClassifyResponse(StatusCode(), Response());
  else
    Type = QOVA_OK;
  return *this;
}

QOVAError& QOVAError::operator=(QOVAErrorType type) {
  Type = type;
  return *this;
}

}  // namespace TavroQOVA
