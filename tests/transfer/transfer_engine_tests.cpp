// The engine over a scripted vexio: creation record, callback registration,
// context registration and finishing, routing, foreign handles, logging.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <future>

#include "ScriptedVexio.h"
#include "qova/QOVALogger.h"
#include "transfer/TELogger.h"
#include "transfer/TransferEngineImpl.h"
#include "transfer/TransferResponse.h"
#include "transfer/TransferRequest.h"
#include "transfer/TransferBuilder.h"

namespace {

using qova_test::ScriptedVexio;

// Stores each line with its level under a mutex, because the engine can log from transfer threads.
// logv discards its input; logf formats into 256 bytes, which vsnprintf truncates, and passes the
// result to log.
class RecordingLogger : public movra::Logger {
 public:
  void log(int level, const char* text) override {
    std::lock_guard<std::mutex> lock(mutex);
    lines.emplace_back(level, text);
  }
  void logv(int, const char*, va_list) override {}
  void logf(int level, const char* format, ...) override {
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log(level, text);
  }
  bool isEnabled(int) override { return true; }
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> lines;
};

// Records what reaches a responder.
class RecordingResponder : public movra::TransferResponder {
 public:
  // Only the code and the first text are recorded, so the second text never shows up in events.
  void onError(int code, const char* a, const char*) override {
    Note("error " + std::to_string(code) + " " + a);
  }
  void onComplete(int status) override { Note("complete " + std::to_string(status)); }
  void onCancel() override { Note("cancel"); }
  void onRead(int, uint64_t, const char*, uint64_t) override {}
  void addHeaders(char*, unsigned, unsigned* n) override { *n = 0; }
  void addParameters(char*, unsigned, unsigned* n) override { *n = 0; }
  void onWrite(int, char*, uint64_t, uint64_t* n) override { *n = 0; }
  void onResponseHeaders(const vexio_header_pair*, unsigned) override {}
  void onProgress(uint64_t done, uint64_t total) override {
    Note("progress " + std::to_string(done));
  }
  // 17 and 4 are distinct values that the routing test expects to see returned on the vexio side.
  void getTimeout(int* out) override { *out = 17; }
  void addChunkHeaders(int, uint32_t, uint32_t, char*, unsigned, unsigned* n) override { *n = 0; }
  void getServerType(int* out) override { *out = 4; }
  bool shouldRetryChunk(int, uint32_t, int, uint32_t) override { return true; }
  void Note(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
    cond.notify_all();
  }
  // Blocks until at least count events have arrived, then returns a copy of all of them, which can
  // be more than count.
  std::vector<std::string> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [&] { return events.size() >= count; });
    return events;
  }
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<std::string> events;
};

// Each test builds a scripted vexio, a recording logger and an engine over both. TearDown waits
// for running scripts before it drops the engine, so no script calls into a destroyed engine.
struct EngineFixture : ::testing::Test {
  boost::shared_ptr<ScriptedVexio> vexio = boost::make_shared<ScriptedVexio>();
  boost::shared_ptr<RecordingLogger> logger = boost::make_shared<RecordingLogger>();
  boost::shared_ptr<movra::TransferEngineImpl> engine =
      movra::TransferEngineImpl::create("/tmp/engine-folder", logger, vexio);
  void TearDown() override {
    vexio->WaitScripts();
    engine.reset();
  }
};

TEST_F(EngineFixture, CreatesTheHandleWithTheKitsRecordAndRegistersItsCallbacks) {
  const vexio_create_record r = vexio->CreateRecord();
  // The record's fields are compared one by one, so a mismatch names the index of the field that
  // differs.
  const uint32_t words[] = {r.policy,
                            r.activeTransferLimit,
                            r.workerPoolLowerLimit,
                            r.workerPoolUpperLimit,
                            r.suggestedMinChunkSizeLow,
                            r.suggestedMinChunkSizeHigh,
                            r.cacheSizeLimitLow,
                            r.cacheSizeLimitHigh,
                            r.progressPeriod,
                            r.tryChunkingUploads,
                            r.tryChunkingDownloads,
                            r.useAdaptiveStrategy,
                            r.tryToCache,
                            r.initialWorkerCount,
                            r.tryPersistentConnections,
                            r.timeout,
                            r.reserved};
  const uint32_t expected[] = {0, 8, 2, 16, 10485760, 0, 536870912, 0, 2000,
                               0, 1, 0, 0,  8,        0, 60,        0};
  for (size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i)
    EXPECT_EQ(expected[i], words[i]) << "word " << i;
  EXPECT_STREQ("/tmp/engine-folder", r.folder);
  // The engine registers callbacks but neither the monitor nor the content-length callback, and
  // the logging context it passes is its logger.
  EXPECT_TRUE(vexio->AnyCallbackRegistered());
  EXPECT_FALSE(vexio->monitorRegistered);
  EXPECT_FALSE(vexio->contentLengthRegistered);
  EXPECT_EQ(logger.get(), vexio->LoggingContext());

  // Destroying the engine destroys the vexio handle and removes all the callbacks it had
  // registered.
  engine.reset();
  EXPECT_TRUE(vexio->Destroyed());
  EXPECT_FALSE(vexio->AnyCallbackRegistered());
}

