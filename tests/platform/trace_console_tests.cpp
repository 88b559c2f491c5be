// Trace hooks and the console log file of the platform layer.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mondrix/ConsoleLogFile.h"
#include "mondrix/Trace.h"
#include "mondrix/Unicode.h"

#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using mondrix::bstring;
using mondrix::wstring16;
using mondrix::console::ConsoleLogFile;

// Regex for the stamp that leads every console line: a four-digit year, two-digit date and time
// fields, three-digit milliseconds, then one space before the line text. Tests prepend it to the
// text they expect.
const char kStampPattern[] = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )";

// Copies the characters byte for byte into a bstring, with no change of encoding, so the path
// reaches OpenLogFile as the same bytes.
bstring Bytes(const std::string& s) { return bstring(s.begin(), s.end()); }
// The pointer points into s's own buffer, so it is valid only while s lives; callers pass a
// temporary, which lasts until the end of the full expression that contains the trace or write
// call.
const unsigned char* Line(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.c_str());
}

// Binary mode keeps "\r\n" as two bytes, so tests can check that line endings are written exactly
// as given.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

using qova_test::RecordingHandler;

// Every test gets its own folder and leaves the shared console file closed.
class ConsoleLogFileTest : public ::testing::Test {
 protected:
  // GetInstance hands out one shared console object, so without this a file left open by one test
  // would still receive lines in the next.
  void TearDown() override { ConsoleLogFile::Terminate(); }
  qova_test::TempFolder temp_{"qova_console"};
  // Members are initialised in declaration order, so temp_ must stay above dir_, which reads its
  // path.
  const fs::path dir_ = temp_.Path();
};

TEST(TraceHooksTest, InstallRoutesTracesAndRemoveRestoresTheConsoleFile) {
  const qova_test::TempFolder temp("qova_trace");
  const fs::path file = temp.Path() / "default.txt";
  // The default handler writes to the console file, so one must be open before the trace that is
  // expected to reach it.
  ASSERT_TRUE(ConsoleLogFile::GetInstance().OpenLogFile(Bytes(file.string())));

  RecordingHandler recorder;
  // The counter is shared by every test in the process, so only the difference from this starting
  // value is checked: one per install and one per remove.
  const long before = mondrix::debug::TraceChangeCount();
  mondrix::debug::InstallMasterTraceHandler(&recorder);
  EXPECT_EQ(mondrix::debug::GetMasterTraceHandler(), &recorder);
  EXPECT_EQ(mondrix::debug::TraceChangeCount(), before + 1);

  mondrix::debug::Trace(Line("to recorder\n"));
  mondrix::debug::Trace(nullptr);  // ignored, not passed on

  mondrix::debug::RemoveMasterTraceHandler();
  EXPECT_NE(mondrix::debug::GetMasterTraceHandler(), &recorder);
  // Removing the handler puts a default handler back rather than leaving none.
  EXPECT_NE(mondrix::debug::GetMasterTraceHandler(), nullptr);
  EXPECT_EQ(mondrix::debug::TraceChangeCount(), before + 2);

  mondrix::debug::Trace(Line("to default\n"));
  // Only the first line reached the recorder: the null line was dropped, and the line traced after
  // removal went to the default handler.
  EXPECT_EQ(recorder.Lines(), std::vector<std::string>{"to recorder\n"});
  const std::string content = ReadFile(file);
  EXPECT_TRUE(std::regex_match(content, std::regex(std::string(kStampPattern) + "to default\n")))
      << content;

  // This test does not use the fixture, so it closes the shared console file itself.
  ConsoleLogFile::Terminate();
}

