// The long-poll worker: the catch-up read, the pause chosen for each answer,
// notifications, forced and scheduled journal reads, journal paging and the
// rule that the stored journal position never passes a page the application
// did not accept; faults of the client and of the application's callbacks;
// stopping a worker that sleeps or waits in a long poll.
//
// The worker runs under a QOVASyncServerLongPoll of the fixture, on a
// connection opened over a ParkingSyncAPI, with a FakeClock installed, so
// each test drives it one long poll at a time and reads the pauses it chose.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "engine/EngineTestConnection.h"
#include "engine/QOVAConnectionRegistry.h"
#include "longpoll/PollingTestSupport.h"
#include "qova/QOVALogger.h"
#include "qova/QOVASyncServerLongPoll.h"

using namespace TavroQOVA;
using qovatest::FakeClock;
using qovatest::Item;
using qovatest::ParkingSyncAPI;
using qovatest::Recorder;
using ::testing::ElementsAre;
using Reply = qovatest::ScriptedSyncAPI::Reply;

namespace {

// Journal items are built under this folder, and the stored journal position is keyed by it
// through PositionKey.
const char kRoot[] = "/R/dromel.store";
// The notification texts below are compared whole against NotificationStr(), so they must match
// the worker's strings character for character.
const char kBusyText[] =
    "The sync server is temporarily unavailable, long poll will sleep server specified wait time.";
const char kAuthText[] = "The sync server received an authorization failure";
const char kUnavailableText[] = "The sync server request timed out or the server was unavailable";
const char kJournalText[] =
    "The sync long poll thread was unable to read the journal, will continue to retry";
const char kExceptionText[] =
    "The sync long poll thread has encountered and exception, will retry until thread is "
    "terminated";

// The logger callback can run on the worker thread while the test reads the log, so both sides
// take g_logMutex.
std::mutex g_logMutex;
std::vector<std::string> g_log;
void CaptureLog(_QOVALogLevel, const std::string& line) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_log.push_back(line);
}
// Matches only a whole formatted line, e.g. channel QOVAEng, level CRITICAL and the text give
// "[QOVAEng]\t[CRITICAL]\t" followed by the text and "\r\n".
bool Logged(const std::string& channel, const std::string& level, const std::string& text) {
  const std::string wanted = "[" + channel + "]\t[" + level + "]\t" + text + "\r\n";
  std::lock_guard<std::mutex> lock(g_logMutex);
  for (const std::string& line : g_log)
    if (line == wanted) return true;
  return false;
}

// The worker's pause as recorded by FakeClock, one entry per two-second step: Steps(120) is sixty
// 2s. Integer division drops an odd second (Steps(3) is a single 2), so cases that round up spell
// out their steps.
std::vector<int> Steps(int seconds) { return std::vector<int>(seconds / 2, 2); }

// With an empty header name no header is attached at all, so the answer carries no Retry-After of
// any spelling.
QOVAError Answer(QOVAErrorType type, unsigned status, const std::string& retryAfterName = "",
                 const std::string& retryAfter = "") {
  QOVAError error(type);
  error.StatusCode(status);
  if (!retryAfterName.empty()) {
    Properties headers;
    headers.set(retryAfterName, retryAfter);
    error.Header(headers);
  }
  return error;
}

// NextPosition is the position the following GetJournal call starts from and the one stored once
// the page is accepted.
Reply Page(QOVAErrorType type, std::vector<std::string> names, const std::string& next) {
  Reply reply(type);
  for (const std::string& name : names) reply.Items.push_back(Item(kRoot, name));
  reply.NextPosition = next;
  return reply;
}

// Item names are UTF-16, so they are converted back to UTF-8 to compare with the names scripted in
// Page.
std::vector<std::string> Names(const QOVAFileObjList& page) {
  std::vector<std::string> names;
  for (const QOVAFileObj& item : page) names.push_back(qovatest::U(item.Name));
  return names;
}