TEST_F(EngineFixture, RoutesEveryEventToTheTransfersResponderAndFinishesTheContext) {
  auto responder = boost::make_shared<RecordingResponder>();
  int timeout = 0, serverType = 0, ssl = 0;
  bool chunkRetry = false;
  // The script asks the transfer's callbacks for timeout, server type, SSL policy and chunk retry,
  // then reports progress and completion.
  vexio->script = [&](ScriptedVexio& v, const ScriptedVexio::Transfer& t) {
    timeout = v.Timeout(t);
    serverType = v.ServerType(t);
    ssl = v.SslPolicy(t);
    chunkRetry = v.ChunkRetry(t, 1, 0, 32);
    v.Progress(t, 5, 10);
    v.Complete(t, 201);
  };
  const unsigned long id = engine->upload(vexio_post, "https://h/u", "/tmp/f",
                                          vexio_transfer_chunked, vexio_priority_3, responder);
  EXPECT_NE(0u, id);
  // Only progress and completion become responder events; answering the queries records nothing.
  EXPECT_EQ((std::vector<std::string>{"progress 5", "complete 201"}), responder->WaitFor(2));
  vexio->WaitScripts();
  engine.reset();
  EXPECT_EQ(17, timeout);
  EXPECT_EQ(4, serverType);
  EXPECT_EQ(1, ssl);  // the engine's policy, not the responder's
  EXPECT_TRUE(chunkRetry);
}

TEST_F(EngineFixture, AFinalCallbackDuringTheStartCallLeavesNoContextBehind) {
  // The transfer did start, so its id is reported; its context is already gone.
  vexio->runInline = true;
  // Because runInline is set, the script runs inside sendRequest, so the transfer has completed
  // before sendRequest returns.
  vexio->script = [](ScriptedVexio& v, const ScriptedVexio::Transfer& t) { v.Complete(t, 200); };
  auto responder = boost::make_shared<RecordingResponder>();
  EXPECT_NE(0u, engine->sendRequest(vexio_get, "https://h/", vexio_priority_2, false, responder));
  EXPECT_EQ(0u, engine->activeTransferCount());
  // A use count of 1 means only the test still holds the responder.
  EXPECT_EQ(1, responder.use_count());  // the context released it
  EXPECT_EQ((std::vector<std::string>{"complete 200"}), responder->events);
}

TEST_F(EngineFixture, ARefusedStartReportsZeroAndKeepsNothing) {
  // A refused start returns id 0, keeps no context and does not hold on to the responder.
  vexio->refuseStarts = true;
  auto responder = boost::make_shared<RecordingResponder>();
  EXPECT_EQ(0u, engine->download("https://h/", "/tmp/x", vexio_transfer_default, vexio_priority_2,
                                 responder));
  EXPECT_EQ(0u, engine->activeTransferCount());
  EXPECT_EQ(1, responder.use_count());
}

TEST_F(EngineFixture, ACallbackWithAForeignHandleChangesNothing) {
  std::promise<void> foreignDone;
  std::promise<void> release;
  vexio->script = [&](ScriptedVexio& v, const ScriptedVexio::Transfer& t) {
    // First completes with a handle the engine never issued, then waits until the test has checked
    // that nothing changed before it completes the real transfer.
    v.CompleteWithHandle(t, reinterpret_cast<void*>(0x9999), 500);
    foreignDone.set_value();
    release.get_future().wait();
    v.Complete(t, 204);
  };
  auto responder = boost::make_shared<RecordingResponder>();
  engine->sendRequest(vexio_get, "https://h/", vexio_priority_2, false, responder);
  foreignDone.get_future().wait();
  EXPECT_TRUE(responder->events.empty());
  EXPECT_EQ(1u, engine->activeTransferCount());
  release.set_value();
  EXPECT_EQ((std::vector<std::string>{"complete 204"}), responder->WaitFor(1));
  vexio->WaitScripts();
}

TEST_F(EngineFixture, ErrorListenersHearEveryErrorBeforeTheResponder) {
  struct Listener : movra::TransferErrorListener {
    std::vector<std::string> heard;
    void onError(int code, const char* text) override {
      heard.push_back(std::to_string(code) + text);
    }
  };
  auto listener = boost::make_shared<Listener>();
  // The listener hears the failure's code and first text before the responder's onError runs.
  engine->addErrorListener(listener);
  vexio->runInline = true;
  vexio->script = [](ScriptedVexio& v, const ScriptedVexio::Transfer& t) {
    v.Fail(t, 32, "reset", "B");
  };
  auto responder = boost::make_shared<RecordingResponder>();
  engine->sendRequest(vexio_get, "https://h/", vexio_priority_2, false, responder);
  EXPECT_EQ(std::vector<std::string>{"32reset"}, listener->heard);
  EXPECT_EQ(std::vector<std::string>{"error 32 reset"}, responder->events);
}

