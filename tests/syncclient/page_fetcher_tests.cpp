// The journal read's helper for asking ahead: answers go to the page they
// were asked for, failures come back to the reader, one thread serves every
// page, and nothing is left running once the helper is gone.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "syncclient/QOVAPageFetcher.h"

namespace {

using TavroQOVA::QOVANetworkResponse;
using TavroQOVA::QOVAPageFetcher;

QOVANetworkResponse Answer(const std::string& body) {
  QOVANetworkResponse response;
  response.StatusCode(200);
  response.Response(body);
  return response;
}

TEST(PageFetcherTest, EachAnswerGoesToItsOwnPageOnOneThread) {
  QOVAPageFetcher fetcher;
  std::vector<std::thread::id> threads;
  for (const std::string page : {"a", "b", "c"}) {
    ASSERT_TRUE(fetcher.Ask(page, [page, &threads] {
      threads.push_back(std::this_thread::get_id());
      return Answer("body of " + page);
    }));
    EXPECT_TRUE(fetcher.Holds(page));
    EXPECT_FALSE(fetcher.Holds(page + "x"));
    EXPECT_EQ(fetcher.Take().Response(), "body of " + page);
    EXPECT_FALSE(fetcher.Holds(page));  // taken once only
  }
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(threads[1], threads[0]);
  EXPECT_EQ(threads[2], threads[0]);
}

TEST(PageFetcherTest, AnUntakenAnswerNeverReachesTheNextPage) {
  QOVAPageFetcher fetcher;
  ASSERT_TRUE(fetcher.Ask("a", [] { return Answer("first"); }));
  ASSERT_TRUE(fetcher.Ask("b", [] { return Answer("second"); }));
  EXPECT_FALSE(fetcher.Holds("a"));
  EXPECT_EQ(fetcher.Take().Response(), "second");

  // A failure of a page that is dropped goes with it.
  ASSERT_TRUE(fetcher.Ask("c", []() -> QOVANetworkResponse { throw std::runtime_error("c"); }));
  fetcher.Drop();
  EXPECT_FALSE(fetcher.Holds("c"));
  ASSERT_TRUE(fetcher.Ask("d", [] { return Answer("fourth"); }));
  EXPECT_EQ(fetcher.Take().Response(), "fourth");
}

TEST(PageFetcherTest, ARequestsFailureComesBackToTheReader) {
  QOVAPageFetcher fetcher;
  ASSERT_TRUE(fetcher.Ask("a", []() -> QOVANetworkResponse { throw std::runtime_error("lost"); }));
  EXPECT_THROW(fetcher.Take(), std::runtime_error);
  // The helper goes on serving pages afterwards.
  ASSERT_TRUE(fetcher.Ask("b", [] { return Answer("fine"); }));
  EXPECT_EQ(fetcher.Take().Response(), "fine");
}

TEST(PageFetcherTest, ARequestStillRunningEndsBeforeTheHelperIsGone) {
  std::atomic<bool> finished{false};
  {
    QOVAPageFetcher fetcher;
    ASSERT_TRUE(fetcher.Ask("a", [&finished] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished = true;
      return Answer("never taken");
    }));
  }
  EXPECT_TRUE(finished);

  // Never asked: nothing to wait for.
  { QOVAPageFetcher idle; }
}

}  // namespace
