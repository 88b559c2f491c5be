// The logger: callback and file delivery, formatting, scopers, the trace
// handler's day and size rotation, and logging from many threads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/format.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logging/QOVAEntryGuard.h"
#include "logging/QOVATraceHandler.h"
#include "mondrix/ConsoleLogFile.h"
#include "mondrix/Trace.h"
#include "mondrix/Unicode.h"
#include "qova/QOVALogger.h"

#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using mondrix::wstring16;
using mondrix::console::ConsoleLogFile;
using ::testing::ElementsAre;

// Matches the stamp the console log file puts before each record: date, time to the millisecond,
// then one space. Records strips it, and the child-process test puts it in front of its expected
// content.
const char kStamp[] = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )";
// Whole-name pattern for a day file. Size-rotated files insert ".N" before ".txt" and so never
// match, which lets the rotation test tell the two kinds apart.
const char kDayFileName[] = R"(QOVA_Log_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.txt)";

// Reads in binary so the "\r\n" endings stay as written. If the file cannot be opened, the stream
// yields nothing and the result is an empty string, not an error.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Only the last path component is checked, and regex_match must consume the whole name, so a
// longer name such as one ending in ".txt.bak" fails.
bool IsDayFileName(const fs::path& file) {
  return std::regex_match(file.filename().string(), std::regex(kDayFileName));
}

// Asks the console log file singleton for the path it has open and converts it from UTF-16 to
// UTF-8. An empty path means no file is open, which several tests compare against fs::path().
fs::path CurrentLogFile() {
  wstring16 path;
  if (!ConsoleLogFile::GetInstance().GetCurrentLogFilePath(path)) return fs::path();
  return mondrix::utility::UTF16toUTF8String(path);
}

// This is the prefix a traced line starts with when no callback is set: the calling thread's id in
// brackets, then a tab. Callback deliveries carry no such prefix.
std::string ThreadTag() {
  return "[" + std::to_string(mondrix::threads::GetCurrentThreadID()) + "]\t";
}

// What the callback received, in order.
struct Delivery {
  _QOVALogLevel level;
  std::string line;
};
// The callback can be called from any logging thread, so every access to g_deliveries goes through
// this mutex.
std::mutex g_deliveriesMutex;
std::vector<Delivery> g_deliveries;

// Appends under the lock, so deliveries keep the order in which they arrived.
void RecordingCallback(_QOVALogLevel level, const std::string& line) {
  std::lock_guard<std::mutex> lock(g_deliveriesMutex);
  g_deliveries.push_back({level, line});
}

// Swaps the vector out under the lock. It returns everything recorded so far and leaves the store
// empty, so each check sees only lines logged since the previous call. SetUp calls it to discard
// leftovers.
std::vector<Delivery> TakeDeliveries() {
  std::lock_guard<std::mutex> lock(g_deliveriesMutex);
  std::vector<Delivery> out;
  out.swap(g_deliveries);
  return out;
}

using qova_test::RecordingHandler;

// What the core library's default handler does: write to the console file.
class ConsoleWriter : public mondrix::debug::TraceHandler {
 public:
  // Used as the downstream handler in the file tests, so that the lines passed on land in the file
  // the trace handler has open.
  void Trace(const unsigned char* line) override { ConsoleLogFile::GetInstance().WriteLine(line); }
};

// Makes `handler` the master for one scope and puts the previous one back.
class ScopedMaster {
 public:
  // Reads the current master before installing the new one. The destructor then reinstalls it,
  // whatever was installed in between.
  explicit ScopedMaster(mondrix::debug::TraceHandler* handler)
      : previous_(mondrix::debug::GetMasterTraceHandler()) {
    mondrix::debug::InstallMasterTraceHandler(handler);
  }
  ~ScopedMaster() { mondrix::debug::InstallMasterTraceHandler(previous_); }

 private:
  mondrix::debug::TraceHandler* previous_;
};

// Each test gets its own preferences folder (the log folder lives below it)
// and starts and ends without a callback.
class LoggerTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so afterwards pattern holds the created folder's name.
  // Pointing XDG_CONFIG_HOME at it makes the log folder resolve to LogsDir(). Clearing the
  // callback and draining deliveries keeps a previous test's lines out.
  void SetUp() override {
    char pattern[] = "/tmp/qova_logger_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    pref_ = pattern;
    ::setenv("XDG_CONFIG_HOME", pattern, 1);  // no other thread runs here
    QOVALogger::SetLogCallback(nullptr);
    TakeDeliveries();
  }
  // The callback is cleared before the folder goes. The error_code overload keeps a failed removal
  // from throwing out of TearDown.
  void TearDown() override {
    QOVALogger::SetLogCallback(nullptr);
    std::error_code ec;
    fs::remove_all(pref_, ec);
  }
  // The place where the tests expect the log folder, relative to the preferences folder.
  fs::path LogsDir() const { return pref_ / "Tavro" / "QOVA" / "logs"; }

  fs::path pref_;
};