TEST_F(EngineFixture, KeyedTransfersReachTheHandlersStoredUnderTheirKey) {
  std::vector<std::string> seen;
  // The completion and chunk-retry handlers are stored under key "k". The retry handler returns
  // true only for code 29.
  engine->connectCompletion("k", [&](const std::string& name, int status, int user) {
    seen.push_back(name + " " + std::to_string(status) + " " + std::to_string(user));
  });
  engine->connectChunkErrorRetry(
      "k", [](const std::string&, int, uint32_t, int code, uint32_t, int) { return code == 29; });
  bool retry29 = false, retryAfterDisconnect = true;
  vexio->runInline = true;
  vexio->script = [&](ScriptedVexio& v, const ScriptedVexio::Transfer& t) {
    retry29 = v.ChunkRetry(t, 1, 0, 29);
    // After disconnect, the retry query for the same code returns false and the completion is
    // dropped, so seen stays empty.
    engine->disconnect("k");
    retryAfterDisconnect = v.ChunkRetry(t, 1, 0, 29);
    v.Complete(t, 200);  // no handler any more: dropped
  };
  // A handler under a different key, which must not answer for transfers under "k".
  engine->connectProgress("other", [](const std::string&, uint64_t, uint64_t, int) {});
  EXPECT_NE(0u,
            engine->sendRequest("k", "name", vexio_get, "https://h/", vexio_priority_2, false, 42));
  EXPECT_TRUE(retry29);
  EXPECT_FALSE(retryAfterDisconnect);
  EXPECT_TRUE(seen.empty());

  engine->connectCompletion("k", [&](const std::string& name, int status, int user) {
    seen.push_back(name + " " + std::to_string(status) + " " + std::to_string(user));
  });
  vexio->script = [](ScriptedVexio& v, const ScriptedVexio::Transfer& t) { v.Complete(t, 200); };
  // Once a completion handler is reconnected under "k", the download's name, status and user value
  // 7 arrive as "dl 200 7".
  engine->download("k", "dl", "https://h/", "/tmp/x", vexio_transfer_default, vexio_priority_2, 7);
  EXPECT_EQ(std::vector<std::string>{"dl 200 7"}, seen);
}

TEST_F(EngineFixture, LibraryLogLinesAreMappedAndTheChattiestDropped) {
  // Library levels 0 to 4 become kit levels 0, 2, 3, 4 and 6, with the prefix "[VEXIO]: ". Level
  // 5, negative levels and a null context produce no line.
  vexio_logging_callback log = vexio->LoggingCallback();
  ASSERT_NE(nullptr, log);
  const struct { int library, kit; } table[] = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {4, 6}};
  for (const auto& row : table) log(row.library, "m", vexio->LoggingContext());
  log(5, "dropped", vexio->LoggingContext());
  log(-1, "dropped", vexio->LoggingContext());
  log(0, "no logger", nullptr);
  ASSERT_EQ(5u, logger->lines.size());
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(table[i].kit, logger->lines[i].first);
    EXPECT_EQ("[VEXIO]: m", logger->lines[i].second);
  }
}

// vexio's lines are wanted only where the kit's logger would write them: the
// network layer's logger is enabled while an application log callback is
// installed, and each engine asks once, when it is made.
void IgnoreLine(_QOVALogLevel, const std::string&) {}
TEST(EngineLoggingTest, VexioLinesAreTakenOnlyWhileALogSinkIsInstalled) {
  // One engine is created without a log callback and one with, and the logging callback is offered
  // to vexio only in the second case.
  for (bool sink : {false, true}) {
    QOVALogger::SetLogCallback(sink ? &IgnoreLine : nullptr);
    auto vexio = boost::make_shared<ScriptedVexio>();
    auto engine =
        movra::TransferEngineImpl::create("/tmp", boost::make_shared<TavroQOVA::TELogger>(), vexio);
    EXPECT_EQ(sink, vexio->LoggingCallback() != nullptr) << "sink " << sink;
  }
  // Clears the global callback so that it does not carry over into other tests.
  QOVALogger::SetLogCallback(nullptr);
}

TEST_F(EngineFixture, DestroyingTheEngineEndsAWaitingRequestAsCancelled) {
  // The script never ends the transfer; only the engine's destruction can.
  vexio->script = [](ScriptedVexio&, const ScriptedVexio::Transfer&) {};
  std::unique_ptr<movra::TransferRequestBuilder> builder(engine->createRequestBuilder());
  boost::shared_ptr<movra::TransferRequest> request = builder->setUrl("https://h/").build();
  // getResponse blocks on a separate thread until the transfer ends.
  auto waiter = std::async(std::launch::async, [&] {
    return std::unique_ptr<movra::TransferResponse>(request->getResponse());
  });
  while (engine->activeTransferCount() == 0) std::this_thread::yield();
  engine.reset();
  auto response = waiter.get();
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->cancelled());
  // The cancelled response reports status code 5.
  EXPECT_EQ(5, response->statusCode());
}

}  // namespace
