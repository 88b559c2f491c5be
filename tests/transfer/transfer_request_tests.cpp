// Builders, requests and responses over a scripted vexio: what the request
// supplies (headers, parameters, body, chunk headers), what it collects, and
// how it retries, waits and cancels.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>
#include <future>

#include "ScriptedVexio.h"
#include "transfer/TELogger.h"
#include "transfer/TransferBuilder.h"
#include "transfer/TransferEngineImpl.h"
#include "transfer/TransferHeaderGenerator.h"
#include "transfer/TransferRequest.h"
#include "transfer/TransferResponse.h"
#include "transfer/TransferResponseImpl.h"
#include "transfer/TransferRetryPolicy.h"

namespace {

using qova_test::ScriptedVexio;
using Entries = ScriptedVexio::Entries;
using ResponsePtr = std::unique_ptr<movra::TransferResponse>;

// Hands back the three maps exactly as the test sets them, so a test controls what the request
// merges with its own headers.
class FixedGenerator : public movra::TransferHeaderGenerator {
 public:
  HeaderMap request, chunk0, chunk2;
  HeaderMap requestHeaders() override { return request; }
  HeaderMap chunkHeaders0() override { return chunk0; }
  HeaderMap chunkHeaders2() override { return chunk2; }
};

// Retries whole requests a fixed number of times after `wait` seconds and
// chunks while fewer than `chunkLimit` attempts were made; records questions.
class CountingPolicy : public movra::TransferRetryPolicy {
 public:
  // shouldRetry says no once the response's retryCount reaches this value; with 2, the first two
  // failures are retried and the third attempt's result is final.
  int retries = 1;
  unsigned wait = 3;
  uint32_t chunkLimit = 2;
  std::promise<void> asked;
  bool askedOnce = false;
  std::vector<std::string> chunkQuestions;
  // Expects the engine to offer 120 seconds as the default wait; the promise is fulfilled on the
  // first question only, because a second set_value on a std::promise throws.
  bool shouldRetry(movra::TransferResponse* response, unsigned* waitSeconds) override {
    EXPECT_EQ(120u, *waitSeconds);
    if (!askedOnce) {
      askedOnce = true;
      asked.set_value();
    }
    if (response->retryCount() >= retries) return false;
    *waitSeconds = wait;
    return true;
  }
  // With the default chunkLimit of 2, attempts 0 and 1 get true and attempt 2 gets false.
  bool shouldRetryChunk(int kind, uint32_t chunk, int code, uint32_t attempts, uint32_t) override {
    chunkQuestions.push_back(std::to_string(chunk) + ":" + std::to_string(attempts));
    return attempts < chunkLimit;
  }
};

// Each test gets a fresh scripted vexio and an engine built on it, so Started() and CancelCalls()
// only see that test's transfers.
struct RequestFixture : ::testing::Test {
  boost::shared_ptr<ScriptedVexio> vexio = boost::make_shared<ScriptedVexio>();
  boost::shared_ptr<movra::TransferEngineImpl> engine =
      movra::TransferEngineImpl::create("/tmp", boost::make_shared<TavroQOVA::TELogger>(), vexio);

