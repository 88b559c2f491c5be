/*
 * Copies a transfer-kit response into a QOVANetworkResponse. Status, body and headers are always
 * copied. Then either the success flag is set, or the error message is copied along with the
 * cancel flag when the request was cancelled.
 */
#include "network/QOVAResponseConversion.h"

#include "qova/Properties.h"
#include "transfer/TransferResponse.h"

namespace TavroQOVA {

void FillNetworkResponse(const movra::TransferResponse& from, QOVANetworkResponse& to) {
  to.StatusCode(static_cast<unsigned>(from.statusCode()));
  to.Response(from.body());
  Properties headers;
  for (const auto& header : from.headers()) headers.set(header.first, header.second);
  to.Header(headers);
  if (from.succeeded()) {
    to.Succeeded(true);
  } else {
    to.Error(from.errorMessage());
    if (from.cancelled()) to.Cancelled(true);
  }
}

}  // namespace TavroQOVA