class WorkerTest : public qovatest::EngineConnectionTest {
 protected:
  // The fake clock is installed before any worker exists, so every pause a worker takes is
  // recorded. &rec is the notification user data that OnNotification casts back to a Recorder.
  void SetUp() override {
    EngineConnectionTest::SetUp();
    previousClock_ = InstallLongPollClock(&clock);
    ASSERT_EQ(Connect(Api, Conn), QOVA_OK);
    ASSERT_EQ(QOVAEng::RegisterNotificationCallback(Conn, qovatest::OnNotification, &rec), QOVA_OK);
    PositionKey = JournalPositionKey(kSyncBase, UserId, kRoot);
  }
  // The held clock is released and the entry removed, which stops the worker, before the previous
  // clock is restored and the connection removed, since the worker still uses both until it ends.
  void TearDown() override {
    clock.Hold(false);
    Registry.RemoveLPEntry(Auth, Conn.Id());
    InstallLongPollClock(previousClock_);
    QOVAEng::RemoveQOVAConnection(Conn);
    EngineConnectionTest::TearDown();
  }

  // Copies the filter and client from the connection's registry record. Owner points at the
  // fixture's registry so the worker can read its entry back each cycle, and &rec becomes the
  // change callback's user data.
  QOVALPEntry MakeEntry() {
    QOVAConnectionRecord record;
    EXPECT_TRUE(QOVAConnectionRegistry::Instance().Find(Conn.Id(), record));
    QOVALPEntry entry(Auth, Conn.Id(), qovatest::OnChanges, &rec);
    entry.JournalFilter = record.JournalFilter;
    entry.SyncAPI = record.SyncAPI;
    entry.Handle = Conn;
    entry.Owner = &Registry;
    return entry;
  }
  // Starts the worker and waits until its catch-up read is over.
  void Start(QOVALPEntry entry) {
    // WaitParked(0) holds once the worker waits in its first long poll. No poll has been allowed
    // yet, so by then the catch-up read and its callbacks are finished.
    ASSERT_TRUE(Registry.SetLPEntry(entry));
    ASSERT_TRUE(Api.WaitParked(0));
  }
  void Start() { Start(MakeEntry()); }
  // Lets one scripted long poll through and waits until its cycle is over.
  void Poll(const Reply& reply) {
    Api.Script("DoLongPoll", reply);
    // Completed() is read before the poll is allowed, so waiting for done + 1 covers this poll's
    // whole cycle (pause, journal read, callbacks) up to the worker parking again.
    const int done = Api.Completed();
    Api.AllowPolls(1);
    ASSERT_TRUE(Api.WaitParked(done + 1));
  }
  // A long poll whose client throws (after recording the call).
  void PollThrows() {
    // ParkingSyncAPI counts a throwing poll as completed too, so the same wait applies as for
    // Poll.
    Api.ThrowOn("DoLongPoll");
    const int done = Api.Completed();
    Api.AllowPolls(1);
    ASSERT_TRUE(Api.WaitParked(done + 1));
  }
  // The change goes through the registry, so the running worker picks it up the next time it reads
  // its entry back.
  void SetSleepTime(std::int32_t seconds) {
    QOVALPEntry entry = Registry.FindLPEntry(Conn.Id());
    entry.SleepTime = seconds;
    ASSERT_TRUE(Registry.UpdateLPEntry(entry));
  }
  std::vector<std::string> JournalReadsFrom() {
    std::vector<std::string> positions;
    // Args[1] of each GetJournal call is the position the read started from.
    for (const auto& call : Api.CallsTo("GetJournal")) positions.push_back(call.Args[1]);
    return positions;
  }

  // The same Recorder serves as user data for both the change and the notification callback.
  Recorder rec;
  FakeClock clock;
  ParkingSyncAPI Api{kSyncBase};
  QOVAHandle Conn;
  QOVASyncServerLongPoll Registry;  // after Api and rec: its workers use them
  std::string PositionKey;

 private:
  LongPollClock* previousClock_ = nullptr;
};