  // Scales policy waits to one millisecond per second, so a 3-second retry wait lasts about 3 ms.
  void SetUp() override { movra::SetRetryDelayMillisPerSecond(1); }
  // Restores the scale to 1000 at the end, so a shortened delay does not carry over into later
  // tests.
  void TearDown() override {
    vexio->WaitScripts();
    engine.reset();  // joins the scripts before the fixture's locals go
    movra::SetRetryDelayMillisPerSecond(1000);
  }
  // Returns a request builder with only a URL set; the host is never contacted, since all traffic
  // goes to the script.
  std::unique_ptr<movra::TransferRequestBuilder> Plain(const std::string& url = "https://h/p") {
    std::unique_ptr<movra::TransferRequestBuilder> builder(engine->createRequestBuilder());
    builder->setUrl(url);
    return builder;
  }
};

// All three builder kinds must reject build() without a URL; ADD_FAILURE catches a build that
// returns normally.
TEST_F(RequestFixture, BuildWithoutUrlThrowsForEveryKind) {
  std::unique_ptr<movra::TransferBuilder> builders[] = {
      std::unique_ptr<movra::TransferBuilder>(engine->createRequestBuilder()),
      std::unique_ptr<movra::TransferBuilder>(engine->createDownloadBuilder()),
      std::unique_ptr<movra::TransferBuilder>(engine->createUploadBuilder())};
  for (auto& builder : builders) {
    try {
      builder->build();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ("Missing URL!", e.what());
    }
  }
}

TEST_F(RequestFixture, PlainRequestSuppliesItsDescriptionAndCollectsTheResponse) {
  Entries headers, params;
  std::string body;
  int timeout = 0;
  // The script records what the request handed over, then answers with three headers, a body in
  // two pieces at offsets 0 and 6, and status 204.
  vexio->script = [&](ScriptedVexio& v, const ScriptedVexio::Transfer& t) {
    headers = v.RequestHeaders(t);
    params = v.Parameters(t);
    body = v.RequestBody(t);
    timeout = v.Timeout(t);
    v.Headers(t, {{"B", "1"}, {"A", "2"}, {"B", "3"}});
    v.Body(t, 0, "hello ");
    v.Body(t, 6, "world");
    v.Complete(t, 204);
  };
  auto request = Plain()
                     ->setMethod(vexio_post)
                     .addHeader("Accept", "x")
                     .addHeader("Accept", "y")
                     .addParameter("q", "2")
                     .addParameter("a", "1")
                     .addParameter("q", "3")
                     .setBody("a body of some length")
                     .setTimeout(45)
                     .setTag("t")
                     .setProperty("p", "v")
                     .setPriority(vexio_priority_4)
                     .setCompressResponse(1)
                     .build();
  ResponsePtr response(request->getResponse());
  ASSERT_TRUE(response);
  const auto started = vexio->Started();
  ASSERT_EQ(1u, started.size());
  EXPECT_EQ("send", started[0].kind);
  EXPECT_EQ(vexio_post, started[0].verb);
  EXPECT_EQ(vexio_priority_4, started[0].priority);
  EXPECT_EQ(1, started[0].compress);
  // The second Accept value replaces the first, while parameters keep every entry in the order
  // added, duplicates included.
  EXPECT_EQ((Entries{{"Accept", "y"}}), headers);
  EXPECT_EQ((Entries{{"q", "2"}, {"a", "1"}, {"q", "3"}}), params);
  EXPECT_EQ("a body of some length", body);
  EXPECT_EQ(45, timeout);
  EXPECT_TRUE(response->succeeded());
  EXPECT_EQ(204, response->statusCode());
  EXPECT_EQ("hello world", response->body());
  // The two pieces join into one body, and the length is 6 + 5 = 11.
  EXPECT_EQ(11u, response->contentLength());
  // Response headers keep arrival order and duplicate names.
  EXPECT_EQ((movra::HeaderList{{"B", "1"}, {"A", "2"}, {"B", "3"}}), response->headers());
  EXPECT_EQ("t", response->tag());
  EXPECT_EQ(std::string("v"), response->property("p").value_or("none"));
  EXPECT_FALSE(response->property("missing"));
}

// Seven entries reach the slots: six added on the builder plus two from the generator, minus the
// own x-request-id, which the generator's X-Request-Id replaces regardless of case.
TEST_F(RequestFixture, HeadersMergeWithTheGeneratorAndNeverOverflowTheSlots) {
  auto generator = boost::make_shared<FixedGenerator>();
  generator->request = {{"X-Request-Id", "generated"}, {"G", "g"}};
  const std::string name1023(1023, 'n'), name1024(1024, 'n');
  const std::string value8191(8191, 'v'), value8192(8192, 'v');
  // Eight and seven slots hold all seven merged entries; six slots cannot, so nothing is written
  // at all.
  struct Case {
    const char* what;
    unsigned slots;
    size_t expectedCount;
  } cases[] = {{"spare slots", 8, 5}, {"as many slots as entries", 7, 5}, {"one slot short", 6, 0}};
  // Expected output in byte order of name (capitals before 'n'), with the 1024-byte name and the
  // 8192-byte value skipped while 1023 and 8191 bytes still fit.
  const Entries written = {{"G", "g"},
                           {"Own", "o"},
                           {"V1", value8191},
                           {"X-Request-Id", "generated"},
                           {name1023, "fits"}};
  for (const auto& c : cases) {
    Entries got;
    vexio->script = [&](ScriptedVexio& v, const ScriptedVexio::Transfer& t) {
      got = v.RequestHeaders(t, c.slots);
      v.Complete(t, 200);
    };
    ResponsePtr(Plain()
                    ->addHeader("x-request-id", "own")
                    .addHeader("Own", "o")
                    .addHeader(name1023, "fits")
                    .addHeader(name1024, "name too long")
                    .addHeader("V1", value8191)
                    .addHeader("V2", value8192)
                    .setHeaderGenerator(generator)
                    .build()
                    ->getResponse());
    // A case expecting zero entries must see an empty list, not a partial one.
    EXPECT_EQ(c.expectedCount ? written : Entries{}, got) << c.what;
  }
}

// Unlike headers, parameters do not go all-or-nothing when there are more entries than slots.
TEST_F(RequestFixture, ParametersFillTheSlotsInOrderAndSkipOversizeOnes) {
  Entries got;
  vexio->script = [&](ScriptedVexio& v, const ScriptedVexio::Transfer& t) {
    got = v.Parameters(t, 3);
    v.Complete(t, 200);
  };
  ResponsePtr(Plain()
                  ->addParameter("a", "1")
                  .addParameter("big", std::string(8192, 'x'))
                  .addParameter("c", std::string(8191, 'y'))
                  .addParameter("d", "beyond the slots")
                  .build()
                  ->getResponse());
  // Only the first three parameters are considered, one per slot: big is skipped within that
  // window, and d, the fourth, is left out even though a slot stayed free.
  EXPECT_EQ((Entries{{"a", "1"}, {"c", std::string(8191, 'y')}}), got);
}

// A request already started with start() reports through its handlers, so getResponse gives null
// without waiting.
TEST_F(RequestFixture, GetResponseOnAStartedRequestReturnsNullAtOnce) {
  vexio->script = [](ScriptedVexio& v, const ScriptedVexio::Transfer& t) { v.Complete(t, 200); };
  auto request = Plain()->build();
  ASSERT_TRUE(request->start());
  EXPECT_EQ(nullptr, request->getResponse());
}

// With runInline the script completes the transfer inside the start call, before the request
// learns the transfer's id.
TEST_F(RequestFixture, ACompletionBeforeTheStartCallReturnsIsStillDelivered) {
  vexio->runInline = true;
  vexio->script = [](ScriptedVexio& v, const ScriptedVexio::Transfer& t) { v.Complete(t, 200); };
  ResponsePtr response(Plain()->build()->getResponse());
  ASSERT_TRUE(response);
  EXPECT_EQ(200, response->statusCode());
}

TEST_F(RequestFixture, AnErrorIsRetriedAfterThePolicysWaitAndOnlyTheLastAttemptCounts) {
  auto policy = boost::make_shared<CountingPolicy>();
  policy->retries = 2;
  // Attempts 1 and 2 fail with 503 and attempt 3 completes; every attempt sends headers and a body
  // first.
  vexio->script = [](ScriptedVexio& v, const ScriptedVexio::Transfer& t) {
    v.Headers(t, {{"Attempt", std::to_string(t.id)}});
    v.Body(t, 0, "partial");
    if (t.id < 3)
      v.Fail(t, 503, "HTTP 503 Service Unavailable", "busy");
    else
      v.Complete(t, 200);
  };
  ResponsePtr response(Plain()->setRetryPolicy(policy).build()->getResponse());
  ASSERT_TRUE(response);
  EXPECT_EQ(3u, vexio->Started().size());
  EXPECT_EQ(200, response->statusCode());
  EXPECT_EQ(2, response->retryCount());
  // Only attempt 3's data survives: one Attempt header and "partial" once, not three times over.
  EXPECT_EQ((movra::HeaderList{{"Attempt", "3"}}), response->headers());
  EXPECT_EQ("partial", response->body());
}

TEST_F(RequestFixture, WhenThePolicyGivesUpTheFailedAttemptIsTheResponse) {
  auto policy = boost::make_shared<CountingPolicy>();
  policy->retries = 1;
  vexio->script = [](ScriptedVexio& v, const ScriptedVexio::Transfer& t) {
    // The null fourth argument leaves the response body empty.
    v.Fail(t, 29, "timed out", nullptr);
  };
  ResponsePtr response(Plain()->setRetryPolicy(policy).build()->getResponse());
  ASSERT_TRUE(response);
  // retries = 1 allows one retry, so two attempts start and the second failure becomes the
  // response.
  EXPECT_EQ(2u, vexio->Started().size());
  EXPECT_FALSE(response->succeeded());
  EXPECT_EQ(29, response->statusCode());
  EXPECT_EQ("timed out", response->errorMessage());
  EXPECT_EQ("", response->body());
  EXPECT_EQ(1, response->retryCount());
}

TEST_F(RequestFixture, CancelDuringARetryDelayEndsItAndDeliversTheFailedAttempt) {
  // With the real scale, the policy's 120-second wait would outlast the test unless cancel ends
  // it.
  movra::SetRetryDelayMillisPerSecond(1000);  // a real 120-second delay
  auto policy = boost::make_shared<CountingPolicy>();
  policy->wait = 120;
  std::future<void> asked = policy->asked.get_future();
  vexio->script = [](ScriptedVexio& v, const ScriptedVexio::Transfer& t) {
    v.Fail(t, 503, "HTTP 503", "busy");
  };
  auto request = Plain()->setRetryPolicy(policy).build();
  // getResponse blocks, so it runs on another thread while this one cancels.
  auto waiter = std::async(std::launch::async, [&] { return ResponsePtr(request->getResponse()); });
  // The policy's first question fulfils this future, so the cancel below lands during the retry
  // delay.
  asked.wait();
  EXPECT_TRUE(request->cancel());
  ResponsePtr response = waiter.get();
  ASSERT_TRUE(response);
  EXPECT_EQ(503, response->statusCode());
  // Cancelling during the delay keeps the failed attempt as the response rather than marking it
  // cancelled, and no second attempt starts.
  EXPECT_FALSE(response->cancelled());
  EXPECT_EQ(1u, vexio->Started().size());
}

TEST_F(RequestFixture, CancelReachesTheTransferAndEndsItWithStatus5) {
  // AwaitCancel keeps the transfer open until vexio is told to cancel it.
  vexio->script = [](ScriptedVexio& v, const ScriptedVexio::Transfer& t) { v.AwaitCancel(t); };
  auto request = Plain()->build();
  auto waiter = std::async(std::launch::async, [&] { return ResponsePtr(request->getResponse()); });
  while (vexio->Started().empty()) std::this_thread::yield();
  // The id becomes known only when the start call returns; cancel until the
  // library saw it.
  while (vexio->CancelCalls().empty()) {
    // A cancel issued before the id is known may not reach vexio, so it is repeated until the
    // script records one.
    request->cancel();
    std::this_thread::yield();
  }
  ResponsePtr response = waiter.get();
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->cancelled());
  EXPECT_EQ(5, response->statusCode());
  EXPECT_FALSE(response->succeeded());
}

