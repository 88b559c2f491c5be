// The long-poll request and the service's forced notification.

#include <gtest/gtest.h>

#include <string>

#include "ScriptedServiceClient.h"
#include "engine/QOVACallData.h"

namespace {

using namespace qovatest;
using TavroQOVA::QOVAAuthHandle;

using LongPollRequestTest = ScriptedClientTest;

// Each case starts from an empty journal and next = "N1", so a link changes only when the answer
// carries it in a readable form. A "next" that is not an object leaves "N1". A journal link of {}
// fails the page with a parse error after "N2" has already been stored. A body that is not JSON
// still returns OK and changes nothing. Statuses 503 and 401 map to their own errors and leave
// both links alone.
TEST_F(LongPollRequestTest, AnswersUpdateOnlyTheLinksTheyName) {
  const struct {
    const char* body;
    unsigned status;
    TavroQOVA::QOVAErrorType result;
    const char* journal;
    const char* next;
  } cases[] = {
      {R"({"_links":{"next":{"href":"N2"}}})", 200, TavroQOVA::QOVA_OK, "", "N2"},
      {R"({"_links":{"journal":{"href":"J"},"next":"not an object"}})", 200, TavroQOVA::QOVA_OK,
       "J", "N1"},
      {R"({"_links":{"next":{"href":"N2"},"journal":{"href":"J"}}})", 200, TavroQOVA::QOVA_OK, "J",
       "N2"},
      {R"({"_links":"text"})", 200, TavroQOVA::QOVA_ERR_PARSE, "", "N1"},
      {R"({"_links":{"next":{"href":"N2"},"journal":{}}})", 200, TavroQOVA::QOVA_ERR_PARSE, "",
       "N2"},
      {"not json", 200, TavroQOVA::QOVA_OK, "", "N1"},
      {R"({"_links":{"next":{"href":"N2"}}})", 503, TavroQOVA::QOVA_ERR_UNAVAILABLE, "", "N1"},
      {"", 401, TavroQOVA::QOVA_ERR_UNAUTHORIZED, "", "N1"},
  };
  for (const auto& c : cases) {
    // The handler captures the current case by reference and is replaced on every pass, so each
    // poll sees only its own answer.
    peer.OnRequest([&c](const SentRequest&) { return Answer(c.status, c.body); });
    std::string journal, next = "N1";
    EXPECT_EQ(client.DoLongPoll(handle, journal, next).GetQOVAError(), c.result) << c.body;
    EXPECT_EQ(journal, c.journal) << c.body;
    EXPECT_EQ(next, c.next) << c.body;
  }
}

TEST_F(LongPollRequestTest, FirstPollGoesToTheDiscoveredLink) {
  peer.OnRequest([](const SentRequest&) { return Answer(200, R"({"_links":{}})"); });
  std::string journal, next;
  ASSERT_EQ(client.DoLongPoll(handle, journal, next).GetQOVAError(), TavroQOVA::QOVA_OK);
  // This is set between the two polls, so the second call's recorded timeout can be checked
  // against it.
  ASSERT_TRUE(TavroQOVA::SetCallData("nettimeout", TavroQOVA::JsonValue(120.0)));
  next = "https://svc.example/api/v1/notifications?since=3";
  // The test client's network objects do not read call data themselves, so
  // this shows only that the poll's own settings are 60 s and top priority.
  ASSERT_EQ(client.DoLongPoll(handle, journal, next).GetQOVAError(), TavroQOVA::QOVA_OK);
  // Erased so that later tests start without a network timeout in call data.
  TavroQOVA::EraseCallData("nettimeout");
  const auto calls = peer.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // With next empty, the first poll goes to the notifications resource itself.
  EXPECT_EQ(calls[0].Url, "https://svc.example/api/v1/notifications");
  EXPECT_EQ(calls[0].Headers.get("Accept", "", false), "application/hal+json");
  EXPECT_EQ(calls[0].Timeout, 60u);
  EXPECT_EQ(calls[0].Priority, 4u);
  // A non-empty next is used exactly as given, query string included.
  EXPECT_EQ(calls[1].Url, next);
}

// Each request is made twice, the second time after the token is emptied, and only two calls are
// recorded, so with an empty token neither request reaches the peer.
TEST_F(LongPollRequestTest, ForcedNotificationAndJournalResetUseTheTestResources) {
  client.ForceLongPoll(handle);
  client.ResetJournal(handle);
  auth->Token("");
  client.ForceLongPoll(handle);
  client.ResetJournal(handle);
  const auto calls = peer.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Method, "GET");
  EXPECT_EQ(calls[0].Url, "https://svc.example/api/v1/notifications/test");
  EXPECT_EQ(calls[0].Headers.get("Accept", "", false), "text/plain");
  EXPECT_EQ(calls[1].Method, "DELETE");
  EXPECT_EQ(calls[1].Url, "https://svc.example/api/v1/journal/test");
}

}  // namespace