// The level is a plain int so that values outside the enumeration can be cast in.
struct LevelCase {
  int level;
  const char* name;
};
// Each named level with the name printed for it, plus three out-of-range values (7, 9 and -1) that
// are all printed as UNDEFINED.
const LevelCase kLevels[] = {
    {QOVA_LOG_ALWAYS, "ALWAYS"},
    {QOVA_LOG_CRITICAL, "CRITICAL"},
    {QOVA_LOG_ERROR, "ERROR"},
    {QOVA_LOG_WARN, "WARN"},
    {QOVA_LOG_INFO, "INFO"},
    {QOVA_LOG_DEBUG, "DEBUG"},
    {QOVA_LOG_TRACE, "TRACE"},
    {7, "UNDEFINED"},
    {9, "UNDEFINED"},
    {-1, "UNDEFINED"},
};

// With a callback set, both LogAlways and Log deliver the same line to it, and the level is passed
// through even when out of range. The master trace handler sees none of it.
TEST_F(LoggerTest, CallbackGetsTheLevelAndTheLineAndNothingIsTraced) {
  RecordingHandler traced;
  ScopedMaster master(&traced);
  QOVALogger::SetLogCallback(&RecordingCallback);
  EXPECT_EQ(QOVALogger::GetLogCallback(), &RecordingCallback);

  for (const LevelCase& c : kLevels) {
    SCOPED_TRACE(c.name);
    const auto level = static_cast<_QOVALogLevel>(c.level);
    // Callback lines have the form "[category]\t[LEVEL]\ttext\r\n", with no thread tag. For
    // example, level 9 gives "[qova.eng]\t[UNDEFINED]\tx\r\n".
    const std::string expected = std::string("[qova.eng]\t[") + c.name + "]\tx\r\n";
    QOVALogger::LogAlways("qova.eng", level, std::string("x"));
    QOVALogger::Log("qova.eng", level, std::string("x"));
    // Two deliveries are expected per level, one from each call.
    const auto got = TakeDeliveries();
    ASSERT_EQ(got.size(), 2u);
    for (const Delivery& d : got) {
      EXPECT_EQ(d.level, level);
      EXPECT_EQ(d.line, expected);
    }
  }
  EXPECT_TRUE(traced.Lines().empty());
}

// Without a callback, LogAlways goes to the master trace with the thread tag in front, and Log
// produces nothing at all.
TEST_F(LoggerTest, WithoutCallbackLogAlwaysTracesTheFileLineAndLogDoesNothing) {
  RecordingHandler traced;
  ScopedMaster master(&traced);

  QOVALogger::LogAlways("qova.eng", QOVA_LOG_ERROR, std::string("x"));
  QOVALogger::Log("qova.eng", QOVA_LOG_ERROR, std::string("not traced"));
  // Here the printf-style overload with the out-of-range level 9 gives "[UNDEFINED]" and the text
  // "n=5".
  QOVALogger::LogAlways("qova", static_cast<_QOVALogLevel>(9), "%s=%d", "n", 5);
  EXPECT_THAT(traced.Lines(), ElementsAre(ThreadTag() + "[qova.eng]\t[ERROR]\tx\r\n",
                                          ThreadTag() + "[qova]\t[UNDEFINED]\tn=5\r\n"));

  // The line carries the id of the thread that logged it.
  std::string otherTag;
  // The thread is joined before otherTag is read, so its write is visible on this thread.
  std::thread([&] {
    otherTag = ThreadTag();
    QOVALogger::LogAlways("qova", QOVA_LOG_INFO, std::string("other"));
  }).join();
  ASSERT_EQ(traced.Lines().size(), 3u);
  EXPECT_EQ(traced.Lines()[2], otherTag + "[qova]\t[INFO]\tother\r\n");
  // This confirms that the tags really differ between threads; otherwise the check above would
  // prove nothing.
  EXPECT_NE(otherTag, ThreadTag());
}

TEST_F(LoggerTest, RemovingTheCallbackSendsLinesBackToTheTrace) {
  RecordingHandler traced;
  ScopedMaster master(&traced);
  QOVALogger::SetLogCallback(&RecordingCallback);
  QOVALogger::LogAlways("c", QOVA_LOG_INFO, std::string("one"));
  QOVALogger::SetLogCallback(nullptr);
  EXPECT_EQ(QOVALogger::GetLogCallback(), nullptr);
  QOVALogger::LogAlways("c", QOVA_LOG_INFO, std::string("two"));
  QOVALogger::Log("c", QOVA_LOG_INFO, std::string("three"));

  // Only "one", logged while the callback was set, went to the callback. After removal "two" went
  // to the trace and Log's "three" went nowhere.
  const auto got = TakeDeliveries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].line, "[c]\t[INFO]\tone\r\n");
  EXPECT_THAT(traced.Lines(), ElementsAre(ThreadTag() + "[c]\t[INFO]\ttwo\r\n"));
}