TEST_F(RequestFixture, ACancelWhileTheStartCallRunsStillReachesTheTransfer) {
  boost::shared_ptr<movra::TransferRequest> request = Plain()->build();
  vexio->runInline = true;
  std::thread ender;
  vexio->script = [&](ScriptedVexio& v, const ScriptedVexio::Transfer& t) {
    // This cancel comes before the start call has returned an id, so the request must hold on to
    // it and pass it on once the id arrives.
    request->cancel();  // the id is not known yet
    // The Transfer is copied into the thread because the script's reference ends when the script
    // returns; the join below must come before the asserts.
    ender = std::thread([&v, t] { v.AwaitCancel(t); });
  };
  ResponsePtr response(request->getResponse());
  ender.join();
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->cancelled());
}

TEST_F(RequestFixture, UploadsSupplyMergedChunkHeadersAndCountChunkAttempts) {
  auto generator = boost::make_shared<FixedGenerator>();
  generator->chunk0 = {{"X-Request-Id", "gen0"}};
  generator->chunk2 = {{"X-Request-Id", "gen2"}, {"Extra", "e"}};
  auto policy = boost::make_shared<CountingPolicy>();
  Entries kind0, kind1, kind2;
  int serverType = -1;
  std::vector<bool> answers;
  // The script reads the chunk headers for kinds 0 to 2, then asks four chunk-retry questions:
  // three for chunk 3 and one for chunk 4.
  vexio->script = [&](ScriptedVexio& v, const ScriptedVexio::Transfer& t) {
    kind0 = v.ChunkHeaders(t, 0);
    kind1 = v.ChunkHeaders(t, 1);
    kind2 = v.ChunkHeaders(t, 2);
    serverType = v.ServerType(t);
    for (uint32_t chunk : {3u, 3u, 3u, 4u}) answers.push_back(v.ChunkRetry(t, 1, chunk, 32));
    v.Complete(t, 201);
  };
  std::unique_ptr<movra::TransferUploadBuilder> builder(engine->createUploadBuilder());
  ResponsePtr response(builder->setUrl("https://h/u")
                           .setSource("/tmp/src")
                           .setTransferType(vexio_transfer_chunked)
                           .setServerType(4)
                           .addChunkHeader0("x-request-id", "own0")
                           .addChunkHeader0("If-Match", "e1")
                           .addChunkHeader2("If-Match", "e1")
                           .setHeaderGenerator(generator)
                           .setRetryPolicy(policy)
                           .build()
                           ->getResponse());
  ASSERT_TRUE(response);
  const auto started = vexio->Started();
  EXPECT_EQ("upload", started[0].kind);
  EXPECT_EQ(vexio_put, started[0].verb);
  EXPECT_EQ("/tmp/src", started[0].path);
  EXPECT_EQ(vexio_transfer_chunked, started[0].type);
  // Kind 0 merges the own If-Match with the generator's X-Request-Id, which replaces the own
  // x-request-id; kind 1 has no entries on either side.
  EXPECT_EQ((Entries{{"If-Match", "e1"}, {"X-Request-Id", "gen0"}}), kind0);
  EXPECT_TRUE(kind1.empty());
  EXPECT_EQ((Entries{{"Extra", "e"}, {"If-Match", "e1"}, {"X-Request-Id", "gen2"}}), kind2);
  EXPECT_EQ(4, serverType);
  // The request counts attempts per chunk: chunk 3 reaches attempts 0, 1 and 2 (true, true, false
  // against chunkLimit 2), and chunk 4 starts again at 0.
  EXPECT_EQ((std::vector<bool>{true, true, false, true}), answers);
  EXPECT_EQ((std::vector<std::string>{"3:0", "3:1", "3:2", "4:0"}), policy->chunkQuestions);
}

