/*
 * Tests the shared utility functions: file MD5 digests in hex or base64 form, service timestamps
 * converted to epoch milliseconds, URL encoding and decoding, whole-file writes, UTF-16 to UTF-8
 * conversion and the home folder lookup. A fixture gives each test a new folder, points
 * XDG_CONFIG_HOME at it and captures log lines through a callback, so tests can assert exactly
 * which lines a call logged. Timestamp parsing is also compared with a Boost-based reference on
 * thousands of mutated inputs.
 */
#include "support/QOVASharedUtils.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "mondrix/Unicode.h"
#include "qova/QOVAFilePath.h"
#include "qova/QOVALogger.h"

#include "TestSupport.h"

namespace fs = std::filesystem;
using TavroQOVA::QOVAFilePath;
using TavroQOVA::QOVASharedUtils;
using TavroQOVA::QOVAWString;

namespace {

// A captured log call: its level and the fully formatted line.
struct LogLine {
  _QOVALogLevel level;
  std::string line;
};

std::mutex gLogMutex;
std::vector<LogLine> gLogLines;

void CaptureLog(_QOVALogLevel level, const std::string& line) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLogLines.push_back({level, line});
}

std::vector<LogLine> TakeLogLines() {
  std::lock_guard<std::mutex> lock(gLogMutex);
  std::vector<LogLine> lines;
  lines.swap(gLogLines);
  return lines;
}

// A missing file gives an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& data) {
  // The temporary stream is flushed and closed at the end of the statement, so the data is on disk
  // before the next line.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Computes a reference digest in one call; each byte becomes two lower-case hex digits, high half
// first, so 16 digest bytes make 32 characters.
std::string Md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