TEST_F(LoggerTest, FormatOverloads) {
  QOVALogger::SetLogCallback(&RecordingCallback);

  // The boost::format and printf-style Log overloads never deliver anything.
  QOVALogger::Log("c", QOVA_LOG_INFO, boost::format("%1%") % 1);
  QOVALogger::Log("c", QOVA_LOG_INFO, "%d", 1);
  EXPECT_TRUE(TakeDeliveries().empty());

  // boost::format gains a line break of its own, so the line ends in two.
  QOVALogger::LogAlways("qova.progress", QOVA_LOG_INFO, boost::format("%1% of %2%") % 5 % "10");
  // "%05d" pads 42 to "00042" and "%%" prints one percent sign, so the text is "a b|00042|%".
  QOVALogger::LogAlways("c", QOVA_LOG_WARN, "%s|%05d|%%", "a b", 42);
  const auto got = TakeDeliveries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].line, "[qova.progress]\t[INFO]\t5 of 10\r\n\r\n");
  EXPECT_EQ(got[1].line, "[c]\t[WARN]\ta b|00042|%\r\n");
}

// Printf-style text of exactly 2048 characters is delivered whole. One character more makes
// LogAlways throw std::runtime_error and deliver nothing.
TEST_F(LoggerTest, PrintfTextIsLimitedTo2048Characters) {
  QOVALogger::SetLogCallback(&RecordingCallback);

  const std::string exact(2048, 'e');
  QOVALogger::LogAlways("c", QOVA_LOG_INFO, "%s", exact.c_str());
  auto got = TakeDeliveries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].line, "[c]\t[INFO]\t" + exact + "\r\n");

  const std::string over(2049, 'o');
  // A try/catch is used here instead of EXPECT_THROW so that the exception's message can be
  // compared too. ADD_FAILURE only fires if the call returns.
  try {
    QOVALogger::LogAlways("c", QOVA_LOG_INFO, "%s", over.c_str());
    ADD_FAILURE() << "no exception for 2049 characters";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Invalid format string; snprintf returned negative with format string:%s\r\n");
  }
  // Padding can overflow too, without any long argument.
  EXPECT_THROW(QOVALogger::LogAlways("c", QOVA_LOG_INFO, "%3000d", 1), std::runtime_error);
  // Neither overflowing call delivered a partial line.
  EXPECT_TRUE(TakeDeliveries().empty());

  // Without a callback the limit holds the same way and nothing is traced.
  QOVALogger::SetLogCallback(nullptr);
  // The trace handler is installed only after the callback has been cleared, so the throwing call
  // would have been traced if it had produced a line.
  RecordingHandler traced;
  ScopedMaster master(&traced);
  EXPECT_THROW(QOVALogger::LogAlways("c", QOVA_LOG_INFO, "%s", over.c_str()), std::runtime_error);
  EXPECT_TRUE(traced.Lines().empty());
}

// A QOVALogAlwaysScoper logs "Begin - name" when made and "End - name [elapsed]" when destroyed. A
// copy logs no Begin but an End of its own. The QOVALogScoper delivers nothing here.
TEST_F(LoggerTest, AlwaysScoperLogsBeginAndOneEndPerCopy) {
  QOVALogger::SetLogCallback(&RecordingCallback);
  {
    QOVALogAlwaysScoper scoper("qova.test", QOVA_LOG_WARN, "TavroQOVA::QOVAEng::ListFolder");
    QOVALogAlwaysScoper copy(scoper);
    QOVALogScoper silent("qova.test", QOVA_LOG_WARN, "not logged");
  }
  const auto got = TakeDeliveries();
  // One Begin from the original and two Ends, one from each of the two copies.
  ASSERT_EQ(got.size(), 3u);
  // Scoper lines end in two line breaks, the same as boost::format lines.
  EXPECT_EQ(got[0].line, "[qova.test]\t[WARN]\tBegin - TavroQOVA::QOVAEng::ListFolder\r\n\r\n");
  // The elapsed time must be hh:mm:ss, with the six-digit fraction optional in this pattern.
  const std::regex end(
      R"(\[qova\.test\]\t\[WARN\]\tEnd - TavroQOVA::QOVAEng::ListFolder \[\d{2}:\d{2}:\d{2}(\.\d{6})? elapsed\]\r\n\r\n)");
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_TRUE(std::regex_match(got[i].line, end)) << got[i].line;
    EXPECT_EQ(got[i].level, QOVA_LOG_WARN);
  }
}