TEST_F(WorkerTest, CatchUpReadDeliversWhatChangedBeforeThePollStarts) {
  Store(PositionKey, std::string("pos-0"));
  Api.Script("GetJournal", Page(QOVA_OK, {"a.txt"}, "pos-1"));
  Start();
  // No long poll has been allowed, so the read seen here can only be the catch-up read from the
  // stored pos-0.
  EXPECT_EQ(0u, Api.CallCount("DoLongPoll"));
  EXPECT_THAT(JournalReadsFrom(), ElementsAre("pos-0"));
  ASSERT_EQ(1u, rec.Pages().size());
  EXPECT_THAT(Names(rec.Pages()[0]), ElementsAre("a.txt"));
  EXPECT_EQ(qovatest::W("\\"), rec.Pages()[0][0].ParentPath);  // relative to the filter
  EXPECT_EQ("pos-1", Stored(PositionKey));
}

// Each answer of the long poll selects one pause and at most one
// notification; the worker goes on polling after every one of them.
TEST_F(WorkerTest, EachAnswerChoosesItsPauseAndNotification) {
  // pauses lists the recorded clock steps for one cycle and notes the notification types seen in
  // it.
  struct Case {
    const char* name;
    QOVAError answer;
    std::vector<int> pauses;
    std::vector<int> notes;
  };
  // Derived from the table: a 503 without a usable Retry-After pauses 120 s, a 401 pauses 40 s,
  // and the other failures take a single 5 s step. Retry-After "3" becomes 4 s, i.e. {2, 2}.
  const std::vector<Case> cases = {
      {"success", Answer(QOVA_OK, 200), {}, {}},
      {"503 without Retry-After", Answer(QOVA_ERR_UNAVAILABLE, 503), Steps(120), {101}},
      {"Retry-After 30", Answer(QOVA_ERR_UNAVAILABLE, 503, "Retry-After", "30"), Steps(30), {101}},
      {"Retry-After in any case",
       Answer(QOVA_ERR_UNAVAILABLE, 429, "retry-AFTER", " 10"),
       Steps(10),
       {101}},
      {"Retry-After not a number",
       Answer(QOVA_ERR_UNAVAILABLE, 503, "Retry-After", "soon"),
       Steps(120),
       {101}},
      {"Retry-After on a success", Answer(QOVA_OK, 200, "Retry-After", "4"), Steps(4), {}},
      {"401", Answer(QOVA_ERR_UNAUTHORIZED, 401), Steps(40), {100}},
      {"throttled without 503", Answer(QOVA_ERR_UNAVAILABLE, 429), {5}, {101}},
      {"time-out", Answer(QOVA_ERR_TIMEOUT, 29), {5}, {102}},
      {"unreadable answer", Answer(QOVA_ERR_PARSE, 200), {5}, {102}},
      {"odd Retry-After rounds up",
       Answer(QOVA_ERR_UNAVAILABLE, 503, "Retry-After", "3"),
       {2, 2},
       {101}},
  };
  // One worker serves all cases in turn. The clock and recorder are cleared before each poll, so
  // each comparison sees only that case's cycle.
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.Clear();
    rec.Clear();
    Poll(Reply(c.answer));
    EXPECT_EQ(c.pauses, clock.Pauses());
    EXPECT_EQ(c.notes, rec.NoteTypes());
  }
}

TEST_F(WorkerTest, NotificationsCarryTheirTextErrorAndUserData) {
  Start();
  Poll(Reply(Answer(QOVA_ERR_UNAUTHORIZED, 401)));
  Poll(Reply(Answer(QOVA_ERR_UNAVAILABLE, 503)));
  Poll(Reply(Answer(QOVA_ERR_TIMEOUT, 29)));
  const auto notes = rec.Notes();
  ASSERT_EQ(3u, notes.size());
  EXPECT_EQ(kAuthText, notes[0].NotificationStr());
  EXPECT_EQ(kBusyText, notes[1].NotificationStr());
  EXPECT_EQ(kUnavailableText, notes[2].NotificationStr());
  EXPECT_EQ(QOVA_ERR_UNAUTHORIZED, notes[0].Error().GetQOVAError());
  EXPECT_EQ(503u, notes[1].Error().StatusCode());
  for (const auto& note : notes) EXPECT_EQ(&rec, note.UserData());
}

