// The long-poll registry base: entry validity, storing, replacing and
// removing entries, and the rule that StartPolling/StopPolling run without
// the registry's mutex held (a worker reads its entry back while it runs).

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "qova/QOVAError.h"
#include "qova/QOVAFileObj.h"
#include "qova/QOVARemotePollInf.h"

using namespace TavroQOVA;

namespace {

QOVAError ChangesA(QOVAFileObjList&, void*) { return QOVAError(QOVA_OK); }
QOVAError ChangesB(QOVAFileObjList&, void*) { return QOVAError(QOVA_OK); }

QOVAAuthHandle User(const std::string& key) {
  QOVAAuthHandle auth;
  auth.AuthKey(key);
  return auth;
}

QOVALPEntry Entry(const std::string& key, QOVALongPollCallback callback = ChangesA,
                  const std::string& authKey = "session-1") {
  return QOVALPEntry(User(authKey), key, callback, nullptr);
}

enum class Outcome { Accept, Refuse, Throw };

// Records every start and stop; can refuse or throw, and can run a real
// worker thread that reads its entry back through Owner until interrupted.
class RecordingPoll : public QOVARemotePollInf {
 public:
  bool Setup() override { return true; }
  bool Teardown() override { return true; }

  bool StartPolling(QOVALPEntry& entry) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      started.push_back(entry);
    }
    if (startOutcome == Outcome::Throw) throw std::runtime_error("start failed");
    if (startOutcome == Outcome::Refuse) return false;
    if (withWorker) StartWorker(entry);
    return true;
  }

  bool StopPolling(QOVALPEntry& entry) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopped.push_back(entry);
    }
    if (stopOutcome == Outcome::Throw) throw std::runtime_error("stop failed");
    if (entry.Thread) {
      entry.Thread->interrupt();
      entry.Thread->join();  // throws when called from the worker itself
    }
    return stopOutcome == Outcome::Accept;
  }

  std::string ExtendedErrInfo() { return GetExtendedErrInfo(); }

  std::vector<QOVALPEntry> Started() {
    std::lock_guard<std::mutex> lock(mutex);
    return started;
  }
  std::vector<QOVALPEntry> Stopped() {
    std::lock_guard<std::mutex> lock(mutex);
    return stopped;
  }

  Outcome startOutcome = Outcome::Accept;
  Outcome stopOutcome = Outcome::Accept;
  bool withWorker = false;
  // Set by the worker: its first FindLPEntry returned while StartPolling was
  // still running, i.e. the registry did not hold its mutex across the call.
  std::atomic<bool> readDuringStart{false};
  std::atomic<int> lastSleepSeen{-1};
  std::atomic<bool> workerEnded{false};
  // The worker removes its own entry on its first cycle; the result lands here.
  bool workerRemovesItself = false;
  std::promise<bool> selfRemoval;

 private:
  void StartWorker(QOVALPEntry& entry) {
    entry.Owner = this;
    auto firstRead = std::make_shared<std::promise<void>>();
    std::future<void> firstReadDone = firstRead->get_future();
    QOVALPEntry copy = entry;
    entry.Thread = boost::make_shared<boost::thread>([this, copy, firstRead]() mutable {
      bool signalled = false;
      try {
        for (;;) {
          QOVALPEntry current = copy.Owner->FindLPEntry(copy.Key);
          if (!signalled) {
            signalled = true;
            firstRead->set_value();
          }
          if (current.IsValid()) lastSleepSeen = current.SleepTime;
          if (workerRemovesItself && current.IsValid()) {
            selfRemoval.set_value(copy.Owner->RemoveLPEntry(copy));
            workerRemovesItself = false;
          }
          boost::this_thread::interruption_point();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      } catch (const boost::thread_interrupted&) {
      }
      workerEnded = true;
    });
    readDuringStart = firstReadDone.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  }

  std::mutex mutex;
  std::vector<QOVALPEntry> started;
  std::vector<QOVALPEntry> stopped;
};

bool WaitFor(const std::function<bool()>& condition) {
  return qova_test::WaitUntil(condition, std::chrono::seconds(5), std::chrono::milliseconds(1));
}

