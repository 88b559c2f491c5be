#include "network/QOVANetworkRetryHandler.h"

#include <boost/algorithm/string/predicate.hpp>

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

// The value of the last header named `name` (in any letter case), as the
// converted response's header map would hold it; null when there is none.
const std::string* LastHeader(const movra::HeaderList& headers, const char* name) {
  const std::string* found = nullptr;
  for (const auto& header : headers)
    if (boost::algorithm::iequals(header.first, name)) found = &header.second;
  return found;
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
  // The network layer's form of the response is built only for the
  // application (its decision or its notification); the built-in decision
  // reads the kit's response as it is.
  auto converted = [transferResponse] {
    QOVANetworkResponse response;
    FillNetworkResponse(*transferResponse, response);
    return response;
  };
  if (decision_) {
    QOVANetworkResponse response = converted();
    return decision_(response, *waitSeconds);
  }

  const int16_t retries = static_cast<int16_t>(transferResponse->retryCount());
  if (retries >= static_cast<int16_t>(retryLimit_)) return false;

  long long wait = kDefaultWaitSeconds;
  bool decided = false;
  const movra::HeaderList& headers = transferResponse->headers();
  if (const std::string* retryAfter = LastHeader(headers, "Retry-After")) {
    long long parsed = 0;
    if (ParseWholeInteger(*retryAfter, parsed)) {
      wait = parsed;
      decided = true;
    }
  } else {
    wait = overrideInterval_ != 0 ? overrideInterval_ : kDefaultWaitSeconds;
  }

  if (headerGenerator_)
    if (const std::string* requestId = LastHeader(headers, "X-Request-Id"))
      headerGenerator_->setRequestIdSeed(*requestId);

  // As the converted response's StatusCode would read it.
  const unsigned status = static_cast<unsigned>(transferResponse->statusCode());
  if (!decided && !errorList_.empty() &&
      std::find(errorList_.begin(), errorList_.end(), static_cast<int>(status)) == errorList_.end())
    return false;

  QOVANotificationCallback callback = nullptr;
  void* userData = nullptr;
  QOVAHandle connection = connection_;
  QOVAEng::FindNotificationCallback(connection, callback, userData);
  if (callback) {
    QOVANotification notification(NOTIFY_NETWORK_RETRY, QOVAError(converted()),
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
                      std::to_string(status) + " response");
  return true;
}

bool _QOVANetworkRetryHandler::shouldRetryChunk(int kind, uint32_t chunkId, int code,
                                                uint32_t attempts, uint32_t word) {
  if (kind == VEXIO_CHUNK_COMMIT) return false;
  return attempts < chunkRetryLimit_ && (code == VEXIO_E_TIMED_OUT || code == VEXIO_E_CONNECTION);
}

}  // namespace TavroQOVA