TEST_F(RequestFixture, PlainRequestsNeverRetryChunksAndDownloadsAskThePolicy) {
  auto policy = boost::make_shared<CountingPolicy>();
  // Both start opposite to the expected answers, so the asserts prove that each script run
  // actually wrote its answer.
  bool plainAnswer = true, downloadAnswer = false;
  vexio->script = [&](ScriptedVexio& v, const ScriptedVexio::Transfer& t) {
    (t.kind == "send" ? plainAnswer : downloadAnswer) = v.ChunkRetry(t, 1, 0, 29);
    v.Complete(t, 200);
  };
  ResponsePtr(Plain()->setRetryPolicy(policy).build()->getResponse());
  std::unique_ptr<movra::TransferDownloadBuilder> builder(engine->createDownloadBuilder());
  ResponsePtr(builder->setUrl("https://h/d")
                  .setDestination("/tmp/d")
                  .setRetryPolicy(policy)
                  .build()
                  ->getResponse());
  EXPECT_FALSE(plainAnswer);
  EXPECT_TRUE(downloadAnswer);
  // Index 1 is the download, started after the plain request.
  EXPECT_EQ("download", vexio->Started()[1].kind);
  EXPECT_EQ("/tmp/d", vexio->Started()[1].path);
}

TEST_F(RequestFixture, StartedRequestsReportThroughTheirHandlers) {
  std::promise<int> completed;
  std::promise<void> cancelled;
  vexio->script = [](ScriptedVexio& v, const ScriptedVexio::Transfer& t) {
    // Transfer 1 completes and reaches the completion handler; transfer 2 waits to be cancelled
    // and reaches the cancel handler.
    if (t.id == 1)
      v.Complete(t, 202);
    else
      v.AwaitCancel(t);
  };
  auto first = Plain()->build();
  first->setCompletionHandler(
      [&](movra::TransferResponse* r) { completed.set_value(r->statusCode()); });
  ASSERT_TRUE(first->start());
  EXPECT_EQ(202, completed.get_future().get());

  auto second = Plain()->build();
  second->setCancelHandler([&] { cancelled.set_value(); });
  ASSERT_TRUE(second->start());
  second->cancel();
  cancelled.get_future().wait();
}