TEST_F(WorkerTest, ApplicationSleepTimeIsSleptInStepsAndEndsWhenSetBackToZero) {
  Start();
  // 300 s is slept as 150 two-second steps after an otherwise pause-free successful poll.
  SetSleepTime(300);
  Poll(Reply(QOVA_OK));
  EXPECT_EQ(Steps(300), clock.Pauses());

  // A server pause longer than the application's wins and is not cut short.
  clock.Clear();
  Poll(Reply(Answer(QOVA_ERR_UNAVAILABLE, 503, "Retry-After", "400")));
  EXPECT_EQ(Steps(400), clock.Pauses());

  clock.Clear();
  // The hook runs on the worker thread after a step is recorded. Index 4 is the fifth step, and
  // setting the sleep time to 0 there ends the sleep after that step: five 2s, which is Steps(10).
  clock.OnPause([this](size_t index) {
    if (index == 4) SetSleepTime(0);
  });
  Poll(Reply(QOVA_OK));
  EXPECT_EQ(Steps(10), clock.Pauses());  // the fifth step saw the 0
}

TEST_F(WorkerTest, ForcedReadFollowsEveryThirdQuietPoll) {
  QOVALPEntry entry = MakeEntry();
  // With a count of 3, a poll that reports no change still triggers a read on every third such
  // poll.
  entry.ForceCheckJournalCount = 3;
  Start(entry);
  const size_t afterCatchUp = Api.CallCount("GetJournal");
  // Reads beyond the catch-up after each of seven quiet polls: the third and sixth polls add one
  // read each.
  const std::vector<size_t> readsAfterPoll = {0, 0, 1, 1, 1, 2, 2};
  for (size_t poll = 0; poll < readsAfterPoll.size(); ++poll) {
    Poll(Reply(QOVA_OK));
    EXPECT_EQ(readsAfterPoll[poll], Api.CallCount("GetJournal") - afterCatchUp)
        << "poll " << poll + 1;
  }
  // A reported change reads at once and starts the count again.
  Reply changed(QOVA_OK);
  changed.JournalLink = "https://sync.example/journal";
  Poll(changed);
  Poll(Reply(QOVA_OK));
  Poll(Reply(QOVA_OK));
  EXPECT_EQ(3u, Api.CallCount("GetJournal") - afterCatchUp);
}

TEST_F(WorkerTest, ScheduledReadFollowsThePollInProgress) {
  Start();
  const size_t afterCatchUp = Api.CallCount("GetJournal");
  QOVAHandle unknown;  // the handle is not examined
  // The request is accepted even for a handle that names no connection, and is served by the
  // worker after its next long poll.
  EXPECT_EQ(QOVA_OK, QOVAEng::ScheduleLongPollJournalRead(unknown).GetQOVAError());
  Poll(Reply(QOVA_OK));
  EXPECT_EQ(1u, Api.CallCount("GetJournal") - afterCatchUp);
  Poll(Reply(QOVA_OK));  // asked once, read once
  EXPECT_EQ(1u, Api.CallCount("GetJournal") - afterCatchUp);
}

TEST_F(WorkerTest, RefusedPageIsDeliveredAgainAndItsPositionNeverStored) {
  Store(PositionKey, std::string("p0"));
  Reply changed(QOVA_OK);
  changed.JournalLink = "https://sync.example/journal";
  {
    std::lock_guard<std::mutex> lock(rec.mutex);
    // Answers are consumed one per delivered page. Here "a" is accepted (p1 stored) and "b" is
    // refused, so p2 is never stored.
    rec.answers = {QOVA_OK, QOVA_ERR_UNKNOWN};  // page 2 refused at the catch-up read
  }
  Api.Script("GetJournal", Page(QOVA_MORE_DATA, {"a"}, "p1"));
  Api.Script("GetJournal", Page(QOVA_MORE_DATA, {"b"}, "p2"));
  Start();
  EXPECT_EQ("p1", Stored(PositionKey));

  // Refused again after the next poll: a failure the application is told about.
  {
    std::lock_guard<std::mutex> lock(rec.mutex);
    rec.answers = {QOVA_ERR_UNKNOWN};
  }
  Api.Script("GetJournal", Page(QOVA_MORE_DATA, {"b"}, "p2"));
  Poll(changed);
  EXPECT_EQ("p1", Stored(PositionKey));
  ASSERT_EQ(1u, rec.Notes().size());
  EXPECT_EQ(kJournalText, rec.Notes()[0].NotificationStr());
  EXPECT_EQ(QOVA_ERR_PROCESSING, rec.Notes()[0].Error().GetQOVAError());

  Api.Script("GetJournal", Page(QOVA_MORE_DATA, {"b"}, "p2"));
  Api.Script("GetJournal", Page(QOVA_OK, {"c"}, "p3"));
  Poll(changed);
  EXPECT_EQ("p3", Stored(PositionKey));
  // p0 and p1 come from the catch-up read, the next p1 from the refused poll, and p1 then p2 from
  // the final read that accepts "b" and "c".
  EXPECT_THAT(JournalReadsFrom(), ElementsAre("p0", "p1", "p1", "p1", "p2"));
  std::vector<std::vector<std::string>> delivered;
  for (const auto& page : rec.Pages()) delivered.push_back(Names(page));
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"a"}, {"b"}, {"b"}, {"b"}, {"c"}}), delivered);
}

