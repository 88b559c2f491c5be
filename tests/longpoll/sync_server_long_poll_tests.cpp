// The library's long-poll registry: one worker per entry, re-registration
// with the same or another callback, removal joining the worker (also from
// inside the worker's own change callback), and the registry's destructor
// stopping what is left.

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <atomic>
#include <mutex>
#include <string>

#include "engine/EngineTestConnection.h"
#include "engine/QOVAConnectionRegistry.h"
#include "longpoll/PollingTestSupport.h"
#include "qova/QOVASyncServerLongPoll.h"

using namespace TavroQOVA;
using qovatest::FakeClock;
using qovatest::OtherChanges;
using qovatest::ParkingSyncAPI;
using qovatest::Recorder;

namespace {

// Whether the thread has ended, waiting a little for it.
bool Ended(const boost::shared_ptr<boost::thread>& thread) {
  // True only for a non-null thread that is already unjoinable or finishes within 10 seconds;
  // timed_join joins it on success, so a true result also leaves the thread unjoinable, which
  // later checks rely on.
  return thread && (!thread->joinable() || thread->timed_join(boost::posix_time::seconds(10)));
}

// Each test gets two connected handles with separate ParkingSyncAPI objects, plus a fake long-poll
// clock. TearDown removes both registry entries first, so their workers are joined before the
// clock is swapped back and the connections are removed.
class RegistryTest : public qovatest::EngineConnectionTest {
 protected:
  void SetUp() override {
    EngineConnectionTest::SetUp();
    // InstallLongPollClock hands back the clock it replaces; TearDown reinstalls it.
    previousClock_ = InstallLongPollClock(&clock);
    ASSERT_EQ(Connect(Api, Conn), QOVA_OK);
    ASSERT_EQ(Connect(OtherApi, OtherConn), QOVA_OK);
  }
  void TearDown() override {
    // RemoveLPEntry returns false when a test already removed the entry, so these calls are
    // harmless either way.
    Registry.RemoveLPEntry(Auth, Conn.Id());
    Registry.RemoveLPEntry(Auth, OtherConn.Id());
    InstallLongPollClock(previousClock_);
    QOVAEng::RemoveQOVAConnection(Conn);
    QOVAEng::RemoveQOVAConnection(OtherConn);
    EngineConnectionTest::TearDown();
  }

  // Copies JournalFilter and SyncAPI from the connection's registered record, so the worker talks
  // to this handle's ParkingSyncAPI. If Find fails, the expectation records it and the entry is
  // built from a default record.
  QOVALPEntry MakeEntry(const QOVAHandle& handle,
                        QOVALongPollCallback callback = qovatest::OnChanges) {
    QOVAConnectionRecord record;
    EXPECT_TRUE(QOVAConnectionRegistry::Instance().Find(handle.Id(), record));
    // The recorder is the callback's context; tests hook rec.onChange to act from inside the
    // worker's change callback.
    QOVALPEntry entry(Auth, handle.Id(), callback, &rec);
    entry.JournalFilter = record.JournalFilter;
    entry.SyncAPI = record.SyncAPI;
    entry.Handle = handle;
    // Entries belong to the fixture's registry unless a test overrides Owner, as the destructor
    // test does.
    entry.Owner = &Registry;
    return entry;
  }

  Recorder rec;
  FakeClock clock;
  // Same base for both, but separate objects, so Parked() and CallCount() count one connection
  // each.
  ParkingSyncAPI Api{kSyncBase};
  ParkingSyncAPI OtherApi{kSyncBase};
  QOVAHandle Conn;
  QOVAHandle OtherConn;
  // Members are destroyed in reverse declaration order, so the registry, declared last, goes
  // first, while the APIs and clock its workers use still exist.
  QOVASyncServerLongPoll Registry;