TEST_F(LoggerTest, ScoperElapsedTimeUsesTheDurationForm) {
  QOVALogger::SetLogCallback(&RecordingCallback);
  {
    QOVALogAlwaysScoper scoper("c", QOVA_LOG_INFO, "wait");
    // Sleeping 15 ms gives the elapsed time a known lower bound.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  const auto got = TakeDeliveries();
  ASSERT_EQ(got.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      got[1].line, m,
      std::regex(R"(\[c\]\t\[INFO\]\tEnd - wait \[00:00:(\d{2})\.(\d{6}) elapsed\]\r\n\r\n)")))
      << got[1].line;
  // Seconds times a million plus the six-digit fraction. For example, "00:00:00.015204" gives 0 *
  // 1000000 + 15204 = 15204 microseconds, which passes both bounds.
  const long micros = std::stol(m[1]) * 1000000 + std::stol(m[2]);
  EXPECT_GE(micros, 15000);
  // The ten-second ceiling leaves room for a slow run while still rejecting a value that is orders
  // of magnitude off.
  EXPECT_LT(micros, 10000000);
}

// Every exported entry point runs inside this guard: what escapes is logged
// once with the entry point's name, its text never taken as a format.
TEST_F(LoggerTest, EntryGuardLogsWhatEscapedAndAnswersWithTheFallback) {
  // The function name converts to a pointer here, just as &RecordingCallback does elsewhere.
  QOVALogger::SetLogCallback(RecordingCallback);
  struct Case {
    std::function<int()> body;
    const char* logged;  // after "Ns::Op: "
  };
  // The std::exception message is logged with its percent signs intact. bad_alloc is logged as
  // "out of memory", and a thrown int as "unknown exception".
  const Case cases[] = {
      {[]() -> int { throw std::runtime_error("100% broken %s %n"); },
       "exception: 100% broken %s %n"},
      {[]() -> int { throw std::bad_alloc(); }, "exception: out of memory"},
      {[]() -> int { throw 42; }, "exception: unknown exception"},
  };
  for (const Case& c : cases) {
    // GuardedOr answers with the fallback -1 whenever the body throws.
    EXPECT_EQ(TavroQOVA::GuardedOr("Ns::Op", -1, c.body), -1);
    const std::vector<Delivery> got = TakeDeliveries();
    ASSERT_EQ(got.size(), 1u) << c.logged;
    EXPECT_EQ(got[0].level, QOVA_LOG_ERROR);
    // The line goes out at ERROR under the category qova.eng, with the entry point's name and ": "
    // in front.
    EXPECT_EQ(got[0].line, std::string("[qova.eng]\t[ERROR]\tNs::Op: ") + c.logged + "\r\n");
  }
  EXPECT_EQ(TavroQOVA::GuardedOr("Ns::Op", -1, [] { return 7; }), 7);
  // Guarded, for bodies returning QOVAError, turns an escaped exception into QOVA_ERR_EXCEPTION.
  const TavroQOVA::QOVAError error =
      TavroQOVA::Guarded("Ns::Op", []() -> TavroQOVA::QOVAError { throw std::logic_error("x"); });
  EXPECT_EQ(error.GetQOVAError(), TavroQOVA::QOVA_ERR_EXCEPTION);
  // Exactly one line comes from the normal return of 7 and the throwing Guarded call together, so
  // a normal return logs nothing.
  EXPECT_EQ(TakeDeliveries().size(), 1u);
}

// GetTime must lie between two system-clock readings in milliseconds since the epoch. GetDateTime
// must be local time formatted as "%Y-%m-%d.%H:%M:%S".
TEST(LogTimerTest, DateTimeAndEpochMilliseconds) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::int64_t ms = QOVALogTimer::GetTime();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);

  auto expected = [](std::time_t when) {
    std::tm local;
    localtime_r(&when, &local);
    char buf[80];
    std::strftime(buf, sizeof buf, "%Y-%m-%d.%H:%M:%S", &local);
    return std::string(buf);
  };
  const std::time_t t0 = std::time(nullptr);
  const std::string text = QOVALogTimer::GetDateTime();
  const std::time_t t1 = std::time(nullptr);
  // Either second is accepted because the call may straddle a second boundary, for example when t0
  // ends in :59 and t1 in :00.
  EXPECT_TRUE(text == expected(t0) || text == expected(t1)) << text;
}

// --- The trace handler, driven directly so that size and day are under test control.

