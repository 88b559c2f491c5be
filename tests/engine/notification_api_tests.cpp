// The facade's change-following and notification functions: registration
// through the connection's long-poll registry, sleep-time updates, scheduled
// journal reads, the notification callback look-up, cancelling requests, and
// registrations on one handle from several threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestConnection.h"
#include "engine/QOVAConnectionRegistry.h"
#include "engine/QOVAEngLifecycle.h"
#include "longpoll/PollingTestSupport.h"
#include "qova/QOVALogger.h"
#include "qova/QOVARemotePollInf.h"

using namespace TavroQOVA;
using qovatest::FakeClock;
using qovatest::OtherChanges;
using qovatest::ParkingSyncAPI;
using qovatest::Recorder;

namespace {

// Wraps the shared notification handler so it has a distinct address; the concurrent test compares
// function pointers to see which registration stuck.
QOVAError OtherNotification(QOVANotification note) { return qovatest::OnNotification(note); }
// Two no-op loggers with different addresses, so a test can tell whether the global log callback
// was replaced.
void SomeLog(_QOVALogLevel, const std::string&) {}
void OtherLog(_QOVALogLevel, const std::string&) {}

class NotificationApiTest : public qovatest::EngineConnectionTest {
 protected:
  // The fake clock is installed before connecting so any long-poll worker a test starts uses it;
  // the previous clock is kept for TearDown.
  void SetUp() override {
    EngineConnectionTest::SetUp();
    previousClock_ = InstallLongPollClock(&clock);
    ASSERT_EQ(Connect(Api, Conn), QOVA_OK);
  }
  void TearDown() override {
    // The connection is removed, stopping any worker, before the previous clock is restored, so no
    // worker still reads the fake clock. The result is ignored because several tests have already
    // removed it.
    QOVAEng::RemoveQOVAConnection(Conn);
    InstallLongPollClock(previousClock_);
    EngineConnectionTest::TearDown();
  }

  // Copy of the connection's registry record; a missing record is a test failure and yields a
  // default record.
  QOVAConnectionRecord Record() {
    QOVAConnectionRecord record;
    EXPECT_TRUE(QOVAConnectionRegistry::Instance().Find(Conn.Id(), record));
    return record;
  }
  // Copy of the long-poll entry keyed by the connection id; its Thread is a pointer, so a copy
  // taken earlier still reaches the same worker and sees it joined.
  QOVALPEntry StoredEntry() { return DefaultLongPoll()->FindLPEntry(Conn.Id()); }

  // Data pointers for the two callbacks; tests compare them with the stored LongPollData and
  // NotificationData.
  Recorder rec;
  Recorder other;
  FakeClock clock;
  // Fake sync service for the fixture's connection; the tests read Parked() as the number of
  // workers waiting in it, 1 while a worker runs and 0 once it stops.
  ParkingSyncAPI Api{kSyncBase};
  QOVAHandle Conn;

