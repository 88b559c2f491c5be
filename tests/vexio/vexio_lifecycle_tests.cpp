// Cancellation, destruction, re-entrant and blocking callbacks, queueing and
// connection sharing of vexio handles, through the C interface.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackPeer.h"
#include "TestSupport.h"
#include "VexioTestClient.h"

namespace qova_test {
namespace {

// "/silent" never answers (until the peer stops), "/slow" trickles a large
// body, "/busy" answers 503, everything else answers 200 at once.
void Serve(const PeerRequest& request, PeerConnection& connection) {
  const std::string path = request.Path();
  if (path == "/silent") {
    connection.Pause(20000);
  } else if (path == "/slow") {
    connection.Send("HTTP/1.1 200 OK\r\nContent-Length: 10485760\r\n\r\n");
    for (int i = 0; i < 160 && connection.Send(std::string(65536, 's')); ++i)
      if (!connection.Pause(20)) break;
    connection.Close();
  } else if (path == "/busy") {
    connection.Send(
        LoopbackPeer::Response(503, "Service Unavailable", {{"Retry-After", "1"}}, "busy"));
  } else if (path == "/late") {
    connection.Pause(300);
    connection.Send(LoopbackPeer::Response(200, "OK", {}, path));
  } else {
    connection.Send(LoopbackPeer::Response(200, "OK", {}, path));
  }
}

class LifecycleTest : public ::testing::Test {
 protected:
  LoopbackPeer peer_{&Serve};
  std::string Url(const std::string& path) const { return peer_.BaseUrl() + path; }
};

// A kept connection stays in the driver's poll set between requests. When
// the server closes it while nobody uses it, the driver takes it out once
// rather than waking for it again and again, and the next request, on a new
// connection (often under the same socket number), is watched as it should.
TEST(KeptConnectionTest, ClosedWhileIdleCostsNoSpinAndIsReplaced) {
  LoopbackPeer peer([](const PeerRequest& request, PeerConnection& connection) {
    connection.Send(LoopbackPeer::Response(200, "OK", {}, request.Path()));
    if (request.Path() == "/bye" && connection.Pause(50)) connection.Close();
  });
  VexioClient client;
  Call first;
  client.Send(first, vexio_get, peer.BaseUrl() + "/bye");
  ASSERT_TRUE(first.Wait());
  ASSERT_EQ(first.code, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the peer closes meanwhile
  vexio::VexioDriver& driver = vexio::VexioDriver::Instance();
  const uint64_t before = driver.Rounds();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LT(driver.Rounds() - before, 20u) << "the driver spins on a closed idle connection";

  for (const char* path : {"/again", "/and-again"}) {
    Call next;
    client.Send(next, vexio_get, peer.BaseUrl() + path);
    ASSERT_TRUE(next.Wait());
    EXPECT_EQ(next.code, 200);
    EXPECT_EQ(next.received, path);
  }
  EXPECT_EQ(peer.Connections(), 2);
}

TEST_F(LifecycleTest, CancelFromProgressCallbackEndsWithOneCancellation) {
  VexioClient client(MakeRecord(50));
  Call call;
  std::atomic<int> cancels{0};
  call.onProgress = [&](Call& self, uint64_t, uint64_t) {
    // Twice: the second cancel of the same transfer changes nothing.
    vexioCancel(self.handle, self.id);
    vexioCancel(self.handle, self.id);
    ++cancels;
  };
  ASSERT_NE(client.Send(call, vexio_get, Url("/slow")), 0u);
  ASSERT_TRUE(call.Wait());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a wrong second final
  std::lock_guard<std::mutex> lock(call.mutex);
  EXPECT_EQ(call.final, Call::kCancellation);
  EXPECT_EQ(call.finals, 1);
  EXPECT_GE(cancels.load(), 1);
  EXPECT_LT(call.received.size(), 10485760u);
  EXPECT_EQ(call.callbackThreads.count(std::this_thread::get_id()), 0u);
}

TEST_F(LifecycleTest, ProgressIsRateLimited) {
  VexioClient client(MakeRecord(200));
  Call call;
  const auto start = std::chrono::steady_clock::now();
  client.Send(call, vexio_get, Url("/slow"));  // seconds of trickle
  ASSERT_TRUE(call.Wait());
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  std::lock_guard<std::mutex> lock(call.mutex);
  ASSERT_EQ(call.final, Call::kCompletion);
  // One report per period at most, then the closing one with everything.
  EXPECT_LE(call.progress.size(), static_cast<size_t>(elapsed / 200 + 2));
  EXPECT_GE(call.progress.size(), 2u);
  EXPECT_EQ(call.progress.back().first, 10485760u);
  EXPECT_EQ(call.progress.back().second, 10485760u);
  for (size_t i = 0; i + 1 < call.progress.size(); ++i) {
    EXPECT_LE(call.progress[i].first, call.progress[i + 1].first);
    EXPECT_EQ(call.progress[i].second, 10485760u);
  }
}

// A request waiting for its answer moves nothing: no report until bytes move,
// however many periods pass (a thousand held long polls would otherwise cost
// a callback each per period).
TEST_F(LifecycleTest, ProgressIsReportedOnlyWhenItMoves) {
  VexioClient client(MakeRecord(20));
  Call call;
  client.Send(call, vexio_get, Url("/late"));  // 300 ms of silence, then the answer
  ASSERT_TRUE(call.Wait());
  std::lock_guard<std::mutex> lock(call.mutex);
  ASSERT_EQ(call.final, Call::kCompletion);
  ASSERT_FALSE(call.progress.empty());
  for (const auto& report : call.progress)
    EXPECT_EQ(report.first, 5u) << "a report before any byte moved";
}

// The transfer kit sleeps inside its error callback before retrying, starts
// the retry from there, and may be cancelled meanwhile from another thread.
TEST_F(LifecycleTest, BlockingErrorCallbackStallsNothing) {
  VexioClient client;
  Call retry;
  std::atomic<bool> retryFinished{false};
  Call failing;
  failing.onError = [&](Call& self) {
    // A transfer started from inside the callback, waited for right here.
    client.Send(retry, vexio_get, Url("/silent"));
    retryFinished = retry.Wait(20);
  };
  client.Send(failing, vexio_get, Url("/busy"));

  // While the error callback blocks, other transfers still run...
  Call other;
  client.Send(other, vexio_get, Url("/other"));
  ASSERT_TRUE(other.Wait());
  EXPECT_EQ(other.code, 200);
  // ...and cancelling the blocked transfer adds no second final callback.
  qova_test::WaitUntil([&] { return retry.id != 0; }, std::chrono::seconds(1));
  vexioCancel(client.Handle(), failing.id);
  // Cancelling the retry started from the callback releases it.
  ASSERT_NE(retry.id.load(), 0u);
  EXPECT_EQ(vexioCancel(client.Handle(), retry.id), 0);
  ASSERT_TRUE(failing.Wait());
  EXPECT_TRUE(retryFinished.load());
  EXPECT_EQ(retry.final, Call::kCancellation);
  EXPECT_EQ(retry.Finals(), 1);
  EXPECT_EQ(failing.final, Call::kError);
  EXPECT_EQ(failing.code, 503);
  EXPECT_EQ(failing.Finals(), 1);
}

TEST_F(LifecycleTest, DestroyCancelsRunningAndQueuedTransfers) {
  auto client = std::make_unique<VexioClient>(MakeRecord(2000, 60, 10485760, 2));
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < 5; ++i) {
    calls.emplace_back(new Call);
    ASSERT_NE(client->Send(*calls.back(), vexio_get, Url("/silent")), 0u);
  }
  // Let the first two reach the peer; the other three wait in the queue.
  qova_test::WaitUntil([&] { return peer_.Requests().size() >= 2; }, std::chrono::seconds(2));
  ASSERT_EQ(peer_.Requests().size(), 2u);
  void*& handle = client->HandleRef();
  ASSERT_EQ(vexioDestroy(&handle), 0);
  EXPECT_EQ(handle, nullptr);
  // Every callback has run by now; none comes later.
  for (auto& call : calls) {
    std::lock_guard<std::mutex> lock(call->mutex);
    EXPECT_EQ(call->finals, 1);
    EXPECT_EQ(call->final, Call::kCancellation);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (auto& call : calls) EXPECT_EQ(call->Finals(), 1);
  EXPECT_EQ(peer_.Requests().size(), 2u);
  EXPECT_EQ(vexioCancel(calls[0]->handle, calls[0]->id), -1);  // a destroyed handle is unknown
}

TEST_F(LifecycleTest, DestroyFromAnotherHandlesCallback) {
  VexioClient a;
  auto b = std::make_unique<VexioClient>();
  Call stuck1, stuck2;
  b->Send(stuck1, vexio_get, Url("/silent"));
  b->Send(stuck2, vexio_get, Url("/silent"));
  std::atomic<int> destroyResult{1};
  Call trigger;
  trigger.onFinal = [&](Call&) { destroyResult = vexioDestroy(&b->HandleRef()); };
  a.Send(trigger, vexio_get, Url("/now"));
  ASSERT_TRUE(trigger.Wait());
  EXPECT_EQ(destroyResult.load(), 0);
  EXPECT_EQ(stuck1.Finals(), 1);
  EXPECT_EQ(stuck2.Finals(), 1);
  EXPECT_EQ(stuck1.final, Call::kCancellation);
}

TEST_F(LifecycleTest, DestroyFromOwnCallbackSuppressesLaterCallbacks) {
  auto client = std::make_unique<VexioClient>(MakeRecord(50));
  Call call;
  std::atomic<int> progressAfterDestroy{0};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> destroyReturned{false};
  call.onProgress = [&](Call&, uint64_t, uint64_t) {
    if (destroyed) ++progressAfterDestroy;
    if (!destroyed.exchange(true)) {
      vexioDestroy(&client->HandleRef());
      destroyReturned = true;
    }
  };
  client->Send(call, vexio_get, Url("/slow"));
  qova_test::WaitUntil([&] { return destroyReturned.load(); }, std::chrono::seconds(2));
  ASSERT_TRUE(destroyReturned.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(call.Finals(), 0);
  EXPECT_EQ(progressAfterDestroy.load(), 0);
  EXPECT_EQ(client->Handle(), nullptr);
}

TEST_F(LifecycleTest, QueueRunsByPriorityThenArrival) {
  VexioClient client(MakeRecord(2000, 60, 10485760, 1));
  Call first;
  client.Send(first, vexio_get, Url("/late"));  // holds the only slot for a while
  struct Queued {
    const char* path;
    vexio_priority priority;
  };
  const Queued queued[] = {{"/p4", vexio_priority_4},
                           {"/p0", vexio_priority_0},
                           {"/p2a", vexio_priority_2},
                           {"/p2b", vexio_priority_2}};
  std::vector<std::unique_ptr<Call>> calls;
  for (const Queued& q : queued) {
    calls.emplace_back(new Call);
    client.Send(*calls.back(), vexio_get, Url(q.path), 0, q.priority);
  }
  for (auto& call : calls) ASSERT_TRUE(call->Wait());
  std::vector<std::string> order;
  for (const PeerRequest& request : peer_.Requests()) order.push_back(request.Path());
  EXPECT_EQ(order, (std::vector<std::string>{"/late", "/p0", "/p2a", "/p2b", "/p4"}));
}

TEST_F(LifecycleTest, HandlePerRequestSharesOneConnection) {
  for (int i = 0; i < 20; ++i) {
    VexioClient client;
    Call call;
    client.Send(call, vexio_get, Url("/n" + std::to_string(i)));
    ASSERT_TRUE(call.Wait());
    ASSERT_EQ(call.code, 200);
  }
  EXPECT_EQ(peer_.Connections(), 1);
}

// The send flags move work off the callback pool, never a final callback onto
// the starting thread, and only a success onto the transfer thread.
TEST_F(LifecycleTest, SendFlagsMovePreparationAndQuickSuccessesOnly) {
  const unsigned kPrepare = VEXIO_SEND_PREPARE_IN_CALL, kQuick = VEXIO_SEND_QUICK_COMPLETION;
  const int kBadVerb = 9;  // kept as int: not a value of the enumeration
  const struct {
    unsigned flags;
    int verb;
    const char* path;
    Call::Final final;
    bool preparedHere, endedOnDriver;
  } cases[] = {
      {0, vexio_get, "/ok", Call::kCompletion, false, false},
      {kPrepare, vexio_get, "/ok", Call::kCompletion, true, false},
      {kQuick, vexio_get, "/ok", Call::kCompletion, false, true},
      {kPrepare | kQuick, vexio_get, "/ok", Call::kCompletion, true, true},
      {kPrepare | kQuick, vexio_get, "/busy", Call::kError, true, false},
      // Fails inside the preparation: the error is still delivered elsewhere.
      {kPrepare | kQuick, kBadVerb, "/ok", Call::kError, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.flags) + " " + c.path + " verb " + std::to_string(c.verb));
    VexioClient client;
    Call call;
    ASSERT_NE(
        client.SendWithFlags(call, static_cast<vexio_http_verb>(c.verb), Url(c.path), c.flags), 0u);
    ASSERT_TRUE(call.Wait());
    std::lock_guard<std::mutex> lock(call.mutex);
    EXPECT_EQ(c.final, call.final);
    if (c.verb == vexio_get)
      EXPECT_EQ(c.preparedHere, call.prepareThread == std::this_thread::get_id());
    EXPECT_EQ(0u, call.callbackThreads.count(std::this_thread::get_id()));
    EXPECT_EQ(c.endedOnDriver, call.finalOnDriver);
  }
}

// A request left for its caller runs inside vexioRunLeftRequest: a success is
// delivered there, on the caller's thread; an error or a cancellation (before
// the run or from another thread during it) arrives elsewhere, as ever.
TEST_F(LifecycleTest, ARequestLeftForItsCallerRunsInTheRunCall) {
  const unsigned kAll =
      VEXIO_SEND_PREPARE_IN_CALL | VEXIO_SEND_QUICK_COMPLETION | VEXIO_SEND_RUN_BY_CALLER;
  enum Cancel { kNever, kBeforeRun, kDuringRun };
  const struct {
    const char* path;
    Cancel cancel;
    Call::Final final;
    bool endedHere;
  } cases[] = {
      {"/ok", kNever, Call::kCompletion, true},
      {"/busy", kNever, Call::kError, false},
      {"/ok", kBeforeRun, Call::kCancellation, false},
      {"/silent", kDuringRun, Call::kCancellation, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " cancel " + std::to_string(c.cancel));
    VexioClient client;
    Call call;
    call.timeout = 10;  // a stop that never lands ends in a time-out, not a hang
    ASSERT_NE(client.SendWithFlags(call, vexio_get, Url(c.path), kAll), 0u);
    if (c.cancel == kBeforeRun) vexioCancel(client.Handle(), call.id);
    std::thread canceller;
    if (c.cancel == kDuringRun)
      canceller = std::thread([&] {
        for (int i = 0; i < 10000 && call.Finals() == 0; ++i) {
          vexioCancel(client.Handle(), call.id);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    vexioRunLeftRequest();
    if (c.endedHere) EXPECT_EQ(1, call.Finals()) << "not delivered inside the run";
    ASSERT_TRUE(call.Wait());
    if (canceller.joinable()) canceller.join();
    std::lock_guard<std::mutex> lock(call.mutex);
    EXPECT_EQ(c.final, call.final);
    EXPECT_EQ(c.endedHere, call.callbackThreads.count(std::this_thread::get_id()) == 1);
    EXPECT_FALSE(call.finalOnDriver);
  }
  EXPECT_EQ(peer_.Connections(), 1) << "the caller's runs keep their connection";
}

TEST_F(LifecycleTest, ConcurrentStartsAndCancelsFromManyThreads) {
  VexioClient client(MakeRecord(2000, 60, 10485760, 4));
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::unique_ptr<Call>> calls(kThreads * kEach);
  for (auto& call : calls) call.reset(new Call);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Call& call = *calls[t * kEach + i];
        client.Send(call, vexio_get, Url(i % 2 ? "/silent" : "/quick"));
        if (i % 2) vexioCancel(client.Handle(), call.id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(calls[i]->Wait());
    EXPECT_EQ(calls[i]->Finals(), 1);
    EXPECT_EQ(calls[i]->final, (i % kEach) % 2 ? Call::kCancellation : Call::kCompletion);
  }
}

}  // namespace
}  // namespace qova_test