 private:
  LongPollClock* previousClock_ = nullptr;
};

// SetLPEntry writes the started worker back into the entry passed in, which is why first.Thread is
// readable afterwards.
TEST_F(RegistryTest, EachEntryGetsAWorkerOfItsOwn) {
  QOVALPEntry first = MakeEntry(Conn);
  QOVALPEntry second = MakeEntry(OtherConn);
  ASSERT_TRUE(Registry.SetLPEntry(first));
  ASSERT_TRUE(Registry.SetLPEntry(second));
  // WaitParked(0) returns once a worker sits in its long poll, after its catch-up journal read.
  EXPECT_TRUE(Api.WaitParked(0));
  EXPECT_TRUE(OtherApi.WaitParked(0));
  ASSERT_TRUE(first.Thread && second.Thread);
  EXPECT_NE(first.Thread->get_id(), second.Thread->get_id());
  EXPECT_EQ(first.Thread, Registry.FindLPEntry(Conn.Id()).Thread);
  EXPECT_EQ(1, Api.Parked());
  EXPECT_EQ(1, OtherApi.Parked());
}

TEST_F(RegistryTest, SameCallbackKeepsTheRunningWorker) {
  QOVALPEntry entry = MakeEntry(Conn);
  ASSERT_TRUE(Registry.SetLPEntry(entry));
  ASSERT_TRUE(Api.WaitParked(0));
  QOVALPEntry again = MakeEntry(Conn);
  again.SleepTime = 30;
  ASSERT_TRUE(Registry.SetLPEntry(again));
  // The second call fills in the already running thread rather than a new one.
  EXPECT_EQ(entry.Thread, again.Thread);
  const QOVALPEntry stored = Registry.FindLPEntry(Conn.Id());
  EXPECT_EQ(entry.Thread, stored.Thread);
  EXPECT_EQ(30, stored.SleepTime);             // the other fields are the new ones
  EXPECT_EQ(1u, Api.CallCount("GetJournal"));  // one catch-up read: one worker
  EXPECT_EQ(1, Api.Parked());

  EXPECT_TRUE(Registry.RemoveLPEntry(Auth, Conn.Id()));
  EXPECT_TRUE(Ended(entry.Thread));
  EXPECT_EQ(0, Api.Parked());
}

// The second worker's catch-up read is scripted to return nothing, so it goes straight to parking.
TEST_F(RegistryTest, AnotherCallbackStopsTheFirstWorkerBeforeTheSecondStarts) {
  QOVALPEntry entry = MakeEntry(Conn);
  ASSERT_TRUE(Registry.SetLPEntry(entry));
  ASSERT_TRUE(Api.WaitParked(0));
  std::atomic<bool> firstEndedBeforeStart{false};
  Api.Script("GetJournal", qovatest::ScriptedSyncAPI::Reply(QOVA_OK));
  QOVALPEntry replacement = MakeEntry(Conn, OtherChanges);
  ASSERT_TRUE(Registry.SetLPEntry(replacement));
  // Read immediately after SetLPEntry returns, without waiting, so an unjoinable thread here means
  // the join happened inside SetLPEntry.
  firstEndedBeforeStart = !entry.Thread->joinable();
  EXPECT_TRUE(firstEndedBeforeStart);
  ASSERT_TRUE(replacement.Thread);
  EXPECT_NE(entry.Thread, replacement.Thread);
  EXPECT_EQ(OtherChanges, Registry.FindLPEntry(Conn.Id()).Callback);
  ASSERT_TRUE(Api.WaitParked(0));
  EXPECT_EQ(2u, Api.CallCount("GetJournal"));  // the new worker's catch-up read
  EXPECT_EQ(1, Api.Parked());
}

TEST_F(RegistryTest, RemovalJoinsTheWorkerAndUnknownKeysStopNothing) {
  QOVALPEntry entry = MakeEntry(Conn);
  ASSERT_TRUE(Registry.SetLPEntry(entry));
  ASSERT_TRUE(Api.WaitParked(0));
  // An unknown key returns false and leaves the parked worker alone.
  EXPECT_FALSE(Registry.RemoveLPEntry(Auth, "no such key"));
  EXPECT_EQ(1, Api.Parked());
  EXPECT_TRUE(Registry.RemoveLPEntry(Auth, Conn.Id()));
  EXPECT_FALSE(entry.Thread->joinable());  // joined, not merely asked
  EXPECT_FALSE(Registry.HasLPEntry(Conn.Id()));
  EXPECT_FALSE(Registry.RemoveLPEntry(Auth, Conn.Id()));
}

// Removing an entry from its own worker's thread cannot join that thread; the entry must still go
// and the worker must still end.
TEST_F(RegistryTest, RemovalFromInsideTheChangeCallbackDoesNotDeadlock) {
  std::atomic<int> removed{-1};
  // Starts at -1 so the checks can tell "callback never ran" apart from a false return.
  rec.onChange = [&] { removed = Registry.RemoveLPEntry(Auth, Conn.Id()) ? 1 : 0; };
  Api.Script("GetJournal", qovatest::ScriptedSyncAPI::Reply(QOVA_OK));
  qovatest::ScriptedSyncAPI::Reply page(QOVA_OK);
  page.Items.push_back(qovatest::Item("/R/dromel.store", "a"));
  page.NextPosition = "p1";
  // The scripted empty reply serves the catch-up read; every later GetJournal gets this one-item
  // page, so the read after the poll reports a change.
  Api.SetDefault("GetJournal", page);
  QOVALPEntry entry = MakeEntry(Conn);
  ASSERT_TRUE(Registry.SetLPEntry(entry));
  ASSERT_TRUE(Api.WaitParked(0));  // the catch-up read found nothing
  qovatest::ScriptedSyncAPI::Reply changed(QOVA_OK);
  changed.JournalLink = "https://sync.example/journal";
  // A reply carrying a journal link makes the released poll report changes; AllowPolls(1) lets
  // exactly one parked poll return.
  Api.Script("DoLongPoll", changed);
  Api.AllowPolls(1);
  EXPECT_TRUE(Ended(entry.Thread));
  EXPECT_EQ(0, removed.load());  // the join refused on the worker's own thread
  EXPECT_FALSE(Registry.HasLPEntry(Conn.Id()));
}

TEST_F(RegistryTest, ReRegistrationFromInsideTheChangeCallbackStartsTheNewWorker) {
  std::atomic<bool> replaced{false};
  QOVALPEntry replacement = MakeEntry(Conn, OtherChanges);
  rec.onChange = [&] {
    // exchange makes only the first callback re-register, even if the old worker calls back again
    // before ending.
    if (!replaced.exchange(true)) Registry.SetLPEntry(replacement);
  };
  qovatest::ScriptedSyncAPI::Reply page(QOVA_OK);
  page.Items.push_back(qovatest::Item("/R/dromel.store", "a"));
  // Scripts are consumed in order: the first answers the catch-up read, the second the read after
  // the poll.
  Api.Script("GetJournal", qovatest::ScriptedSyncAPI::Reply(QOVA_OK));  // catch-up: nothing
  Api.Script("GetJournal", page);
  QOVALPEntry entry = MakeEntry(Conn);
  ASSERT_TRUE(Registry.SetLPEntry(entry));
  ASSERT_TRUE(Api.WaitParked(0));
  qovatest::ScriptedSyncAPI::Reply changed(QOVA_OK);
  changed.JournalLink = "https://sync.example/journal";
  Api.Script("DoLongPoll", changed);
  Api.AllowPolls(1);
  EXPECT_TRUE(Ended(entry.Thread));
  const QOVALPEntry stored = Registry.FindLPEntry(Conn.Id());
  EXPECT_EQ(OtherChanges, stored.Callback);
  ASSERT_TRUE(stored.Thread);
  EXPECT_NE(entry.Thread, stored.Thread);
  EXPECT_TRUE(Api.WaitParked(0));
  EXPECT_EQ(1, Api.Parked());  // the new worker polls; the old one has gone
}

// Without a callback, and later without a signed-in token, SetLPEntry refuses; no entry is stored,
// no thread is set, and no journal is read.
TEST_F(RegistryTest, StartingRefusesWithoutTokenOrCallback) {
  QOVALPEntry noCallback = MakeEntry(Conn, nullptr);
  EXPECT_FALSE(Registry.SetLPEntry(noCallback));
  SignOut();
  QOVALPEntry signedOut = MakeEntry(Conn);
  EXPECT_FALSE(Registry.SetLPEntry(signedOut));
  EXPECT_FALSE(Registry.HasLPEntry(Conn.Id()));
  EXPECT_FALSE(signedOut.Thread);
  EXPECT_EQ(0u, Api.CallCount("GetJournal"));
}

TEST_F(RegistryTest, AnEntryStoredWithoutAWorkerGetsOneWhenSet) {
  QOVALPEntry entry = MakeEntry(Conn);
  // UpdateLPEntry only stores the entry; no worker starts, so nothing reads the journal.
  ASSERT_TRUE(Registry.UpdateLPEntry(entry));
  EXPECT_EQ(0u, Api.CallCount("GetJournal"));
  ASSERT_TRUE(Registry.SetLPEntry(entry));
  EXPECT_TRUE(entry.Thread);
  EXPECT_TRUE(Api.WaitParked(0));
}

// The worker pointer outlives the local registry, so the test can check after the destructor that
// the thread was joined and unparked.
TEST_F(RegistryTest, DestroyingTheRegistryStopsItsWorkers) {
  boost::shared_ptr<boost::thread> worker;
  {
    QOVASyncServerLongPoll local;
    QOVALPEntry entry = MakeEntry(Conn);
    entry.Owner = &local;
    ASSERT_TRUE(local.SetLPEntry(entry));
    ASSERT_TRUE(Api.WaitParked(0));
    worker = entry.Thread;
  }
  EXPECT_FALSE(worker->joinable());
  EXPECT_EQ(0, Api.Parked());
}

// Setup and Teardown answer true, and an unknown key yields an entry whose IsValid is false.
TEST_F(RegistryTest, FixedAnswersOfTheLibrarysRegistry) {
  EXPECT_TRUE(Registry.Setup());
  EXPECT_TRUE(Registry.Teardown());
  EXPECT_FALSE(Registry.FindLPEntry("unknown").IsValid());
}

}  // namespace