// Every test gets a fresh folder and the log callback; the logger's file side
// is pointed at that folder too, so nothing reaches the real home.
class SharedUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so pattern then holds the path of the folder it
    // created.
    char pattern[] = "/tmp/qova_utils_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    QOVALogger::SetLogCallback(&CaptureLog);
    // Discards anything captured before this test began.
    TakeLogLines();
  }
  void TearDown() override {
    QOVALogger::SetLogCallback(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  QOVAFilePath PathOf(const std::string& name) const {
    return QOVAFilePath((dir_ / name).string());
  }

  fs::path dir_;
};

// --- GetMD5DigestForFile ---------------------------------------------------

TEST_F(SharedUtilsTest, DigestMatchesRfc1321VectorsForEveryBlockSize) {
  const struct {
    std::string content;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    WriteFile(dir_ / "f", c.content);
    // 1 and 3 split the input at every and at odd offsets; 64 is MD5's own
    // block; 1 MiB takes the whole file in one read.
    for (std::uint32_t block : {1u, 3u, 64u, 1048576u}) {
      std::string out;
      // false selects the hex form; the last argument is the read size in bytes.
      ASSERT_TRUE(QOVASharedUtils::GetMD5DigestForFile(PathOf("f"), out, false, block));
      EXPECT_EQ(out, c.hex) << "content \"" << c.content << "\", block " << block;
    }
  }
  // Successful digests log nothing.
  EXPECT_TRUE(TakeLogLines().empty());
}

TEST_F(SharedUtilsTest, DigestOfMultiBlockFileMatchesOneShotDigest) {
  std::mt19937 random(42);
  // 3 MiB plus 17 bytes is 3145745 bytes: 4096-byte reads give 768 full blocks and a 17-byte tail,
  // 1 MiB reads give 3 full blocks and the same tail, and 5000000 takes the file in one read.
  std::string content(3 * 1048576 + 17, '\0');
  for (char& c : content) c = static_cast<char>(random());
  WriteFile(dir_ / "big.bin", content);
  for (std::uint32_t block : {4096u, 1048576u, 5000000u}) {
    std::string out;
    ASSERT_TRUE(QOVASharedUtils::GetMD5DigestForFile(PathOf("big.bin"), out, false, block));
    EXPECT_EQ(out, Md5Hex(content)) << "block " << block;
  }
}

TEST_F(SharedUtilsTest, HexFormAppendsAndEncodedFormReplaces) {
  WriteFile(dir_ / "empty", "");
  std::string hex = "x";
  ASSERT_TRUE(QOVASharedUtils::GetMD5DigestForFile(PathOf("empty"), hex, false, 1048576));
  // The hex form appends to what the string held: "x" plus 32 digits gives 33 characters.
  EXPECT_EQ(hex, "xd41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hex.size(), 33u);

  std::string encoded = "previous text";
  ASSERT_TRUE(QOVASharedUtils::GetMD5DigestForFile(PathOf("empty"), encoded, true, 1048576));
  // The encoded form replaces the old text with the base64 of the 16 digest bytes, 24 characters
  // ending in "==".
  EXPECT_EQ(encoded, "1B2M2Y8AsgTpgAmY7PhCfg==");  // Content-MD5 of no input

  WriteFile(dir_ / "abc", "abc");
  // A read size of 2 splits "abc" into reads of 2 and 1 bytes.
  ASSERT_TRUE(QOVASharedUtils::GetMD5DigestForFile(PathOf("abc"), encoded, true, 2));
  EXPECT_EQ(encoded, "kAFQmDzST7DWlj99KOF/cg==");
}

TEST_F(SharedUtilsTest, MissingFileSucceedsWithoutTouchingOutput) {
  for (bool encoded : {false, true}) {
    std::string out = "unchanged";
    // A missing file counts as success and leaves the output as it was, in both forms.
    EXPECT_TRUE(QOVASharedUtils::GetMD5DigestForFile(PathOf("missing"), out, encoded, 1048576));
    EXPECT_EQ(out, "unchanged");
  }
  // A folder is not a file either.
  std::string out = "unchanged";
  EXPECT_TRUE(QOVASharedUtils::GetMD5DigestForFile(QOVAFilePath(dir_.string()), out, false, 64));
  EXPECT_EQ(out, "unchanged");
}

TEST_F(SharedUtilsTest, ZeroBlockSizeFailsInsteadOfLooping) {
  WriteFile(dir_ / "f", "content");
  std::string out = "unchanged";
  // A read size of 0 fails before anything is written to the output.
  EXPECT_FALSE(QOVASharedUtils::GetMD5DigestForFile(PathOf("f"), out, false, 0));
  EXPECT_EQ(out, "unchanged");
}

// Kernel attribute files report a size of a page but hold a few bytes: a
// reliable stand-in for a file that shrank between the length query and the
// read.
std::string FindFileShorterThanItsSize() {
  const char* candidates[] = {"/sys/devices/system/cpu/online", "/sys/devices/system/cpu/possible",
                              "/sys/kernel/mm/transparent_hugepage/enabled", "/sys/power/state",
                              "/sys/kernel/osrelease"};
  for (const char* path : candidates) {
    struct stat st;
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (static_cast<off_t>(content.size()) < st.st_size) return path;
  }
  return std::string();
}

TEST_F(SharedUtilsTest, ShortReadLogsEofErrorAndFails) {
  const std::string path = FindFileShorterThanItsSize();
  if (path.empty()) GTEST_SKIP() << "no file here reports more bytes than it holds";
  std::string out = "unchanged";
  EXPECT_FALSE(QOVASharedUtils::GetMD5DigestForFile(QOVAFilePath(path), out, false, 1048576));
  EXPECT_EQ(out, "unchanged");
  const std::vector<LogLine> lines = TakeLogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, QOVA_LOG_ERROR);
  // Exactly one ERROR line, with the fixed text "eof_error", is expected.
  EXPECT_EQ(lines[0].line, "[qova.sharedutils]\t[ERROR]\teof_error\r\n");
}

TEST_F(SharedUtilsTest, UnreadableFileFailsWithoutLogging) {
  // A named pipe and a socket are not folders, so they "exist" as files, but
  // have no content to digest; this holds even for root, unlike permission
  // bits. The pipe has no writer: the digest must fail, not wait for one.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  std::string pipeOut = "unchanged";
  EXPECT_FALSE(QOVASharedUtils::GetMD5DigestForFile(PathOf("pipe"), pipeOut, false, 64));
  EXPECT_EQ(pipeOut, "unchanged");

  const fs::path socketPath = dir_ / "sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // address was zero-filled, and strncpy copies one byte less than the field, so the path stays
  // NUL-terminated.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  std::string out = "unchanged";
  EXPECT_FALSE(
      QOVASharedUtils::GetMD5DigestForFile(QOVAFilePath(socketPath.string()), out, false, 64));
  ::close(fd);
  EXPECT_EQ(out, "unchanged");
  // Neither failure logs anything.
  EXPECT_TRUE(TakeLogLines().empty());
}

// --- StringTime2PTime and EpochMilliseconds -----------------------------------

TEST_F(SharedUtilsTest, ServiceTimeStampsBecomeEpochMilliseconds) {
  const struct {
    const char* text;
    std::int64_t millis;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:01.250Z", 1250},
      {"2013-05-06T14:22:10.5Z", 1367850130500},
      {"2013-05-06T14:22:10.500Z", 1367850130500},
      {"2013-05-06 14:22:10.5", 1367850130500},  // already in the parser's form
      {"2013-05-06T14:22:10,5Z", 1367850130500},
      {"2013-05-06T14:22:10Z", 1367850130000},
      {"2013-05-06T14:22Z", 1367850120000},
      {"2013-05-06T14:22:10.5009Z", 1367850130500},  // finer digits are cut, not rounded
      {"2013-05-06T14:22:10.123456789012345678901234567890123456789Z", 1367850130123},
      {"2000-02-29T12:00:00Z", 951825600000},
      {"2016-12-31T23:59:60Z", 1483228800000},  // a leap second rolls over
      {"9999-12-31T23:59:59.999Z", 253402300799999},
      {"1969-12-31T23:59:59Z", -1000},
      {"1969-12-31T23:59:59.9995Z", -1},  // rounded down before the epoch
      {"1400-01-01T00:00:00Z", -17987443200000},
  };
  // Each case must also log nothing.
  for (const auto& c : cases)
    EXPECT_EQ(QOVASharedUtils::StringTime2PTime(c.text), c.millis) << c.text;
  EXPECT_TRUE(TakeLogLines().empty());
}

TEST_F(SharedUtilsTest, EmptyTimeIsZeroWithoutLogging) {
  // An empty string gives 0 and, unlike every malformed input, logs nothing.
  EXPECT_EQ(QOVASharedUtils::StringTime2PTime(""), 0);
  EXPECT_TRUE(TakeLogLines().empty());
}

TEST_F(SharedUtilsTest, WrongTimeShapesAreZeroWithOneLogLine) {
  const std::string cases[] = {
      "garbage",
      "not-a-date-time",
      "20%00000Z",  // overflowed inside Boost's date parser (found by fuzzing)
      "2013-5-06T14:22:10Z",
      "2013-05-06",
      "2013-05-06T",
      "T14:22:10Z",
      "2013-05-06T14:22:10+01:00",
      "2013-05-06T14:22:10-0500",
      "2013-13-01T00:00:00Z",
      "2013-00-10T00:00:00Z",
      "2013-02-30T00:00:00Z",
      "2013-05-32T00:00:00Z",
      "2013-05-06T24:00:00Z",
      "2013-05-06T25:00:00Z",
      "2013-05-06T10:60:00Z",
      "2013-05-06T10:00:61Z",
      "2013-05-06T-01:00:00Z",
      "2013-05-06T14Z",
      "2013-05-06T1:2:3Z",
      "2013-05-06T14:22:10.Z",
      "2013-05-06T14:22:10.5xZ",
      "2013-05-06TT14:22:10Z",
      "99999-01-01T00:00:00Z",
      "1399-12-31T23:59:59Z",
      " 2013-05-06T14:22:10Z",
      "2013-05-06T14:22:10Z ",
      "\t2013-05-06T14:22:10Z",
      std::string("2013-05-06T14:22:10\0Z", 21),
      "%s%n%d%x",
      std::string(100000, '9'),
  };
  const std::string prefix =
      "[QOVASharedUtils]\t[ERROR]\tStringTime2PTime() -- exception thrown from time conversion -- "
      "input = ";
  // Each bad input must return 0 and log exactly one line.
  for (const std::string& text : cases) {
    EXPECT_EQ(QOVASharedUtils::StringTime2PTime(text), 0) << text;
    const std::vector<LogLine> lines = TakeLogLines();
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_EQ(lines[0].level, QOVA_LOG_ERROR);
    // The input appears verbatim: it is data, never a format.
    EXPECT_EQ(lines[0].line.compare(0, prefix.size() + text.size() + 2, prefix + text + ", "), 0)
        << lines[0].line;
  }
}

// The Boost-based conversion the hand parser replaced, as it was: the
// reference for the comparison below. Returns the milliseconds, or 0 and the
// reason it gave.
std::pair<std::int64_t, std::string> BoostServiceTime(const std::string& timeText) {
  // Reads exactly count digits starting at pos; running past the end or meeting any non-digit
  // fails, so "07" gives 7 while "7:" fails.
  auto readNumber = [](const std::string& text, size_t pos, size_t count, int& value) {
    if (pos + count > text.size()) return false;
    value = 0;
    for (size_t i = pos; i < pos + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      value = value * 10 + (text[i] - '0');
    }
    return true;
  };
  // Accepts hours of one or two digits up to 23, then two-digit minutes up to 59, optional
  // two-digit seconds up to 60 and an optional fraction after "." or "," that must have at least
  // one digit and nothing but digits.
  auto plainTimeOfDay = [&](const std::string& tod) {
    const size_t colon = tod.find(':');
    if (colon != 1 && colon != 2) return false;
    int hours, minutes, seconds;
    if (!readNumber(tod, 0, colon, hours) || hours > 23) return false;
    if (!readNumber(tod, colon + 1, 2, minutes) || minutes > 59) return false;
    size_t pos = colon + 3;
    if (pos == tod.size()) return true;
    if (tod[pos] != ':' || !readNumber(tod, pos + 1, 2, seconds) || seconds > 60) return false;
    pos += 3;
    if (pos == tod.size()) return true;
    if (tod[pos] != '.' && tod[pos] != ',') return false;
    ++pos;
    return pos < tod.size() && std::all_of(tod.begin() + static_cast<std::ptrdiff_t>(pos),
                                           tod.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  try {
    std::string text = timeText;
    // Every 'T' becomes a blank and every 'Z' anywhere is dropped, so "2013Z-05-06T10:00" reaches
    // Boost as "2013-05-06 10:00".
    std::replace(text.begin(), text.end(), 'T', ' ');
    text.erase(std::remove(text.begin(), text.end(), 'Z'), text.end());
    const size_t blank = text.find(' ');
    bool plainDate = text.size() >= 10 && text[4] == '-' && text[7] == '-';
    for (const size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
      plainDate = plainDate && text[i] >= '0' && text[i] <= '9';
    if (blank != 10 || !plainDate) throw std::invalid_argument("the date is not year-month-day");
    // Boost parses before the time-of-day check, so when both would fail, Boost's exception
    // message is the reason returned.
    const boost::posix_time::ptime time = boost::posix_time::time_from_string(text);
    if (!plainTimeOfDay(text.substr(blank + 1)))
      throw std::invalid_argument("the time of day is not hours:minutes:seconds within range");
    return {TavroQOVA::EpochMilliseconds(time), ""};
  } catch (const std::exception& e) {
    return {0, e.what()};
  }
}

TEST_F(SharedUtilsTest, HandParsedTimesMatchTheBoostParser) {
  std::vector<std::string> cases = {"1970-01-01T00:00:00Z",
                                    "2013-05-06T14:22:10.5Z",
                                    "2013-05-06T14:22:10,5Z",
                                    "2013-05-06T14:22Z",
                                    "2013-05-06T4:22Z",
                                    "2013-05-06T14:22:10.123456789Z",
                                    "2000-02-29T12:00:00Z",
                                    "1900-02-29T12:00:00Z",
                                    "2100-02-28T23:59:60Z",
                                    "1969-12-31T23:59:59.9995Z",
                                    "1400-01-01T00:00:00Z",
                                    "9999-12-31T23:59:59.999999Z",
                                    "1399-13-32T00:00Z",
                                    "1399-13-01T00:00Z",
                                    "1399-12-01T00:00Z",
                                    "0000-00-00T00:00Z",
                                    "2013-04-31T00:00Z",
                                    "2013-05-06T",
                                    "2013-05-06TZ",
                                    "2013-05-06T ",
                                    "2013-05-06Tab",
                                    "2013-05-06T10:00T",
                                    "2013-05-06T+5:+7Z",
                                    "2013-05-06T99999999999Z",
                                    "2013-05-06T10:70000",
                                    "2013-05-06T10:00:00.12345x",
                                    "2013-05-06T10:00:00.123456x",
                                    "2013-05-06T10::00",
                                    "2013-05-06T10:00:00.",
                                    "2013-05-06T10.00",
                                    "2013-05-06T-01:00",
                                    "2013-05-06T1:2:3",
                                    "2013Z-05-06T10:00",
                                    "2013-05-06T10:00:00:00:00",
                                    "2013-05-06T+:00",
                                    "2013-05-06T2147483648",
                                    "2013-05-06T2147483647:65535:65535.9223372",
                                    std::string("2013-05-06T10:00\0", 17),
                                    "2013-05-06T10:00:00.1Z+01:00",
                                    "T",
                                    "Z",
                                    "2013-05-06 14:22:10",
                                    "2013-05-06  14:22:10",
                                    "20%00000Z"};
  // Valid stamps with one character changed, inserted or removed.
  std::mt19937 random(1214);
  // The length is given explicitly so that the embedded NUL counts as one of the 22 characters.
  const std::string alphabet("0123456789-:.,TZ +x\0\xc3", 22);
  const std::string seeds[] = {"2013-05-06T14:22:10.5Z", "1969-12-31T23:59:59Z",
                               "2016-02-29T00:00Z"};
  for (int i = 0; i < 20000; ++i) {
    std::string text = seeds[i % 3];
    // Each mutation applies one or two edits at a random position: a replacement, an insertion or
    // an erasure; a replacement or erasure at the end position does nothing.
    for (int edits = 1 + static_cast<int>(random() % 2); edits > 0; --edits) {
      const size_t at = random() % (text.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          if (at < text.size()) text[at] = c;
          break;
        case 1:
          text.insert(at, 1, c);
          break;
        default:
          if (at < text.size()) text.erase(at, 1);
      }
    }
    cases.push_back(text);
  }
  const std::string prefix =
      "[QOVASharedUtils]\t[ERROR]\tStringTime2PTime() -- exception thrown from time conversion -- "
      "input = ";
  int differences = 0;
  for (const std::string& text : cases) {
    const auto expected = BoostServiceTime(text);
    // The value must match the reference, and so must the logging: no line when the reference
    // succeeded, otherwise one line carrying the reference's reason.
    EXPECT_EQ(QOVASharedUtils::StringTime2PTime(text), expected.first) << text;
    const std::vector<LogLine> lines = TakeLogLines();
    if (expected.second.empty()) {
      EXPECT_TRUE(lines.empty()) << text;
    } else {
      ASSERT_EQ(lines.size(), 1u) << text;
      EXPECT_EQ(lines[0].line, prefix + text + ", " + expected.second + "\r\n");
    }
    // HasFailure stays true after the first failure, so every later case counts, and the loop
    // stops at most 11 cases after it.
    if (HasFailure() && ++differences > 10) return;
  }
}

TEST(EpochMillisecondsTest, CountsFromTheEpochAndIgnoresSpecialValues) {
  using boost::gregorian::date;
  using boost::posix_time::ptime;
  EXPECT_EQ(TavroQOVA::EpochMilliseconds(ptime(date(1970, 1, 1))), 0);
  // 1999 microseconds past one day is 86400000 + 1 ms; the remaining 999 microseconds are cut.
  EXPECT_EQ(
      TavroQOVA::EpochMilliseconds(ptime(date(1970, 1, 2), boost::posix_time::microseconds(1999))),
      86400001);
  // One microsecond before the epoch gives −1, so negative times round down, not toward zero.
  EXPECT_EQ(
      TavroQOVA::EpochMilliseconds(ptime(
          date(1969, 12, 31), boost::posix_time::hours(24) - boost::posix_time::microseconds(1))),
      -1);
  // Special values such as not_a_date_time and the two infinities all give 0.
  EXPECT_EQ(TavroQOVA::EpochMilliseconds(ptime(boost::posix_time::not_a_date_time)), 0);
  EXPECT_EQ(TavroQOVA::EpochMilliseconds(ptime(boost::posix_time::pos_infin)), 0);
  EXPECT_EQ(TavroQOVA::EpochMilliseconds(ptime(boost::posix_time::neg_infin)), 0);
}

// --- UrlEncode / UrlDecode ---------------------------------------------------

TEST(UrlEncodeTest, KnownInputs) {
  const struct {
    std::string input;
    bool pathMode;
    const char* expected;
  } cases[] = {
      {"a b/c", true, "a%20b/c"},
      {"a b/c", false, "a%20b%2Fc"},
      {"~", true, "%7E"},
      {"~", false, "%7E"},
      {"\xC3\xA9", true, "%C3%A9"},
      {std::string("\0\x7F", 2), true, "%00%7F"},
      {"{|}", false, "%7B%7C%7D"},
      {"AZaz09'()*-._", false, "AZaz09'()*-._"},
      {"a+b=c&d?e#f", true, "a%2Bb%3Dc%26d%3Fe%23f"},
      {"100%", false, "100%25"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    TavroQOVA::UrlEncode(c.input, out, c.pathMode);
    EXPECT_EQ(out, c.expected) << c.input << " path mode " << c.pathMode;
  }
}

TEST(UrlEncodeTest, EveryByteFollowsTheRuleOfItsMode) {
  // The two reserved sets as written down for the service's URLs.
  const std::string pathSet = "\"<>%\\^[]`+$,@:;!#?=&";
  const std::string fullSet = "\"<>%\\^[]`+$,@:;/!#?=&";
  ASSERT_EQ(pathSet.size(), 20u);
  ASSERT_EQ(fullSet.size(), 21u);
  char hex[4];
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // Writes "%" and two upper-case hex digits; the buffer has room for those three characters and
    // the terminating NUL.
    std::snprintf(hex, sizeof hex, "%%%02X", b);
    for (bool pathMode : {true, false}) {
      const std::string& set = pathMode ? pathSet : fullSet;
      // A byte is encoded when it is below 0x21 (controls and space), above 0x7A ('z') or in the
      // mode's set: for example '{' (0x7B) becomes "%7B" and 'A' (0x41) stays.
      const bool encode = b < 0x21 || b > 0x7A || set.find(c) != std::string::npos;
      std::string out;
      TavroQOVA::UrlEncode(std::string(1, c), out, pathMode);
      EXPECT_EQ(out, encode ? std::string(hex) : std::string(1, c))
          << "byte " << b << " path " << pathMode;
    }
  }
}

TEST(UrlEncodeTest, AppendsAndRoundTripsThroughDecode) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (bool pathMode : {true, false}) {
    std::string encoded = "prefix=";
    // The encoding is appended after "prefix=", which must stay intact.
    TavroQOVA::UrlEncode(all, encoded, pathMode);
    ASSERT_EQ(encoded.compare(0, 7, "prefix="), 0);
    std::string decoded = "stale";
    // Decoding replaces "stale" instead of appending, and every byte from 0 to 255 must come back.
    TavroQOVA::UrlDecode(encoded.substr(7), decoded);
    EXPECT_EQ(decoded, all);
  }
}

TEST(UrlDecodeTest, KnownInputs) {
  const struct {
    const char* input;
    std::string expected;
  } cases[] = {
      {"%41%2541", "A%41"},  // a decoded "%" is not decoded again
      {"abc%4", "abc%4"},
      {"abc%", "abc%"},
      {"%", "%"},
      {"", ""},
      {"%e2%82%AC", "\xE2\x82\xAC"},
      {"a%20b%2Fc", "a b/c"},
      {"%00x", std::string("\0x", 2)},
      {"a+b", "a+b"},  // no form-encoding: "+" stays
      // Not an escape: the "%" and what follows stay as they are.
      {"%zz", "%zz"},
      {"%4g%41", "%4gA"},
      {"%%41", "%A"},
      {"%%%", "%%%"},
      {"100%-", "100%-"},
  };
  for (const auto& c : cases) {
    // Each expected value lacks "stale", so the output is replaced and not appended to.
    std::string out = "stale";
    TavroQOVA::UrlDecode(c.input, out);
    EXPECT_EQ(out, c.expected) << c.input;
  }
}

// --- WriteWholeFile ------------------------------------------------------------

TEST_F(SharedUtilsTest, WriteWholeFileReplacesAnExistingFileOnly) {
  WriteFile(dir_ / "dump.txt", "a much longer previous content");
  // The longer old content is cut, so only "new" remains.
  EXPECT_TRUE(TavroQOVA::WriteWholeFile((dir_ / "dump.txt").string(), "new"));
  EXPECT_EQ(ReadFile(dir_ / "dump.txt"), "new");
  EXPECT_TRUE(TavroQOVA::WriteWholeFile((dir_ / "dump.txt").string(), ""));
  EXPECT_EQ(fs::file_size(dir_ / "dump.txt"), 0u);

  const std::string binary("\0\xFF\r\n", 4);
  // The file name itself carries non-ASCII UTF-8 bytes.
  const fs::path unicode = dir_ / "d\xC3\xA9j\xC3\xA0.txt";
  WriteFile(unicode, "x");
  EXPECT_TRUE(TavroQOVA::WriteWholeFile(unicode.string(), binary));
  EXPECT_EQ(ReadFile(unicode), binary);

  // A missing file is not created; a folder and an empty path fail as well.
  EXPECT_FALSE(TavroQOVA::WriteWholeFile((dir_ / "missing.txt").string(), "data"));
  EXPECT_FALSE(fs::exists(dir_ / "missing.txt"));
  EXPECT_FALSE(TavroQOVA::WriteWholeFile(dir_.string(), "data"));
  EXPECT_FALSE(TavroQOVA::WriteWholeFile("", "data"));
}

// --- Text and folder conversions -------------------------------------------------

TEST(WideToUtf8Test, ConvertsOrRejectsUnpairedSurrogates) {
  const struct {
    // The input is UTF-16 code units; 0xD800–0xDBFF begin a surrogate pair and 0xDC00–0xDFFF end
    // one.
    QOVAWString input;
    std::string expected;
  } cases[] = {
      {{}, ""},
      {{'a', 'b'}, "ab"},
      {{0xE9}, "\xC3\xA9"},
      {{0x20AC}, "\xE2\x82\xAC"},
      {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {{'a', 0xD83D}, ""},          // high surrogate at the end
      {{0xDE00, 'a'}, ""},          // low surrogate alone
      {{0xD83D, 'a', 0xDE00}, ""},  // high surrogate not followed by a low one
      {{0xDE00, 0xD83D}, ""},       // pair in the wrong order
  };
  for (const auto& c : cases) EXPECT_EQ(TavroQOVA::WideToUtf8(c.input), c.expected);
}

using qova_test::ScopedEnv;

TEST(UserProfileFolderTest, HomeOrElseThePasswordDatabase) {
  ScopedEnv home("HOME");
  setenv("HOME", "/home/\xC3\xA9ve", 1);
  // HOME is returned exactly as set, including non-ASCII bytes.
  EXPECT_EQ(TavroQOVA::GetUserProfileFolder(), "/home/\xC3\xA9ve");

  unsetenv("HOME");
  const passwd* entry = getpwuid(getuid());
  // Without HOME the password entry's folder is used, or an empty string when there is no entry or
  // no folder in it.
  EXPECT_EQ(TavroQOVA::GetUserProfileFolder(), entry && entry->pw_dir ? entry->pw_dir : "");
}

}  // namespace