TEST(PollEntry, DefaultsAndCopiesShareClientAndThread) {
  QOVALPEntry empty;
  EXPECT_TRUE(empty.Key.empty());
  EXPECT_EQ(nullptr, empty.Callback);
  EXPECT_EQ(nullptr, empty.Owner);
  EXPECT_EQ(nullptr, empty.UserData);
  EXPECT_FALSE(empty.ForcePosixPaths);
  EXPECT_EQ(0, empty.ForceCheckJournalCount);
  EXPECT_EQ(0, empty.JournalReadRequested);
  EXPECT_EQ(0, empty.SleepTime);
  EXPECT_FALSE(empty.Thread);
  EXPECT_FALSE(empty.IsValid());

  int data = 0;
  QOVALPEntry entry(User("s"), "k", ChangesA, &data);
  EXPECT_TRUE(entry.IsValid());
  EXPECT_EQ(&data, entry.UserData);
  entry.Thread = boost::make_shared<boost::thread>([] {});
  QOVALPEntry copy = entry;
  EXPECT_EQ(entry.Thread.get(), copy.Thread.get());
  copy.SleepTime = 5;
  EXPECT_EQ(0, entry.SleepTime);
  entry.Thread->join();
}

TEST(PollRegistry, InvalidEntriesAreRefusedWithoutSideEffects) {
  struct Case {
    const char* key;
    const char* authKey;
  };
  const Case cases[] = {{"", "session"}, {"conn", ""}, {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("key='") + c.key + "' auth='" + c.authKey + "'");
    RecordingPoll poll;
    QOVALPEntry entry = Entry(c.key, ChangesA, c.authKey);
    EXPECT_FALSE(poll.SetLPEntry(entry));
    EXPECT_FALSE(poll.UpdateLPEntry(entry));
    EXPECT_FALSE(poll.RemoveLPEntry(entry));
    EXPECT_FALSE(poll.HasLPEntry(c.key));
    EXPECT_TRUE(poll.Started().empty());
    EXPECT_TRUE(poll.Stopped().empty());
  }
}

TEST(PollRegistry, UnknownKeysFindNothingAndStopNothing) {
  RecordingPoll poll;
  QOVALPEntry found = poll.FindLPEntry("missing");
  EXPECT_TRUE(found.Key.empty());
  EXPECT_FALSE(found.IsValid());
  EXPECT_FALSE(poll.HasLPEntry("missing"));

  QOVAAuthHandle auth = User("session-1");
  EXPECT_FALSE(poll.RemoveLPEntry(auth, "missing"));
  QOVALPEntry entry = Entry("missing");
  EXPECT_FALSE(poll.RemoveLPEntry(entry));
  EXPECT_TRUE(poll.Stopped().empty());
}

TEST(PollRegistry, SetStartsPollingThenStoresOrReplaces) {
  RecordingPoll poll;
  QOVALPEntry first = Entry("conn", ChangesA);
  first.SleepTime = 7;
  ASSERT_TRUE(poll.SetLPEntry(first));
  ASSERT_EQ(1u, poll.Started().size());
  EXPECT_EQ("conn", poll.Started()[0].Key);
  QOVALPEntry stored = poll.FindLPEntry("conn");
  EXPECT_EQ(ChangesA, stored.Callback);
  EXPECT_EQ(7, stored.SleepTime);

  // The base registry leaves the same-callback decision to StartPolling; it
  // stores whatever StartPolling accepted.
  QOVALPEntry second = Entry("conn", ChangesB);
  ASSERT_TRUE(poll.SetLPEntry(second));
  EXPECT_EQ(2u, poll.Started().size());
  EXPECT_EQ(ChangesB, poll.FindLPEntry("conn").Callback);
  EXPECT_EQ(0, poll.FindLPEntry("conn").SleepTime);
  EXPECT_TRUE(poll.Stopped().empty());
}

TEST(PollRegistry, RefusedOrThrowingStartStoresNothing) {
  for (Outcome outcome : {Outcome::Refuse, Outcome::Throw}) {
    RecordingPoll poll;
    poll.startOutcome = outcome;
    QOVALPEntry entry = Entry("conn");
    EXPECT_FALSE(poll.SetLPEntry(entry));
    EXPECT_EQ(1u, poll.Started().size());
    EXPECT_FALSE(poll.HasLPEntry("conn"));
  }
}

TEST(PollRegistry, UpdateStoresWithoutStartingOrStopping) {
  RecordingPoll poll;
  QOVALPEntry entry = Entry("conn");
  entry.SleepTime = 3;
  ASSERT_TRUE(poll.UpdateLPEntry(entry));  // not stored before: inserted
  EXPECT_TRUE(poll.HasLPEntry("conn"));
  entry.SleepTime = 9;
  ASSERT_TRUE(poll.UpdateLPEntry(entry));
  EXPECT_EQ(9, poll.FindLPEntry("conn").SleepTime);
  EXPECT_TRUE(poll.Started().empty());
  EXPECT_TRUE(poll.Stopped().empty());
}