class TraceHandlerTest : public LoggerTest {
 protected:
  // day_ starts at the real local day number, so the handler's first file is for today. Tests then
  // bump day_ to act out midnight.
  void SetUp() override {
    LoggerTest::SetUp();
    day_ = QOVATraceHandler::LocalDayNumber();
  }
  // The console log file is terminated before the folder is removed, so the next test starts with
  // no log file open.
  void TearDown() override {
    ConsoleLogFile::Terminate();
    LoggerTest::TearDown();
  }
  // The returned function reads day_ on every call, so a change to day_ takes effect in the
  // handler at once. It captures this, so it must not outlive the fixture.
  QOVATraceHandler::DayNumberFn Today() {
    return [this] { return day_.load(); };
  }
  // Hands the string's bytes to the handler as the unsigned char line it takes.
  static void Trace(QOVATraceHandler& h, const std::string& line) {
    h.Trace(reinterpret_cast<const unsigned char*>(line.c_str()));
  }
  // The records of a log file without their time stamps.
  static std::vector<std::string> Records(const fs::path& file) {
    std::vector<std::string> out;
    const std::string content = ReadFile(file);
    // The stamp, then everything up to and including the newline; group 1 is the record. Text
    // without a stamp in front is skipped, which is why a count of records can be compared with a
    // count of newlines.
    const std::regex record(std::string(kStamp) + "([^\n]*\n)");
    for (std::sregex_iterator it(content.begin(), content.end(), record), end; it != end; ++it)
      out.push_back((*it)[1]);
    return out;
  }

  ConsoleWriter writer_;
  // Atomic because the day function may be called on logging threads while the test thread changes
  // the value.
  std::atomic<long> day_{0};
};

