// The network layer's retry decision, table-driven over kit responses.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "network/QOVANetworkRetryHandler.h"
#include "qova/QOVALogger.h"
#include "transfer/TransferResponseImpl.h"

namespace {

using TavroQOVA::_QOVANetworkRetryHandler;

// Retry-related log lines. CaptureLog keeps a line when it names the qova.networking.Retry logger
// or contains "Retry after". LogsTheRetryLine clears this first and expects exactly one entry.
std::vector<std::string> gRetryLines;
void CaptureLog(_QOVALogLevel, const std::string& line) {
  if (line.find("qova.networking.Retry") != std::string::npos ||
      line.find("Retry after") != std::string::npos)
    gRetryLines.push_back(line);
}

bool gDecisionAsked = false;
// An application retry callback whose answer is easy to tell apart from the handler's own rules.
// It records that it ran, always sets the wait to 9, and retries status 500 only, which is the
// reverse of what the error list used below decides for 500 and 503.
bool RetryAfterNine(TavroQOVA::QOVANetworkResponse& response, unsigned& wait) {
  gDecisionAsked = true;
  wait = 9;
  return response.StatusCode() == 500;
}

struct Case {
  const char* what;
  int status;
  const char* retryAfter;  // null: no header
  std::list<int> errorList;
  unsigned overrideInterval;
  unsigned limit;
  uint16_t retriesSoFar;
  bool retry;
  unsigned wait;  // checked only when retry
};

TEST(NetworkRetryPolicyTest, DecidesFromLimitRetryAfterErrorListAndInterval) {
  const std::list<int> defaults = {503, 29, 32};
  // Rows that expect a wait of 120 match the value wait holds before the call, so they pass
  // whether the handler leaves wait alone or writes 120. Only the interval rows (45 for code 32,
  // 12 for the empty list) and Retry-After 7 prove a value was written. A numeric Retry-After wins
  // even for the unlisted 500, while an HTTP date or "5s" is not taken as a number.
  const Case cases[] = {
      {"500 without Retry-After is not in the list", 500, nullptr, defaults, 0, 1, 0, false, 0},
      {"Retry-After decides whatever the status", 500, "7", defaults, 0, 1, 0, true, 7},
      {"negative Retry-After waits 120", 500, "-3", defaults, 0, 1, 0, true, 120},
      {"an HTTP date counts as absent for the list", 500, "Wed, 21 Oct 2015 07:28:00 GMT", defaults,
       30, 1, 0, false, 0},
      {"an HTTP date leaves 120, not the interval", 503, "Wed, 21 Oct 2015 07:28:00 GMT", defaults,
       30, 1, 0, true, 120},
      {"Retry-After with trailing text is not a number", 503, "5s", defaults, 0, 1, 0, true, 120},
      {"listed status without header waits 120", 503, nullptr, defaults, 0, 1, 0, true, 120},
      {"listed transfer code waits the interval", 32, nullptr, defaults, 45, 1, 0, true, 45},
      {"time-out code is listed", 29, nullptr, defaults, 0, 1, 0, true, 120},
      {"empty list retries everything", 404, nullptr, {}, 0, 1, 0, true, 120},
      {"empty list with an interval", 404, nullptr, {}, 12, 1, 0, true, 12},
      {"limit reached", 503, "1", defaults, 0, 1, 1, false, 0},
      {"limit 0 never retries", 503, "1", defaults, 0, 0, 0, false, 0},
      {"second of three", 503, nullptr, defaults, 0, 3, 1, true, 120},
  };
  for (const Case& c : cases) {
    // A fresh handler for each row, with no application callback, so error list and interval
    // settings never carry over between cases.
    _QOVANetworkRetryHandler handler(nullptr, c.limit, 3);
    handler.ErrorList(c.errorList);
    handler.OverrideInterval(c.overrideInterval);
    movra::TransferResponseImpl response;
    response.setStatusCode(c.status);
    response.setRetryCount(c.retriesSoFar);
    if (c.retryAfter) response.setHeaders({{"retry-after", c.retryAfter}});
    unsigned wait = 120;
    EXPECT_EQ(c.retry, handler.shouldRetry(&response, &wait)) << c.what;
    if (c.retry) EXPECT_EQ(c.wait, wait) << c.what;
  }
}

TEST(NetworkRetryPolicyTest, LogsTheRetryLine) {
  QOVALogger::SetLogCallback(&CaptureLog);
  gRetryLines.clear();
  _QOVANetworkRetryHandler handler(nullptr, 1, 3);
  handler.ErrorList({503, 29, 32});
  movra::TransferResponseImpl response;
  response.setStatusCode(500);
  // Unlike the table's lowercase "retry-after", this header is capitalised, so both spellings are
  // expected to be honoured.
  response.setHeaders({{"Retry-After", "7"}});
  unsigned wait = 120;
  EXPECT_TRUE(handler.shouldRetry(&response, &wait));
  // The callback is removed before the ASSERT because a failing ASSERT returns from the test and
  // would leave CaptureLog installed for later tests.
  QOVALogger::SetLogCallback(nullptr);
  ASSERT_EQ(1u, gRetryLines.size());
  EXPECT_NE(std::string::npos,
            gRetryLines[0].find("Retry after 7 seconds as a result of 500 response"));
}

TEST(NetworkRetryPolicyTest, AnApplicationDecisionReplacesEverythingElse) {
  // Limit 0 and an unlisted status would refuse; the application decides.
  _QOVANetworkRetryHandler handler(&RetryAfterNine, 0, 3);
  handler.ErrorList({503});
  movra::TransferResponseImpl response;
  response.setStatusCode(500);
  unsigned wait = 120;
  gDecisionAsked = false;
  EXPECT_TRUE(handler.shouldRetry(&response, &wait));
  EXPECT_TRUE(gDecisionAsked);
  EXPECT_EQ(9u, wait);
  // 503 is in the list, yet the callback's refusal stands, showing the list is not consulted once
  // a callback is set.
  response.setStatusCode(503);
  EXPECT_FALSE(handler.shouldRetry(&response, &wait));
}

TEST(NetworkRetryPolicyTest, ChunksRetryOnlyTransientCodesBelowTheLimitAndNeverTheCommit) {
  _QOVANetworkRetryHandler handler(nullptr, 1, 3);
  // Kind 2 never retries, even for codes 29 and 32. Kind 1 retries code 29 at 2 attempts but not
  // at 3, matching the 3 passed to the constructor. 503 and 16 are refused as chunk codes even
  // though 503 is a retryable status for whole responses.
  const struct {
    int kind;
    int code;
    uint32_t attempts;
    bool retry;
  } cases[] = {{1, 29, 2, true},   {1, 29, 3, false}, {1, 32, 0, true},  {0, 32, 0, true},
               {1, 503, 0, false}, {1, 16, 0, false}, {2, 29, 0, false}, {2, 32, 0, false}};
  for (const auto& c : cases)
    EXPECT_EQ(c.retry, handler.shouldRetryChunk(c.kind, 7, c.code, c.attempts, 0))
        << c.kind << "/" << c.code << "/" << c.attempts;
}

}  // namespace