// A position that does not reach the file (a read-only state folder, made to
// fail here whoever runs the test) leaves the page unstored: it is delivered
// again rather than skipped.
TEST_F(WorkerTest, PageWhosePositionCouldNotBeStoredIsDeliveredAgain) {
  Start();
  Store(PositionKey, std::string("p0"));
  Reply changed(QOVA_OK);
  changed.JournalLink = "https://sync.example/journal";
  // Until the reset below, writing the position fails with EROFS, as it would in a read-only state
  // folder.
  QOVAPropStore::Instance().FailWriteStep(0, EROFS);
  Api.Script("GetJournal", Page(QOVA_MORE_DATA, {"a"}, "p1"));
  Poll(changed);
  QOVAPropStore::Instance().FailWriteStep(-1, 0);
  EXPECT_EQ("p0", Stored(PositionKey));
  EXPECT_THAT(rec.NoteTypes(), ElementsAre(103));

  Api.Script("GetJournal", Page(QOVA_MORE_DATA, {"a"}, "p1"));
  Api.Script("GetJournal", Page(QOVA_OK, {"b"}, "p2"));
  Poll(changed);
  EXPECT_EQ("p2", Stored(PositionKey));
  // The catch-up read starts from "" because Start ran before p0 was stored. The failed store
  // leaves p0, so the next read repeats p0 before moving on to p1.
  EXPECT_THAT(JournalReadsFrom(), ElementsAre("", "p0", "p0", "p1"));
  std::vector<std::vector<std::string>> delivered;
  for (const auto& page : rec.Pages()) delivered.push_back(Names(page));
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"a"}, {"a"}, {"b"}}), delivered);
}

TEST_F(WorkerTest, EveryPageOfAPagedReadIsDeliveredOnItsOwn) {
  Start();
  Api.Script("GetJournal", Page(QOVA_MORE_DATA, {"a", "b"}, "p1"));
  Api.Script("GetJournal", Page(QOVA_MORE_DATA, {}, "p2"));  // a page without items moves on
  Api.Script("GetJournal", Page(QOVA_OK, {"c"}, "p3"));
  Reply changed(QOVA_OK);
  changed.JournalLink = "https://sync.example/journal";
  Poll(changed);
  ASSERT_EQ(2u, rec.Pages().size());
  EXPECT_THAT(Names(rec.Pages()[0]), ElementsAre("a", "b"));
  EXPECT_THAT(Names(rec.Pages()[1]), ElementsAre("c"));
  EXPECT_EQ("p3", Stored(PositionKey));
  EXPECT_TRUE(rec.NoteTypes().empty());
}

TEST_F(WorkerTest, PagingThatDoesNotAdvanceEndsTheRead) {
  Start();
  Store(PositionKey, std::string("p1"));
  // Every read answers with more data but stays at p1, so without the check the worker would keep
  // paging forever.
  Api.SetDefault("GetJournal", Page(QOVA_MORE_DATA, {}, "p1"));
  Reply changed(QOVA_OK);
  changed.JournalLink = "https://sync.example/journal";
  Poll(changed);
  EXPECT_THAT(rec.NoteTypes(), ElementsAre(103));
  EXPECT_EQ("p1", Stored(PositionKey));
}

