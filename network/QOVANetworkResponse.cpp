/*
 * Holds the outcome of one network request: success and cancel flags, status code, body, error,
 * headers, start and end times and the request URI. The default constructor resets everything
 * through clear(), and copies and moves go member by member.
 */
#include "qova/QOVANetworkResponse.h"

#include <utility>

namespace TavroQOVA {

QOVANetworkResponse::QOVANetworkResponse() { clear(); }

QOVANetworkResponse::QOVANetworkResponse(const QOVANetworkResponse& other) = default;
QOVANetworkResponse::QOVANetworkResponse(QOVANetworkResponse&& other) noexcept = default;
QOVANetworkResponse& QOVANetworkResponse::operator=(const QOVANetworkResponse& other) = default;
QOVANetworkResponse& QOVANetworkResponse::operator=(QOVANetworkResponse&& other) noexcept = default;
QOVANetworkResponse::~QOVANetworkResponse() = default;

void QOVANetworkResponse::clear() {
  succeeded_ = false;
  cancelled_ = false;
  statusCode_ = 0;
  response_.clear();
  error_.clear();
  header_.clear();
  startTime_ = 0;
  endTime_ = 0;
  requestURI_.clear();
}

// Truncates toward zero: a start of 1500 and an end of 4200 give 2700, which becomes 2.
std::int64_t QOVANetworkResponse::ElapsedSeconds() const {
  // Widened so that times set from any source cannot overflow the difference;
  // the quotient always fits again.
  const __int128 elapsed = static_cast<__int128>(endTime_) - startTime_;
  return static_cast<std::int64_t>(elapsed / 1000);
}

}  // namespace TavroQOVA
