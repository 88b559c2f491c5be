#include "network/QOVANetworkRetryHandler.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "network/QOVAResponseConversion.h"
#include "qova/QOVAEng.h"
#include "qova/QOVALogger.h"
#include "qova/QOVANotification.h"
#include "transfer/TransferHeaderGenerator.h"
#include "transfer/TransferResponse.h"
#include "vexio/vexio.h"

namespace TavroQOVA {
namespace {

const unsigned kDefaultWaitSeconds = 120;

// The whole text as a decimal integer with an optional sign; an HTTP date or
// anything else fails. Stricter than the long-poll worker's reading on purpose:
// the two callers were specified with different rules; do not merge them.
bool ParseWholeInteger(const std::string& text, long long& value) {
  size_t position = 0;
  if (position < text.size() && (text[position] == '+' || text[position] == '-')) ++position;
  if (position == text.size()) return false;
  for (size_t i = position; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  errno = 0;
  value = std::strtoll(text.c_str(), nullptr, 10);
  return errno == 0 && value >= std::numeric_limits<int>::min() &&
         value <= std::numeric_limits<int>::max();
}

}  // namespace

_QOVANetworkRetryHandler::_QOVANetworkRetryHandler(QOVARetryHandler decision, unsigned retryLimit,
                                                   unsigned chunkRetryLimit)
    : retryLimit_(retryLimit),
      chunkRetryLimit_(chunkRetryLimit),
      overrideInterval_(0),
      decision_(decision) {}

bool _QOVANetworkRetryHandler::shouldRetry(movra::TransferResponse* transferResponse,
                                           unsigned int* waitSeconds) {
  if (!transferResponse || !waitSeconds) return false;
  QOVANetworkResponse response;
  FillNetworkResponse(*transferResponse, response);
  if (decision_) return decision_(response, *waitSeconds);

  const int16_t retries = static_cast<int16_t>(transferResponse->retryCount());
  if (retries >= static_cast<int16_t>(retryLimit_)) return false;

  long long wait = kDefaultWaitSeconds;
  bool decided = false;
  const Properties& headers = response.Header();
  if (headers.has("Retry-After", true)) {
    long long parsed = 0;
    if (ParseWholeInteger(headers.get("Retry-After", "", true), parsed)) {
      wait = parsed;
      decided = true;
    }
  } else {
    wait = overrideInterval_ != 0 ? overrideInterval_ : kDefaultWaitSeconds;
  }

  if (headerGenerator_ && headers.has("X-Request-Id", true))
    headerGenerator_->setRequestIdSeed(headers.get("X-Request-Id", "", true));

  if (!decided && !errorList_.empty() &&
      std::find(errorList_.begin(), errorList_.end(), static_cast<int>(response.StatusCode())) ==
          errorList_.end())
    return false;

  QOVANotificationCallback callback = nullptr;
  void* userData = nullptr;
  QOVAHandle connection = connection_;
  QOVAEng::FindNotificationCallback(connection, callback, userData);
  if (callback) {
    QOVANotification notification(NOTIFY_NETWORK_RETRY, QOVAError(response),
                                  "QOVA is retrying a failed network operation.", userData);
    notification.RetriesRemaining(
        static_cast<int16_t>(static_cast<int16_t>(retryLimit_) - retries));
    try {
      callback(notification);
    } catch (...) {
      // The application's failure must not end the transfer layer's thread.
    }
  }

  *waitSeconds = wait < 0 ? kDefaultWaitSeconds : static_cast<unsigned int>(wait);
  QOVALogger::Log("qova.networking.Retry", QOVA_LOG_ALWAYS,
                  "Retry after " + std::to_string(*waitSeconds) + " seconds as a result of " +
                      std::to_string(response.StatusCode()) + " response");
  return true;
}

bool _QOVANetworkRetryHandler::shouldRetryChunk(int kind, uint32_t chunkId, int code,
                                                uint32_t attempts, uint32_t word) {
  if (kind == VEXIO_CHUNK_COMMIT) return false;
  return attempts < chunkRetryLimit_ && (code == VEXIO_E_TIMED_OUT || code == VEXIO_E_CONNECTION);
}

}  // namespace TavroQOVA