TEST_F(WorkerTest, FailuresOfTheJournalReadAndExceptionsAreReportedAndSurvived) {
  Start();
  Reply changed(QOVA_OK);
  changed.JournalLink = "https://sync.example/journal";

  // Four failures in turn: the journal read returns an error, the long poll throws, the journal
  // read throws, and the change callback throws.
  Api.Script("GetJournal", Reply(QOVA_ERR_SERVER));
  Poll(changed);
  PollThrows();
  Api.ThrowOn("GetJournal");
  Poll(changed);
  {
    std::lock_guard<std::mutex> lock(rec.mutex);
    rec.throwingPages = 1;
  }
  Api.Script("GetJournal", Page(QOVA_OK, {"a"}, "p1"));
  Poll(changed);

  const auto notes = rec.Notes();
  ASSERT_EQ(4u, notes.size());
  EXPECT_EQ(kJournalText, notes[0].NotificationStr());
  EXPECT_EQ(QOVA_ERR_SERVER, notes[0].Error().GetQOVAError());
  EXPECT_EQ(kExceptionText, notes[1].NotificationStr());
  EXPECT_EQ(kExceptionText, notes[2].NotificationStr());
  EXPECT_EQ(kJournalText, notes[3].NotificationStr());  // the callback threw
  EXPECT_EQ(QOVA_ERR_EXCEPTION, notes[3].Error().GetQOVAError());
  for (const auto& note : notes) EXPECT_EQ(NOTIFY_LONGPOLL_ERROR, note.Type());
  // Nothing was ever stored: the only page offered came from the read whose callback threw.
  EXPECT_EQ("", Stored(PositionKey));  // the page whose callback threw was not accepted

  Api.Script("GetJournal", Page(QOVA_OK, {"a"}, "p1"));
  Poll(changed);
  EXPECT_EQ("p1", Stored(PositionKey));
}

TEST_F(WorkerTest, ExceptionPausesBeforeTheNextCycle) {
  Start();
  PollThrows();
  // A client exception costs a single 5 s pause before the worker polls again.
  EXPECT_EQ(std::vector<int>{5}, clock.Pauses());
}

TEST_F(WorkerTest, ThrowingNotificationCallbackDoesNotEndTheWorker) {
  {
    std::lock_guard<std::mutex> lock(rec.mutex);
    rec.notifyThrows = true;
  }
  Start();
  Poll(Reply(Answer(QOVA_ERR_TIMEOUT, 29)));
  PollThrows();  // the 103 of the exception guard throws too
  Poll(Reply(Answer(QOVA_ERR_UNAUTHORIZED, 401)));
  // All three notifications were recorded even though each callback threw, because OnNotification
  // records before it throws.
  EXPECT_THAT(rec.NoteTypes(), ElementsAre(102, 103, 100));
}

TEST_F(WorkerTest, GarbageLinksAreFollowedOnceThenRediscovered) {
  Start();
  Reply garbage(QOVA_OK);
  garbage.NextLink = "\x01not a url";
  garbage.JournalLink = "also garbage";
  Poll(garbage);
  Poll(Reply(Answer(QOVA_ERR_NOT_FOUND, 404)));
  Poll(Reply(QOVA_OK));
  const auto polls = Api.CallsTo("DoLongPoll");
  ASSERT_GE(polls.size(), 3u);
  // Args[2] is the next link a poll uses. The first poll uses none, the second follows the garbage
  // one, and after that failure the third starts again from an empty link.
  EXPECT_EQ("", polls[0].Args[2]);
  EXPECT_EQ("\x01not a url", polls[1].Args[2]);
  EXPECT_EQ("", polls[2].Args[2]);  // the failed link is not polled again
  EXPECT_EQ("", polls[1].Args[1]);  // the journal link lasts one cycle
  EXPECT_THAT(rec.NoteTypes(), ElementsAre(102));
}