// Only a waiter lets vexio prepare on its thread, and only a waiter without a
// progress handler lets vexio end the request on its transfer thread (the
// handler may run application code). Downloads and uploads never ask.
TEST_F(RequestFixture, SendFlagsDependOnTheWaiterAndTheProgressHandler) {
  // The three cases cover a waiter alone, a waiter with a progress handler, and a started request
  // with no waiter.
  const unsigned kPrepare = VEXIO_SEND_PREPARE_IN_CALL, kQuick = VEXIO_SEND_QUICK_COMPLETION;
  vexio->script = [](ScriptedVexio& v, const ScriptedVexio::Transfer& t) { v.Complete(t, 200); };
  const struct {
    bool wait, progressHandler;
    unsigned flags;
  } cases[] = {{true, false, kPrepare | kQuick}, {true, true, kPrepare}, {false, false, 0}};
  for (const auto& c : cases) {
    auto request = Plain()->build();
    if (c.progressHandler) request->setProgressHandler([](uint64_t, uint64_t) {});
    std::promise<void> done;
    // A waiter uses getResponse; otherwise the request is started and the completion handler's
    // promise shows when it ended.
    if (c.wait) {
      ResponsePtr(request->getResponse());
    } else {
      request->setCompletionHandler([&](movra::TransferResponse*) { done.set_value(); });
      ASSERT_TRUE(request->start());
      done.get_future().wait();
    }
    // Started().back() is the transfer this case just made.
    EXPECT_EQ(c.flags, vexio->Started().back().sendFlags)
        << "wait " << c.wait << ", progress handler " << c.progressHandler;
  }
  std::unique_ptr<movra::TransferDownloadBuilder> download(engine->createDownloadBuilder());
  ResponsePtr(download->setUrl("https://h/d").build()->getResponse());
  // A download waited on with getResponse still gets no flags.
  EXPECT_EQ(0u, vexio->Started().back().sendFlags);
}