 private:
  LongPollClock* previousClock_ = nullptr;
};

// Every per-connection call rejects an unknown handle except ScheduleLongPollJournalRead and
// RegisterLoggingCallback, which report success for it.
TEST_F(NotificationApiTest, UnknownHandles) {
  QOVAHandle unknown;
  unknown.Id("no such connection");
  // Outputs start non-null so the test can see FindNotificationCallback clear them even when it
  // fails.
  QOVANotificationCallback callback = qovatest::OnNotification;
  void* data = &rec;
  EXPECT_EQ(QOVA_ERR_INVALID_HANDLE,
            QOVAEng::RegisterLongPoll(unknown, qovatest::OnChanges, &rec).GetQOVAError());
  EXPECT_EQ(QOVA_ERR_INVALID_HANDLE, QOVAEng::UpdateLongPollSleepTime(unknown, 10).GetQOVAError());
  EXPECT_EQ(QOVA_ERR_INVALID_HANDLE,
            QOVAEng::RegisterNotificationCallback(unknown, qovatest::OnNotification, &rec)
                .GetQOVAError());
  EXPECT_EQ(QOVA_ERR_INVALID_HANDLE,
            QOVAEng::FindNotificationCallback(unknown, callback, data).GetQOVAError());
  EXPECT_EQ(nullptr, callback);
  EXPECT_EQ(nullptr, data);
  EXPECT_EQ(QOVA_ERR_INVALID_HANDLE, QOVAEng::KillOutstandingRequests(unknown).GetQOVAError());
  EXPECT_EQ(QOVA_OK, QOVAEng::ScheduleLongPollJournalRead(unknown).GetQOVAError());
  EXPECT_EQ(QOVA_OK, QOVAEng::RegisterLoggingCallback(unknown, SomeLog).GetQOVAError());
}

// With no worker running, a null callback leaves the record and the long-poll registry as they
// were; since no entry exists, a sleep-time update then reports an invalid handle.
TEST_F(NotificationApiTest, NullCallbackWithoutPollingChangesNothing) {
  const QOVAConnectionRecord before = Record();
  EXPECT_EQ(QOVA_OK, QOVAEng::RegisterLongPoll(Conn, nullptr, nullptr).GetQOVAError());
  const QOVAConnectionRecord after = Record();
  EXPECT_EQ(before.LongPollCallback, after.LongPollCallback);
  EXPECT_EQ(before.LongPollData, after.LongPollData);
  EXPECT_EQ(before.NotificationCallback, after.NotificationCallback);
  EXPECT_FALSE(DefaultLongPoll()->HasLPEntry(Conn.Id()));
  EXPECT_EQ(QOVA_ERR_INVALID_HANDLE, QOVAEng::UpdateLongPollSleepTime(Conn, 5).GetQOVAError());
}

// Registration copies the connection's id, auth handle, journal filter, owner and sync API into
// the long-poll entry and starts a worker. A sleep-time update changes only the stored value and
// keeps the same thread. A null callback, even with non-null data, joins the worker, drops the
// entry and clears both callback and data in the record.
TEST_F(NotificationApiTest, RegisterLongPollStartsTheConnectionsWorkerAndNullStopsIt) {
  ASSERT_EQ(QOVA_OK, QOVAEng::RegisterLongPoll(Conn, qovatest::OnChanges, &rec).GetQOVAError());
  ASSERT_TRUE(Api.WaitParked(0));
  const QOVAConnectionRecord record = Record();
  EXPECT_EQ(qovatest::OnChanges, record.LongPollCallback);
  EXPECT_EQ(&rec, record.LongPollData);
  const QOVALPEntry entry = StoredEntry();
  EXPECT_EQ(Conn.Id(), entry.Key);
  EXPECT_EQ(record.JournalFilter, entry.JournalFilter);
  EXPECT_EQ(Conn.Id(), entry.Handle.Id());
  EXPECT_EQ(Auth.AuthKey(), entry.AuthHandle.AuthKey());
  EXPECT_EQ(record.LongPoll, entry.Owner);
  EXPECT_EQ(record.SyncAPI, entry.SyncAPI);
  ASSERT_TRUE(entry.Thread);

  EXPECT_EQ(QOVA_OK, QOVAEng::UpdateLongPollSleepTime(Conn, 300).GetQOVAError());
  EXPECT_EQ(300, StoredEntry().SleepTime);
  EXPECT_EQ(entry.Thread, StoredEntry().Thread);  // no restart

  EXPECT_EQ(QOVA_OK, QOVAEng::RegisterLongPoll(Conn, nullptr, &rec).GetQOVAError());
  // entry is a copy taken before the stop; it is not joinable because the worker was joined.
  EXPECT_FALSE(entry.Thread->joinable());
  EXPECT_EQ(0, Api.Parked());
  EXPECT_FALSE(DefaultLongPoll()->HasLPEntry(Conn.Id()));
  EXPECT_EQ(nullptr, Record().LongPollCallback);
  EXPECT_EQ(nullptr, Record().LongPollData);
}

// A second connection made with overrides: the forced journal-check count appears in the worker's
// entry, and the scripted journal page is delivered once with the parent path the test expects,
// /sub/.
TEST_F(NotificationApiTest, ForcedReadCountAndPosixPathsReachTheWorker) {
  ParkingSyncAPI api{kSyncBase};
  QOVAEngOverrides overrides;
  overrides.SyncAPI(&api);
  overrides.SkipSvrCreationChecks(true);
  overrides.ForceCheckJournalCount(2);
  overrides.ForcePosixPaths(true);
  QOVAHandle handle;
  ASSERT_EQ(QOVA_OK,
            QOVAEng::CreateQOVAConnection(Auth, QOVAWString(), "device", handle, &overrides)
                .GetQOVAError());
  qovatest::ScriptedSyncAPI::Reply page(QOVA_OK);
  page.Items.push_back(qovatest::Item("/R/dromel.store/sub", "a"));
  api.Script("GetJournal", page);
  ASSERT_EQ(QOVA_OK, QOVAEng::RegisterLongPoll(handle, qovatest::OnChanges, &rec).GetQOVAError());
  ASSERT_TRUE(api.WaitParked(0));
  EXPECT_EQ(2, DefaultLongPoll()->FindLPEntry(handle.Id()).ForceCheckJournalCount);
  ASSERT_EQ(1u, rec.Pages().size());
  EXPECT_EQ(qovatest::W("/sub/"), rec.Pages()[0][0].ParentPath);
  // Removing this connection stops its worker, which its own api shows by having none parked.
  EXPECT_EQ(QOVA_OK, QOVAEng::RemoveQOVAConnection(handle).GetQOVAError());
  EXPECT_EQ(0, api.Parked());
}

// Starting or changing long polling fails once the user is signed out and leaves no entry or
// callback behind.
TEST_F(NotificationApiTest, RegistrationNeedsASignedInUser) {
  SignOut();
  EXPECT_NE(QOVA_OK, QOVAEng::RegisterLongPoll(Conn, qovatest::OnChanges, &rec).GetQOVAError());
  EXPECT_NE(QOVA_OK, QOVAEng::UpdateLongPollSleepTime(Conn, 5).GetQOVAError());
  EXPECT_FALSE(DefaultLongPoll()->HasLPEntry(Conn.Id()));
  EXPECT_EQ(nullptr, Record().LongPollCallback);
  // The notification callback needs no sign-in.
  EXPECT_EQ(
      QOVA_OK,
      QOVAEng::RegisterNotificationCallback(Conn, qovatest::OnNotification, &rec).GetQOVAError());
}

// FindNotificationCallback returns the pair registered before it, KillOutstandingRequests is
// forwarded to the sync service exactly once, and RegisterLoggingCallback reports success without
// replacing the global log callback.
TEST_F(NotificationApiTest, NotificationCallbackIsFoundKillReachesTheClientLoggingIsUntouched) {
  ASSERT_EQ(
      QOVA_OK,
      QOVAEng::RegisterNotificationCallback(Conn, qovatest::OnNotification, &rec).GetQOVAError());
  QOVANotificationCallback callback = nullptr;
  void* data = nullptr;
  EXPECT_EQ(QOVA_OK, QOVAEng::FindNotificationCallback(Conn, callback, data).GetQOVAError());
  EXPECT_EQ(qovatest::OnNotification, callback);
  EXPECT_EQ(&rec, data);

  EXPECT_EQ(QOVA_OK, QOVAEng::KillOutstandingRequests(Conn).GetQOVAError());
  EXPECT_EQ(1u, Api.CallCount("KillOutstandingRequests"));

  QOVALogger::SetLogCallback(SomeLog);
  EXPECT_EQ(QOVA_OK, QOVAEng::RegisterLoggingCallback(Conn, OtherLog).GetQOVAError());
  EXPECT_EQ(SomeLog, QOVALogger::GetLogCallback());
  // Cleared so the global logger set here does not reach other tests.
  QOVALogger::SetLogCallback(nullptr);
}

// Removal joins the worker and drops its entry, as the null-callback registration does.
TEST_F(NotificationApiTest, RemovingTheConnectionStopsItsWorker) {
  ASSERT_EQ(QOVA_OK, QOVAEng::RegisterLongPoll(Conn, qovatest::OnChanges, &rec).GetQOVAError());
  ASSERT_TRUE(Api.WaitParked(0));
  const QOVALPEntry entry = StoredEntry();
  ASSERT_EQ(QOVA_OK, QOVAEng::RemoveQOVAConnection(Conn).GetQOVAError());
  EXPECT_FALSE(entry.Thread->joinable());
  EXPECT_EQ(0, Api.Parked());
  EXPECT_FALSE(DefaultLongPoll()->HasLPEntry(Conn.Id()));
}

// Removal waits for a journal delivery in progress. A change callback that
// calls into the facade meanwhile (here a call that takes the engine lock)
// must not deadlock against that wait.
TEST_F(NotificationApiTest, RemovalWaitsForACallbackThatCallsTheFacade) {
  qovatest::ScriptedSyncAPI::Reply page(QOVA_OK);
  page.Items.push_back(qovatest::Item("/R/dromel.store/sub", "a"));
  Api.Script("GetJournal", page);
  std::promise<void> delivering;
  std::promise<void> removing;
  std::shared_future<void> removalStarted = removing.get_future().share();
  std::atomic<int> facadeResult{-1};
  // Runs on the worker during delivery: it signals that delivery has begun, waits until removal
  // has started, then calls a facade function that takes the engine lock.
  rec.onChange = [&] {
    delivering.set_value();
    removalStarted.wait();
    // Let the removal reach its wait for this worker first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    facadeResult =
        QOVAEng::RemoteAssetExists(Conn, qovatest::W("/"), qovatest::W("x")).GetQOVAError();
  };
  ASSERT_EQ(QOVA_OK, QOVAEng::RegisterLongPoll(Conn, qovatest::OnChanges, &rec).GetQOVAError());
  ASSERT_EQ(std::future_status::ready, delivering.get_future().wait_for(std::chrono::seconds(10)));

  // removing is set just before the call, so the callback's wait ends only once the removal is
  // under way.
  std::future<QOVAErrorType> removal = std::async(std::launch::async, [&] {
    removing.set_value();
    return QOVAEng::RemoveQOVAConnection(Conn).GetQOVAError();
  });
  if (removal.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "removal and the change callback deadlocked";
    std::_Exit(1);  // the stuck threads cannot be joined
  }
  EXPECT_EQ(QOVA_OK, removal.get());
  // The facade call returned an invalid handle, so the connection's record was already gone while
  // removal waited for the worker.
  EXPECT_EQ(QOVA_ERR_INVALID_HANDLE, facadeResult.load());  // the connection was already gone
  EXPECT_FALSE(DefaultLongPoll()->HasLPEntry(Conn.Id()));
}

// Re-registering with another callback stops the running worker and waits
// for it. If that worker's change callback meanwhile changes the sleep time,
// both must finish.
TEST_F(NotificationApiTest, SleepTimeChangeFromACallbackDuringReRegistration) {
  qovatest::ScriptedSyncAPI::Reply page(QOVA_OK);
  page.Items.push_back(qovatest::Item("/R/dromel.store/sub", "a"));
  Api.Script("GetJournal", page);
  std::promise<void> delivering;
  std::promise<void> reRegistering;
  std::shared_future<void> reRegistrationStarted = reRegistering.get_future().share();
  std::atomic<int> updateResult{-1};
  // Same pattern as the removal test: the worker's callback waits for the re-registration to start
  // and then updates the sleep time.
  rec.onChange = [&] {
    delivering.set_value();
    reRegistrationStarted.wait();
    // Let the re-registration reach its wait for this worker first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    updateResult = QOVAEng::UpdateLongPollSleepTime(Conn, 7).GetQOVAError();
  };
  ASSERT_EQ(QOVA_OK, QOVAEng::RegisterLongPoll(Conn, qovatest::OnChanges, &rec).GetQOVAError());
  ASSERT_EQ(std::future_status::ready, delivering.get_future().wait_for(std::chrono::seconds(10)));

  std::future<QOVAErrorType> reRegistration = std::async(std::launch::async, [&] {
    reRegistering.set_value();
    return QOVAEng::RegisterLongPoll(Conn, OtherChanges, &other).GetQOVAError();
  });
  if (reRegistration.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "re-registration and the change callback deadlocked";
    std::_Exit(1);  // the stuck threads cannot be joined
  }
  EXPECT_EQ(QOVA_OK, reRegistration.get());
  // Only requires that the update returned; any result code is accepted.
  EXPECT_NE(-1, updateResult.load());
  // The callback given by the re-registration is the one kept.
  EXPECT_EQ(OtherChanges, Record().LongPollCallback);
}

// Two registrations on one handle at the same moment: both changes stay.
TEST_F(NotificationApiTest, ConcurrentRegistrationsLoseNeitherChange) {
  // Three threads meet at a spin barrier and set the change callback, the notification callback
  // and the sleep time at once. Rounds alternate which callbacks and data are used, so each
  // round's expected values differ from the last and a lost write shows.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const bool odd = round % 2;
    Recorder* changes = odd ? &other : &rec;
    Recorder* notes = odd ? &rec : &other;
    const QOVALongPollCallback changeCallback = odd ? OtherChanges : qovatest::OnChanges;
    const QOVANotificationCallback noteCallback =
        odd ? OtherNotification : qovatest::OnNotification;
    std::atomic<int> ready{0};
    // Each thread counts itself in and spins until all three have arrived, so the calls start as
    // close together as possible.
    auto together = [&] {
      ++ready;
      while (ready.load() < 3) std::this_thread::yield();
    };
    std::thread a([&] {
      together();
      QOVAEng::RegisterLongPoll(Conn, changeCallback, changes);
    });
    std::thread b([&] {
      together();
      QOVAEng::RegisterNotificationCallback(Conn, noteCallback, notes);
    });
    std::thread c([&] {
      together();
      // The result is not checked: on the first round the update can run before any worker entry
      // exists, which reports an invalid handle.
      QOVAEng::UpdateLongPollSleepTime(Conn, round);
    });
    a.join();
    b.join();
    c.join();
    const QOVAConnectionRecord record = Record();
    EXPECT_EQ(changeCallback, record.LongPollCallback);
    EXPECT_EQ(changes, record.LongPollData);
    EXPECT_EQ(noteCallback, record.NotificationCallback);
    EXPECT_EQ(notes, record.NotificationData);
    const QOVALPEntry entry = StoredEntry();
    EXPECT_EQ(changeCallback, entry.Callback);
    ASSERT_TRUE(entry.Thread);
    // A joinable stored thread and exactly one parked worker show that the entry points at the
    // running worker and no worker outlives its replacement.
    EXPECT_TRUE(entry.Thread->joinable());  // the stored worker is the running one
    ASSERT_TRUE(Api.WaitParked(0));
    EXPECT_EQ(1, Api.Parked());
  }
}

// A registration racing the removal of its connection leaves no worker behind.
TEST_F(NotificationApiTest, RegistrationRacingRemovalLeavesNoWorker) {
  // Registration and removal race on a fresh connection each round; whichever runs first, no
  // entry, no parked worker and no valid handle may remain. The calls' results are ignored since
  // either order is valid.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // A new fake service per round limits the parked count to this round's connection.
    ParkingSyncAPI api{kSyncBase};
    QOVAHandle handle;
    ASSERT_EQ(QOVA_OK, Connect(api, handle));
    std::atomic<int> ready{0};
    auto together = [&] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread a([&] {
      together();
      QOVAEng::RegisterLongPoll(handle, qovatest::OnChanges, &rec);
    });
    std::thread b([&] {
      together();
      QOVAEng::RemoveQOVAConnection(handle);
    });
    a.join();
    b.join();
    EXPECT_FALSE(DefaultLongPoll()->HasLPEntry(handle.Id()));
    EXPECT_EQ(0, api.Parked());
    EXPECT_FALSE(QOVAEng::CheckHandle(handle));
  }
}

}  // namespace