TEST_F(WorkerTest, SignedOutUserIsReportedAndPollingGoesOn) {
  QOVALogger::SetLogCallback(CaptureLog);
  Start();
  // With the user signed out, changed polls read no journal. Each cycle reports 103 with an
  // invalid-handle error, and the worker keeps polling.
  SignOut();
  Reply changed(QOVA_OK);
  changed.JournalLink = "https://sync.example/journal";
  const size_t reads = Api.CallCount("GetJournal");
  Poll(changed);
  Poll(changed);
  QOVALogger::SetLogCallback(nullptr);
  EXPECT_EQ(reads, Api.CallCount("GetJournal"));
  EXPECT_THAT(rec.NoteTypes(), ElementsAre(103, 103));
  EXPECT_EQ(QOVA_ERR_INVALID_HANDLE, rec.Notes()[0].Error().GetQOVAError());
  EXPECT_TRUE(Logged("QOVAEng", "CRITICAL", "Authentication info not found"));
}

TEST_F(WorkerTest, ProcessEventsRefusesEntriesItCannotServe) {
  QOVALPEntry noCallback = MakeEntry();
  noCallback.Callback = nullptr;
  QOVALPEntry noClient = MakeEntry();
  noClient.SyncAPI.reset();
  std::string position = "p";
  // Both entries are refused before any journal read, so GetJournal is never called.
  EXPECT_EQ(QOVA_ERR_INVALID_PARAM, ProcessEvents(noCallback, position).GetQOVAError());
  EXPECT_EQ(QOVA_ERR_INVALID_PARAM, ProcessEvents(noClient, position).GetQOVAError());
  EXPECT_EQ(0u, Api.CallCount("GetJournal"));
  // Runs on the test thread itself and so must return without starting to poll.
  LongPollWorker(noClient);  // returns at once
}

// Stopping: a worker waiting in a long poll or sleeping (fake or real clock)
// ends promptly when its entry is removed.
TEST_F(WorkerTest, StopEndsAWorkerWaitingInALongPoll) {
  Start();
  // The stop runs on another thread so that a worker that fails to stop shows up as a five-second
  // timeout rather than a hung test.
  auto stopped =
      std::async(std::launch::async, [this] { return Registry.RemoveLPEntry(Auth, Conn.Id()); });
  ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(5)));
  EXPECT_TRUE(stopped.get());
  // The Leave guard in DoLongPoll has run, so the interrupted wait was really left.
  EXPECT_EQ(0, Api.Parked());
}

TEST_F(WorkerTest, StopEndsASleepingWorker) {
  Start();
  // With the clock held, the 503's pause blocks inside SleepInterruptible. WaitHeld confirms the
  // worker is there before the stop is sent.
  clock.Hold(true);
  Api.Script("DoLongPoll", Reply(Answer(QOVA_ERR_UNAVAILABLE, 503)));
  Api.AllowPolls(1);
  ASSERT_TRUE(clock.WaitHeld());
  auto stopped =
      std::async(std::launch::async, [this] { return Registry.RemoveLPEntry(Auth, Conn.Id()); });
  ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(5)));
  EXPECT_TRUE(stopped.get());
  // The interrupted wait left the held sleep through its Leave guard.
  EXPECT_EQ(0, clock.Held());
}

TEST_F(WorkerTest, StopEndsAWorkerSleepingOnTheRealClock) {
  // On the real clock a 503 without Retry-After would sleep two minutes, so a stop that completes
  // within five seconds shows that the real sleep is interruptible.
  InstallLongPollClock(nullptr);
  Start();
  Api.Script("DoLongPoll", Reply(Answer(QOVA_ERR_UNAVAILABLE, 503)));  // two minutes
  Api.AllowPolls(1);
  // Waits up to about five seconds for the poll to complete, which puts the worker into its real
  // sleep.
  for (int i = 0; i < 5000 && Api.Completed() < 1; ++i)
    boost::this_thread::sleep(boost::posix_time::milliseconds(1));
  auto stopped =
      std::async(std::launch::async, [this] { return Registry.RemoveLPEntry(Auth, Conn.Id()); });
  ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(5)));
  EXPECT_TRUE(stopped.get());
  // Exactly one poll completed, so the worker stopped during its sleep rather than polling again.
  EXPECT_EQ(1, Api.Completed());
}

}  // namespace