TEST_F(RequestFixture, AnInterruptedWaiterLeavesAndTheTransferGoesOn) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The script holds the transfer until the test releases it after the waiter has left, which
  // shows the transfer outlives the interrupted wait; the shared_future is captured by value.
  vexio->script = [released](ScriptedVexio& v, const ScriptedVexio::Transfer& t) {
    released.wait();
    v.Complete(t, 200);
  };
  auto request = Plain()->build();
  std::atomic<bool> interrupted(false);
  // A boost::thread is used so the wait inside getResponse can be interrupted; the interruption
  // surfaces as boost::thread_interrupted.
  boost::thread waiter([&] {
    try {
      ResponsePtr(request->getResponse());
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  while (vexio->Started().empty()) std::this_thread::yield();
  waiter.interrupt();
  waiter.join();
  EXPECT_TRUE(interrupted);
  // Releasing the script lets the transfer complete, so WaitScripts in TearDown can return.
  release.set_value();
}

// Cases sit on both edges of the 2xx range (199, 200, 299, 300) and show that a cancelled 200 does
// not count as success.
TEST(TransferResponseTest, SucceedsOnlyUncancelledWith2xx) {
  struct Case {
    int status;
    bool cancelled;
    bool succeeded;
  } cases[] = {{199, false, false}, {200, false, true}, {204, false, true}, {299, false, true},
               {300, false, false}, {200, true, false}, {5, true, false}};
  for (const auto& c : cases) {
    movra::TransferResponseImpl response;
    response.setStatusCode(c.status);
    response.setCancelled(c.cancelled);
    EXPECT_EQ(c.succeeded, response.succeeded()) << c.status << " " << c.cancelled;
  }
}

}  // namespace