// The logger frees its handler right after removing it; that is only safe if
// removal waits for calls already inside the handler.
TEST(TraceHooksTest, RemoveWaitsForATraceInProgress) {
  // Announces through entered that a trace is inside the handler, then holds that trace until
  // release is set.
  class BlockingHandler : public mondrix::debug::TraceHandler {
   public:
    void Trace(const unsigned char*) override {
      entered.set_value();
      release.get_future().wait();
    }
    std::promise<void> entered, release;
  } blocking;

  mondrix::debug::InstallMasterTraceHandler(&blocking);
  std::thread tracer([] { mondrix::debug::Trace(Line("held\n")); });
  // Removal must start only once the trace is inside the handler; if it started earlier it could
  // finish at once and the check below would prove nothing.
  blocking.entered.get_future().wait();

  // Atomic because the remover thread writes the flag while the main thread reads it.
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    mondrix::debug::RemoveMasterTraceHandler();
    removed = true;
  });
  // A wrong implementation returns at once; a short look is enough to see it.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(removed.load());

  // Releasing the held trace lets it return, after which removal is expected to finish, so both
  // joins end.
  blocking.release.set_value();
  tracer.join();
  remover.join();
  EXPECT_TRUE(removed.load());
  EXPECT_NE(mondrix::debug::GetMasterTraceHandler(), &blocking);
}