// The first line opens a day file in LogsDir(). The next handler receives the line unchanged. The
// folder is created with mode 0700 and the file with mode 0600.
TEST_F(TraceHandlerTest, FirstLineOpensATimestampedFileInAPrivateLogsFolder) {
  RecordingHandler next;
  QOVATraceHandler handler(&next, QOVATraceHandler::kDefaultMaxFileSize, Today());
  Trace(handler, "first\r\n");

  const fs::path file = CurrentLogFile();
  EXPECT_EQ(file.parent_path(), LogsDir());
  EXPECT_TRUE(IsDayFileName(file)) << file;
  EXPECT_THAT(next.Lines(), ElementsAre("first\r\n"));  // passed on unchanged

  struct stat st;
  ASSERT_EQ(::stat(LogsDir().c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits and drops the file-type bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Lines of 10 bytes against a limit of 20: a file takes lines until it holds
// strictly more than the limit, so three lines per file.
TEST_F(TraceHandlerTest, SizeRotationNumbersFilesAndADayChangeRestartsTheSeries) {
  QOVATraceHandler handler(&writer_, 20, Today());
  std::vector<fs::path> files;
  for (int i = 0; i < 7; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "line %02d.\r\n", i);
    ASSERT_EQ(std::strlen(line), 10u);
    Trace(handler, line);
    // A file is recorded only when CurrentLogFile() differs from the last one seen, so each file
    // appears once.
    if (files.empty() || files.back() != CurrentLogFile()) files.push_back(CurrentLogFile());
  }
  ASSERT_EQ(files.size(), 3u);
  // title is the day file's name without ".txt". The rotated files are title.0.txt and
  // title.1.txt, with the index counting from 0.
  const std::string title = files[0].stem().string();
  EXPECT_TRUE(IsDayFileName(files[0])) << files[0];
  EXPECT_EQ(files[1], LogsDir() / (title + ".0.txt"));
  EXPECT_EQ(files[2], LogsDir() / (title + ".1.txt"));
  EXPECT_THAT(Records(files[0]), ElementsAre("line 00.\r\n", "line 01.\r\n", "line 02.\r\n"));
  EXPECT_THAT(Records(files[1]), ElementsAre("line 03.\r\n", "line 04.\r\n", "line 05.\r\n"));
  EXPECT_THAT(Records(files[2]), ElementsAre("line 06.\r\n"));

  // Past midnight: a new day file, and its first size switch uses index 0
  // again. Within the same second the day file's name repeats; it appends.
  ++day_;
  Trace(handler, "new day.\r\n");
  const fs::path dayFile = CurrentLogFile();
  EXPECT_TRUE(IsDayFileName(dayFile)) << dayFile;
  // .back() is used because, within the same second, the day file may be an existing file that
  // already holds earlier records.
  EXPECT_EQ(Records(dayFile).back(), "new day.\r\n");
  // These two 10-byte lines bring the new day file to at least 30 bytes, over 20, so "rotated"
  // goes to index 0 of the new day's series.
  Trace(handler, "more  01\r\n");
  Trace(handler, "more  02\r\n");
  Trace(handler, "rotated\r\n");
  EXPECT_EQ(CurrentLogFile(), LogsDir() / (dayFile.stem().string() + ".0.txt"));
  EXPECT_EQ(Records(CurrentLogFile()).back(), "rotated\r\n");
}

// The default limit is 100000000, and a request above 200000000 is clamped down to it.
TEST_F(TraceHandlerTest, SizeLimitIsCapped) {
  EXPECT_EQ(QOVATraceHandler(&writer_).MaxFileSize(), 100000000u);
  EXPECT_EQ(QOVATraceHandler(&writer_, 300000000u).MaxFileSize(), 200000000u);
}

// A preferences "folder" that is a file, or one that does not exist (a
// mistyped XDG_CONFIG_HOME): no log folder, and nothing above the library's
// own folders is created.
TEST_F(TraceHandlerTest, UnusableOrMissingPreferencesFolderDropsLinesAndIsNotCreated) {
  // A regular file standing where the preferences folder should be.
  const fs::path blocker = pref_ / "not_a_folder";
  { std::ofstream(blocker) << "x"; }
  // Two cases: a file in place of the folder, and a path whose parent folders do not exist.
  for (const fs::path& prefs : {blocker, pref_ / "missing" / "config"}) {
    SCOPED_TRACE(prefs.string());
    ::setenv("XDG_CONFIG_HOME", prefs.c_str(), 1);
    RecordingHandler next;
    QOVATraceHandler handler(&next, QOVATraceHandler::kDefaultMaxFileSize, Today());
    // The line is lost without an exception, no file is open, and the next handler still receives
    // the line.
    EXPECT_NO_THROW(Trace(handler, "lost\r\n"));
    EXPECT_EQ(CurrentLogFile(), fs::path());
    EXPECT_THAT(next.Lines(), ElementsAre("lost\r\n"));
  }
  // Neither "missing" nor anything below it was created.
  EXPECT_FALSE(fs::exists(pref_ / "missing"));
}

// Files matching the day-file name, or its ".N" rotated form, are removed once they are older than
// the day limit. Any other name is kept at any age. With a limit of 14, the files aged 15 days go
// and the one aged 13 stays.
TEST_F(LoggerTest, OnlyOldLogFilesOfTheLibrarysOwnNamingAreRemoved) {
  fs::create_directories(LogsDir());
  const std::time_t now = std::time(nullptr);
  struct Case {
    const char* name;
    int ageDays;
    bool kept;
  };
  const Case cases[] = {
      {"QOVA_Log_2026-01-01_10-00-00.txt", 15, false},
      {"QOVA_Log_2026-01-01_10-00-00.3.txt", 15, false},
      {"QOVA_Log_2026-01-03_10-00-00.txt", 13, true},
      {"notes.txt", 30, true},
      {"QOVA_Log_2026-01-01_10-00-00.txt.bak", 30, true},
      {"QOVA_Log_latest.txt", 30, true},
  };
  for (const Case& c : cases) {
    const fs::path file = LogsDir() / c.name;
    { std::ofstream(file) << "x"; }
    // Age in seconds. For example, 15 days is 15 * 86400 = 1296000 seconds before now.
    const std::time_t when = now - c.ageDays * 24 * 60 * 60;
    // Both the access time and the modification time are set to when. Flags 0 means a symbolic
    // link would be followed.
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
  // The clock is moved 1000 days ahead so that every file would count as old. This shows that 0
  // turns removal off rather than meaning zero days.
  QOVATraceHandler::RemoveOldLogFiles(0, now + 1000L * 24 * 60 * 60);  // 0 keeps every file
  QOVATraceHandler::RemoveOldLogFiles(14, now);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(LogsDir() / c.name), c.kept) << c.name;
}

// The installer makes its handler the master in front of the previous one. The change count rises
// once on install and once on removal.
TEST_F(TraceHandlerTest, InstallerPutsItsHandlerInFrontOfThePreviousMasterAndRemovesIt) {
  RecordingHandler previous;
  ScopedMaster master(&previous);
  const long changes = mondrix::debug::TraceChangeCount();
  const mondrix::debug::TraceHandler* installed = nullptr;
  {
    QOVATraceHandlerInstaller installer;
    installed = installer.Handler();
    ASSERT_NE(installed, nullptr);
    EXPECT_EQ(mondrix::debug::GetMasterTraceHandler(), installed);
    EXPECT_EQ(mondrix::debug::TraceChangeCount(), changes + 1);
    // A line traced through the master reaches the installer's handler, which opens a file in
    // LogsDir() and passes the line on to the previous master.
    mondrix::debug::Trace(reinterpret_cast<const unsigned char*>("through\r\n"));
    EXPECT_EQ(CurrentLogFile().parent_path(), LogsDir());
  }
  EXPECT_THAT(previous.Lines(), ElementsAre("through\r\n"));
  EXPECT_NE(mondrix::debug::GetMasterTraceHandler(), installed);
  EXPECT_EQ(mondrix::debug::TraceChangeCount(), changes + 2);
}

// A fresh process is the only place where "the first line of the process"
// exists, so this one runs in a child that re-executes the test program.
TEST_F(LoggerTest, FirstLineOfTheProcessOpensTheDayFileAndTermClosesIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports problems through stderr and its exit code. The empty matcher accepts any
  // stderr, so only exit code 0 passes. The child removes its own preferences folder because it
  // leaves through std::exit, which skips TearDown.
  EXPECT_EXIT(
      {
        std::string failure;
        QOVALogger::Init();
        if (!dynamic_cast<QOVATraceHandler*>(mondrix::debug::GetMasterTraceHandler()))
          failure += "the logger's handler is not the master; ";
        QOVALogger::LogAlways("qova", QOVA_LOG_ALWAYS, std::string("Log Initted"));
        const fs::path file = CurrentLogFile();
        if (file.parent_path() != LogsDir() || !IsDayFileName(file))
          failure += "day file is '" + file.string() + "'; ";
        const std::string expected =
            std::string(kStamp) + "\\[\\d+\\]\t\\[qova\\]\t\\[ALWAYS\\]\tLog Initted\r\n";
        const std::string content = ReadFile(file);
        if (!std::regex_match(content, std::regex(expected)))
          failure += "content '" + content + "'; ";

        QOVALogger::Term();
        QOVALogger::LogAlways("qova", QOVA_LOG_ALWAYS, std::string("after Term"));
        if (CurrentLogFile() != fs::path()) failure += "a file is open after Term; ";
        if (ReadFile(file) != content) failure += "a line reached the file after Term; ";

        std::error_code ec;
        fs::remove_all(pref_, ec);
        std::fprintf(stderr, "%s", failure.c_str());
        std::exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Threads that all make their first logger call at once create one logger
// and install one handler. Needs a fresh process as well.
TEST(LoggerFirstUseTest, ConcurrentFirstCallsCreateOneLogger) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Eight threads meet at a counter so that their first calls start together. The master change
  // count must then have risen by exactly one.
  EXPECT_EXIT(
      {
        char pattern[] = "/tmp/qova_first_XXXXXX";
        if (!::mkdtemp(pattern)) std::exit(2);
        ::setenv("XDG_CONFIG_HOME", pattern, 1);
        const long before = mondrix::debug::TraceChangeCount();
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
          threads.emplace_back([t, &ready] {
            // A spin barrier: each thread announces itself, then yields until all eight have
            // arrived.
            ++ready;
            while (ready.load() < 8) std::this_thread::yield();
            // t % 4 spreads the eight threads over four entry points, so each kind of first call
            // is made by two threads.
            switch (t % 4) {
              case 0:
                QOVALogger::Init();
                break;
              case 1:
                QOVALogger::SetLogCallback(nullptr);
                break;
              case 2:
                QOVALogger::LogAlways("c", QOVA_LOG_INFO, std::string("x"));
                break;
              default:
                QOVALogger::Log("c", QOVA_LOG_INFO, std::string("x"));
                break;
            }
          });
        }
        for (auto& th : threads) th.join();
        std::string failure;
        if (mondrix::debug::TraceChangeCount() != before + 1)
          failure += "not exactly one install; ";
        if (!dynamic_cast<QOVATraceHandler*>(mondrix::debug::GetMasterTraceHandler()))
          failure += "the logger's handler is not the master; ";
        std::error_code ec;
        fs::remove_all(pattern, ec);
        std::fprintf(stderr, "%s", failure.c_str());
        std::exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- Many threads at once.

std::atomic<int> g_goodLines{0};
// The two counters are reset at the start of each test that uses them.
std::atomic<int> g_badLines{0};
// A line is good only if it has the exact form and its level is INFO or WARN. The regex is a
// function static, so it is built once even with many threads calling.
void CountingCallback(_QOVALogLevel level, const std::string& line) {
  static const std::regex form(R"(\[qova\.thread\]\t\[(INFO|WARN)\]\tt\d+ n\d+\r\n)");
  (std::regex_match(line, form) && (level == QOVA_LOG_INFO || level == QOVA_LOG_WARN)
       ? g_goodLines
       : g_badLines)++;
}

// Eight threads log 400 lines each. Odd-numbered lines use printf-style LogAlways at INFO and
// even-numbered lines use Log at WARN. With a callback set, both are delivered, so all 3200 must
// count as good.
TEST_F(LoggerTest, ManyThreadsThroughTheCallback) {
  g_goodLines = 0;
  g_badLines = 0;
  QOVALogger::SetLogCallback(&CountingCallback);
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string text = "t" + std::to_string(t) + " n" + std::to_string(i);
        if (i % 2)
          QOVALogger::LogAlways("qova.thread", QOVA_LOG_INFO, "%s", text.c_str());
        else
          QOVALogger::Log("qova.thread", QOVA_LOG_WARN, text);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(g_goodLines.load(), kThreads * kLines);
  EXPECT_EQ(g_badLines.load(), 0);
}

TEST_F(TraceHandlerTest, ManyThreadsThroughTheFileWhileItRotates) {
  // A 4096-byte limit forces several rotations across the 2400 lines.
  QOVATraceHandler handler(&writer_, 4096, Today());
  constexpr int kThreads = 8, kLines = 300;
  {
    // The handler is master only within this block, so the previous master is back before the
    // files are read.
    ScopedMaster master(&handler);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i)
          QOVALogger::LogAlways("qova.thread", QOVA_LOG_INFO, "t%d n%d", t, i);
      });
    }
    for (auto& th : threads) th.join();
  }

  // The record includes the thread tag, since these lines went through the trace rather than a
  // callback.
  const std::regex record(R"(\[\d+\]\t\[qova\.thread\]\t\[INFO\]\tt(\d+) n(\d+)\r\n)");
  std::set<std::string> seen;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(LogsDir())) {
    ++files;
    const std::string content = ReadFile(entry.path());
    size_t lines = 0;
    for (char c : content) lines += c == '\n';
    const auto records = Records(entry.path());
    // If the stamped records equal the newline count, no line in this file was split or merged
    // with another.
    ASSERT_EQ(records.size(), lines) << entry.path();  // every line whole and stamped
    for (const std::string& r : records) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(r, m, record)) << r;
      // Keys of the form thread/number. 2400 distinct keys means that every line written reached
      // some file.
      seen.insert(m[1].str() + "/" + m[2].str());
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_GT(files, 2);
}

// Counts only empty lines as bad, so whole lines pass whatever their form.
void OtherCallback(_QOVALogLevel, const std::string& line) {
  if (line.empty()) g_badLines++;
}

// Set-up, tear-down and callback changes while other threads log: nothing
// may crash or race, and a line that reaches a callback is always whole.
TEST_F(LoggerTest, InitTermAndCallbackChangesRaceWithLogging) {
  g_goodLines = 0;
  g_badLines = 0;
  // Init installs the logger's handler as master, so the previous master is saved here and
  // reinstalled at the end.
  mondrix::debug::TraceHandler* const previous = mondrix::debug::GetMasterTraceHandler();
  constexpr int kLoggers = 3, kLines = 1000;
  std::atomic<int> finished{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < kLoggers; ++t) {
    // Each iteration logs the same text three ways: as a plain string, printf-style, and through
    // Log.
    loggers.emplace_back([t, &finished] {
      for (int i = 0; i < kLines; ++i) {
        const std::string text = "t" + std::to_string(t) + " n" + std::to_string(i);
        QOVALogger::LogAlways("qova.thread", QOVA_LOG_INFO, text);
        QOVALogger::LogAlways("qova.thread", QOVA_LOG_INFO, "t%d n%d", t, i);
        QOVALogger::Log("qova.thread", QOVA_LOG_WARN, text);
      }
      ++finished;
    });
  }
  // Keep changing things for as long as the loggers run.
  for (int round = 0; finished.load() < kLoggers; ++round) {
    QOVALogger::SetLogCallback(round % 3 == 0   ? nullptr
                               : round % 3 == 1 ? &CountingCallback
                                                : &OtherCallback);
    QOVALogger::Init();
    if (round % 10 == 0) QOVALogger::Term();
    if (round % 25 == 0) {
      QOVATraceHandlerInstaller churn;  // in front of the master, then removed
    }
    (void)QOVALogger::GetLogCallback();
  }
  for (auto& th : loggers) th.join();
  // Init left the logger's handler installed as master, so the saved master is put back.
  mondrix::debug::InstallMasterTraceHandler(previous);
  // Neither callback saw a malformed or empty line during the churn.
  EXPECT_EQ(g_badLines.load(), 0);

  // And the logger still works afterwards.
  QOVALogger::SetLogCallback(&CountingCallback);
  // One more line adding exactly one good count shows that the callback path still works after the
  // churn.
  const int good = g_goodLines.load();
  QOVALogger::LogAlways("qova.thread", QOVA_LOG_INFO, "t%d n%d", 0, 0);
  EXPECT_EQ(g_goodLines.load(), good + 1);
}

}  // namespace
