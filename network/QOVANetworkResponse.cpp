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
  mSucceeded = false;
  mCancelled = false;
  mStatusCode = 0;
  mResponse.clear();
  mError.clear();
  mHeader.clear();
  mStartTime = 0;
  mEndTime = 0;
  mRequestURI.clear();
}

std::int64_t QOVANetworkResponse::ElapsedSeconds() const {
  // Widened so that times set from any source cannot overflow the difference;
  // the quotient always fits again.
  const __int128 elapsed = static_cast<__int128>(mEndTime) - mStartTime;
  return static_cast<std::int64_t>(elapsed / 1000);
}

}  // namespace TavroQOVA