TEST(TraceHooksTest, ThreadIdIsTheKernelIdOfTheCaller) {
  const unsigned long mine = mondrix::threads::GetCurrentThreadID();
  EXPECT_EQ(mine, static_cast<unsigned long>(::syscall(SYS_gettid)));
  unsigned long other = 0;
  // Joining before the reads below makes the worker's write to other visible here.
  std::thread([&] { other = mondrix::threads::GetCurrentThreadID(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine);

  // The id is kept per thread; a forked child has a new one and must say so.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // In the child only: _exit skips static destructors and the test framework's exit handling in
  // the forked copy, and the exit status reports whether the id matched the child's own kernel id.
  if (child == 0) {
    const bool own =
        mondrix::threads::GetCurrentThreadID() == static_cast<unsigned long>(::syscall(SYS_gettid));
    ::_exit(own ? 0 : 1);
  }
  int status = 0;
  // The parent waits for that exact child and expects a normal exit with status 0.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child reported its parent's id";
}

TEST_F(ConsoleLogFileTest, LinesAreLedByTheLocalTimeAndAppendedToAPrivateFile) {
  const fs::path file = dir_ / "log.txt";
  { std::ofstream(file) << "earlier\n"; }
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path fresh = dir_ / "fresh.txt";

  ConsoleLogFile& console = ConsoleLogFile::GetInstance();
  ASSERT_TRUE(console.OpenLogFile(Bytes(file.string())));
  wstring16 current;
  ASSERT_TRUE(console.GetCurrentLogFilePath(current));
  EXPECT_EQ(mondrix::utility::UTF16toUTF8String(current), file.string());

  // The write is bracketed by two clock readings; the stamp, parsed to whole seconds, must lie
  // within them, with one second of slack on each side.
  const std::time_t before = std::time(nullptr);
  console.WriteLine(Line("hello\r\n"));
  const std::time_t after = std::time(nullptr);

  const std::string content = ReadFile(file);
  std::smatch m;
  // The expected text keeps "earlier\n" ahead of the new line, so opening appends rather than
  // truncating, and "\r\n" is kept as given.
  ASSERT_TRUE(std::regex_match(
      content, m, std::regex(std::string("earlier\n(") + kStampPattern + ")hello\r\n")))
      << content;
  std::tm parsed = {};
  ASSERT_NE(::strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &parsed), nullptr);
  // The stamp is local time, so mktime is left to decide whether daylight saving applies.
  parsed.tm_isdst = -1;
  const std::time_t stamped = std::mktime(&parsed);
  EXPECT_GE(stamped, before - 1);
  EXPECT_LE(stamped, after + 1);

  ASSERT_TRUE(console.OpenLogFile(Bytes(fresh.string())));
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits; a file created by OpenLogFile is expected to be
  // readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConsoleLogFileTest, EmptyPathAndTerminateCloseTheFileAndDropLines) {
  ConsoleLogFile& console = ConsoleLogFile::GetInstance();
  const fs::path file = dir_ / "a.txt";
  wstring16 current;

  ASSERT_TRUE(console.OpenLogFile(Bytes(file.string())));
  // An empty path fails and also closes the file opened just before, so the next write goes
  // nowhere.
  EXPECT_FALSE(console.OpenLogFile(bstring()));
  EXPECT_FALSE(console.GetCurrentLogFilePath(current));
  console.WriteLine(Line("dropped after empty path\n"));

  ASSERT_TRUE(console.OpenLogFile(Bytes(file.string())));
  ConsoleLogFile::Terminate();
  EXPECT_FALSE(console.GetCurrentLogFilePath(current));
  console.WriteLine(Line("dropped after terminate\n"));

  EXPECT_EQ(ReadFile(file), "");
  // The folder holds only a.txt: neither the empty path nor the dropped writes created a file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(ConsoleLogFileTest, OpenFailureLeavesNoFileOpen) {
  ConsoleLogFile& console = ConsoleLogFile::GetInstance();
  ASSERT_TRUE(console.OpenLogFile(Bytes((dir_ / "ok.txt").string())));
  // The parent folder does not exist, so the open fails; the failure also closes ok.txt.
  EXPECT_FALSE(console.OpenLogFile(Bytes((dir_ / "missing" / "x.txt").string())));
  wstring16 current;
  EXPECT_FALSE(console.GetCurrentLogFilePath(current));
  console.WriteLine(Line("nowhere\n"));
  EXPECT_EQ(ReadFile(dir_ / "ok.txt"), "");
}

TEST_F(ConsoleLogFileTest, ConcurrentLinesStayWhole) {
  const fs::path file = dir_ / "threads.txt";
  ASSERT_TRUE(ConsoleLogFile::GetInstance().OpenLogFile(Bytes(file.string())));
  constexpr int kThreads = 4, kLines = 300;
  // The 200-byte payload makes each line long, so lines written at the same time would split or
  // mix if writes were not kept whole.
  const std::string payload(200, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < kLines; ++i) {
        const std::string line =
            "t" + std::to_string(t) + " n" + std::to_string(i) + " " + payload + "\n";
        ConsoleLogFile::GetInstance().WriteLine(Line(line));
      }
    });
  }
  for (auto& th : threads) th.join();

  std::istringstream in(ReadFile(file));
  // Each line must hold one stamp, one thread and line number and the full payload; any
  // interleaving inside a line breaks the match.
  const std::regex record(std::string(kStampPattern) + "t(\\d+) n(\\d+) p{200}");
  std::set<std::string> seen;
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, record)) << line;
    seen.insert(m[1].str() + "/" + m[2].str());
  }
  // The set holds distinct thread/line pairs, so 4 threads times 300 lines gives 1200 only when no
  // line was lost.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(LogFileNameTest, TimestampedNameAndTheReplaceableDefault) {
  const wstring16 base = mondrix::utility::AsciiToUTF16("QOVA_Log");
  auto expected = [](std::time_t when) {
    std::tm local;
    localtime_r(&when, &local);
    char buf[64];
    std::strftime(buf, sizeof buf, "QOVA_Log_%Y-%m-%d_%H-%M-%S.txt", &local);
    return std::string(buf);
  };
  const std::time_t before = std::time(nullptr);
  const std::string name =
      mondrix::utility::UTF16toUTF8String(ConsoleLogFile::GetTimestampedLogFileName(base));
  const std::time_t after = std::time(nullptr);
  // The clock may move to the next second during the call, so a name built from either reading is
  // accepted.
  EXPECT_TRUE(name == expected(before) || name == expected(after)) << name;

  ConsoleLogFile::SetDefaultLogFileNameFn(
      [](const wstring16& b) { return b + mondrix::utility::AsciiToUTF16(".custom"); });
  EXPECT_EQ(mondrix::utility::UTF16toUTF8String(ConsoleLogFile::DefaultLogFileName(base)),
            "QOVA_Log.custom");
  // A null function is expected to bring back the timestamped name.
  ConsoleLogFile::SetDefaultLogFileNameFn(nullptr);
  EXPECT_TRUE(std::regex_match(
      mondrix::utility::UTF16toUTF8String(ConsoleLogFile::DefaultLogFileName(base)),
      std::regex(R"(QOVA_Log_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.txt)")));
  // Puts the timestamped generator back so the name function is left as the later tests expect.
  ConsoleLogFile::SetDefaultLogFileNameFn(&ConsoleLogFile::GetTimestampedLogFileName);
}

}  // namespace