TEST(PollRegistry, SleepTimeChangesOnlyThatFieldOfAStoredEntry) {
  RecordingPoll poll;
  EXPECT_FALSE(poll.UpdateLPSleepTime("conn", 5));  // nothing stored
  QOVALPEntry entry = Entry("conn");
  entry.ForceCheckJournalCount = 4;
  ASSERT_TRUE(poll.UpdateLPEntry(entry));
  ASSERT_TRUE(poll.UpdateLPSleepTime("conn", 300));
  const QOVALPEntry stored = poll.FindLPEntry("conn");
  EXPECT_EQ(300, stored.SleepTime);
  EXPECT_EQ(4, stored.ForceCheckJournalCount);
  EXPECT_EQ(entry.Key, stored.Key);
  EXPECT_TRUE(poll.Started().empty());
}

TEST(PollRegistry, RemoveStopsTheStoredEntryAndReportsTheStop) {
  struct Case {
    Outcome stop;
    bool expected;
  };
  for (const Case& c :
       {Case{Outcome::Accept, true}, Case{Outcome::Refuse, false}, Case{Outcome::Throw, false}}) {
    RecordingPoll poll;
    poll.stopOutcome = c.stop;
    int data = 0;
    QOVALPEntry entry(User("session-1"), "conn", ChangesA, &data);
    entry.SleepTime = 4;
    ASSERT_TRUE(poll.SetLPEntry(entry));

    // The key form carries no callback: the stop must see the stored entry.
    QOVAAuthHandle auth = User("session-1");
    EXPECT_EQ(c.expected, poll.RemoveLPEntry(auth, "conn"));
    ASSERT_EQ(1u, poll.Stopped().size());
    EXPECT_EQ(ChangesA, poll.Stopped()[0].Callback);
    EXPECT_EQ(&data, poll.Stopped()[0].UserData);
    EXPECT_EQ(4, poll.Stopped()[0].SleepTime);
    // Erased whatever the stop said.
    EXPECT_FALSE(poll.HasLPEntry("conn"));
    EXPECT_FALSE(poll.RemoveLPEntry(auth, "conn"));
    EXPECT_EQ(1u, poll.Stopped().size());
  }
}

TEST(PollRegistry, EntriesAreKeyedIndependently) {
  RecordingPoll poll;
  QOVALPEntry a = Entry("a", ChangesA);
  QOVALPEntry b = Entry("b", ChangesB, "session-2");
  ASSERT_TRUE(poll.SetLPEntry(a));
  ASSERT_TRUE(poll.SetLPEntry(b));
  ASSERT_TRUE(poll.RemoveLPEntry(a));
  EXPECT_FALSE(poll.HasLPEntry("a"));
  EXPECT_EQ(ChangesB, poll.FindLPEntry("b").Callback);
  EXPECT_EQ("session-2", poll.FindLPEntry("b").AuthHandle.AuthKey());
}

TEST(PollRegistry, BaseExtendedErrorInfo) {
  RecordingPoll poll;
  EXPECT_EQ("No extended error info available", poll.ExtendedErrInfo());
}

// A running worker reads its entry back every cycle; starting must not hold
// the mutex (the worker's first read would block), stopping must not either
// (the join would wait for a worker blocked on the mutex).
TEST(PollRegistryWorker, StartAndStopRunWithoutTheMutex) {
  RecordingPoll poll;
  poll.withWorker = true;
  QOVALPEntry entry = Entry("conn");
  ASSERT_TRUE(poll.SetLPEntry(entry));
  EXPECT_TRUE(poll.readDuringStart);
  ASSERT_TRUE(entry.Thread);
  EXPECT_EQ(entry.Thread.get(), poll.FindLPEntry("conn").Thread.get());

  // The worker sees stored changes (the application's sleep time) live.
  entry.SleepTime = 42;
  ASSERT_TRUE(poll.UpdateLPEntry(entry));
  EXPECT_TRUE(WaitFor([&] { return poll.lastSleepSeen == 42; }));

  EXPECT_TRUE(poll.RemoveLPEntry(entry));
  EXPECT_TRUE(poll.workerEnded);
}

TEST(PollRegistryWorker, WorkerRemovingItsOwnEntryGetsFalseButTheEntryGoes) {
  RecordingPoll poll;
  poll.withWorker = true;
  poll.workerRemovesItself = true;
  std::future<bool> removed = poll.selfRemoval.get_future();
  QOVALPEntry entry = Entry("conn");
  ASSERT_TRUE(poll.SetLPEntry(entry));
  ASSERT_EQ(std::future_status::ready, removed.wait_for(std::chrono::seconds(5)));
  // The join from the worker's own thread refuses.
  EXPECT_FALSE(removed.get());
  EXPECT_FALSE(poll.HasLPEntry("conn"));
  // Its interruption was requested before the join refused: it ends by itself.
  EXPECT_TRUE(WaitFor([&] { return poll.workerEnded.load(); }));
  entry.Thread->join();
}

}  // namespace
