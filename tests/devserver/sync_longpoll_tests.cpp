// Long polls of the sync service: held without a thread, woken by changes,
// answered with "next" only when the wait ends.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "SyncServiceHarness.h"

namespace {

using sync_test::Harness;
using sync_test::Reply;
using namespace std::chrono_literals;

// True only for an answer that tells the client to read the journal; an answer after a plain wait
// carries just a next link.
bool HasJournalLink(const Reply& reply) {
  const auto doc = reply.Json();
  return doc.IsObject() && doc["_links"].HasMember("journal");
}

// The next link is where the client polls again.
std::string NextLink(const Reply& reply) {
  return reply.Json()["_links"]["next"]["href"].GetString();
}

// Reads the journal to its end so the user's read position is current.
std::string CatchUp(Harness& server) {
  // Reading the journal to its end marks alice as current, so later polls are held. At most 50
  // pages are followed; the result is the last page's nextJournal href, or empty if the pages
  // never ended.
  std::string url = "/api/v1/journal?forcelisting=1";
  for (int guard = 0; guard < 50; ++guard) {
    const auto doc = server.Send("GET", url).Json();
    if (doc["_links"].HasMember("next")) {
      url = doc["_links"]["next"]["href"].GetString();
      continue;
    }
    return doc["_links"]["nextJournal"]["href"].GetString();
  }
  return std::string();
}

TEST(SyncLongPoll, WokenByAChangeFromAnotherDevice) {
  Harness server(/*longPollWaitSeconds=*/20);
  // Catching up first leaves the poll nothing to report when it starts.
  CatchUp(server);
  auto poll = server.SendAsync(
      Harness::Request("GET", "/api/v1/notifications", {{"Accept", "application/hal+json"}}));
  // No answer after 100 ms shows the poll is held.
  EXPECT_EQ(std::future_status::timeout, poll.wait_for(100ms)) << "nothing changed yet";
  ASSERT_EQ(200, server.DevChange(R"({"user":"alice","op":"mkdir","path":"Root"})").status);
  ASSERT_EQ(std::future_status::ready, poll.wait_for(10s));
  const Reply reply = poll.get();
  EXPECT_EQ(200, reply.status);
  ASSERT_TRUE(HasJournalLink(reply)) << reply.body;
  EXPECT_STREQ("https://127.0.0.1:8443/api/v1/journal",
               reply.Json()["_links"]["journal"]["href"].GetString());
  EXPECT_EQ(0u, NextLink(reply).rfind("https://127.0.0.1:8443/api/v1/notifications", 0));
}

TEST(SyncLongPoll, OtherUsersChangesDoNotWakeAndTheWaitEndsWithNextOnly) {
  // A one-second wait lets the poll end on its own well within the ten-second bound below.
  Harness server(/*longPollWaitSeconds=*/1);
  CatchUp(server);
  auto poll = server.SendAsync(Harness::Request("GET", "/api/v1/notifications"));
  // Bob's change lies in another user's journal, so alice's poll stays held until its wait runs
  // out.
  ASSERT_EQ(201, server.Mkdir("Root", "bob").status);
  ASSERT_EQ(std::future_status::ready, poll.wait_for(10s));
  const Reply reply = poll.get();
  EXPECT_EQ(200, reply.status);
  EXPECT_FALSE(HasJournalLink(reply)) << reply.body;
  EXPECT_FALSE(NextLink(reply).empty());
}

TEST(SyncLongPoll, AChangeBetweenJournalReadAndPollIsAnsweredAtOnce) {
  Harness server(/*longPollWaitSeconds=*/20);
  CatchUp(server);
  // The first poll ends with the wait forced, handing out its next link.
  auto first = server.SendAsync(Harness::Request("GET", "/api/v1/notifications"));
  // This test request forces the held poll to answer, so a next link is available without waiting
  // the full 20 seconds.
  ASSERT_EQ(200, server.Send("GET", "/api/v1/notifications/test").status);
  ASSERT_EQ(std::future_status::ready, first.wait_for(10s));
  const std::string next = NextLink(first.get());

  // A change lands before the next poll: with the "since" link and without.
  ASSERT_EQ(201, server.Mkdir("Root").status);
  // Alice has unread journal entries, so both the next link and a poll without a position are
  // answered at once with a journal link.
  for (const std::string& url : {next, std::string("/api/v1/notifications")}) {
    auto poll = server.SendAsync(Harness::Request("GET", url));
    ASSERT_EQ(std::future_status::ready, poll.wait_for(5s)) << url;
    EXPECT_TRUE(HasJournalLink(poll.get())) << url;
  }
  // Once the journal was read, the poll waits again.
  CatchUp(server);
  auto waiting = server.SendAsync(Harness::Request("GET", "/api/v1/notifications"));
  // Held again, now that the unread change was read.
  EXPECT_EQ(std::future_status::timeout, waiting.wait_for(200ms));
  server.Stop();  // a held poll is answered on shutdown
  ASSERT_EQ(std::future_status::ready, waiting.wait_for(5s));
  // The answer sent on shutdown has no journal link.
  EXPECT_FALSE(HasJournalLink(waiting.get()));
}

TEST(SyncLongPoll, ForcedAnswerAndBadPositions) {
  Harness server(/*longPollWaitSeconds=*/20);
  CatchUp(server);
  auto a = server.SendAsync(Harness::Request("GET", "/api/v1/notifications"));
  auto b = server.SendAsync(Harness::Request("GET", "/api/v1/notifications"));
  auto other = server.SendAsync(Harness::Request("GET", "/api/v1/notifications", {}, "", "bob"));
  // Forcing answers alice's two held polls with a journal link, while bob's poll is left held.
  ASSERT_EQ(200,
            server.Send("GET", "/api/v1/notifications/test", {{"Accept", "text/plain"}}).status);
  for (auto* poll : {&a, &b}) {
    ASSERT_EQ(std::future_status::ready, poll->wait_for(5s));
    EXPECT_TRUE(HasJournalLink(poll->get()));
  }
  EXPECT_EQ(std::future_status::timeout, other.wait_for(100ms)) << "another user's poll stays held";
  // A non-numeric since is refused at once.
  EXPECT_EQ(400, server.Send("GET", "/api/v1/notifications?since=x").status);
  // since=99999 is ahead of this journal, so the poll answers at once with a journal link instead
  // of waiting.
  auto ahead = server.SendAsync(Harness::Request("GET", "/api/v1/notifications?since=99999"));
  ASSERT_EQ(std::future_status::ready, ahead.wait_for(5s)) << "a position this journal never had";
  EXPECT_TRUE(HasJournalLink(ahead.get()));
}

TEST(SyncLongPoll, ManyHeldPollsAllWake) {
  Harness server(/*longPollWaitSeconds=*/20);
  CatchUp(server);
  std::vector<std::future<Reply>> polls;
  // A thousand polls are held at once, and the single change below must answer each of them.
  for (int i = 0; i < 1000; ++i)
    polls.push_back(server.SendAsync(Harness::Request("GET", "/api/v1/notifications")));
  ASSERT_EQ(200, server.DevChange(R"({"user":"alice","op":"mkdir","path":"Root"})").status);
  for (auto& poll : polls) {
    // The 5-second bound applies to each poll in turn, with each one expected to carry a journal
    // link.
    ASSERT_EQ(std::future_status::ready, poll.wait_for(5s));
    EXPECT_TRUE(HasJournalLink(poll.get()));
  }
}

}  // namespace
