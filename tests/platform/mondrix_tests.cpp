/*
 * Tests the mondrix platform layer: UTF-8 and UTF-16 conversion with its error reports, base64
 * encoding, Guid creation, folder and file handling, byte streams and the FileUtils path helpers.
 * W and N convert between UTF-8 std::string and wstring16, and Mode reads permission bits.
 * TempFolderTest gives each test a fresh temporary folder, with Path to name entries in it and
 * Make to create files. Tests that change environment variables first hold them in ScopedEnv
 * guards.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mondrix/ByteStream.h"
#include "mondrix/Dir.h"
#include "mondrix/File.h"
#include "mondrix/FileErrors.h"
#include "mondrix/FileUtils.h"
#include "mondrix/Guid.h"
#include "mondrix/Unicode.h"

#include "TestSupport.h"

namespace fs = std::filesystem;
using mondrix::bstring;
using mondrix::wstring16;
using mondrix::filesupport::Dir;
using mondrix::filesupport::eof_error;
using mondrix::filesupport::File;
using mondrix::filesupport::io_error;
using mondrix::filesupport::IPlatformByteStream;
using mondrix::filesupport::OPlatformByteStream;
using mondrix::utility::FileUtils;
using mondrix::utility::Guid;
using mondrix::utility::UnicodeErrorCode;
using namespace mondrix::utility;  // the conversion functions

namespace {

// Expected in place of each ill-formed piece of input in the decoding tables.
constexpr unsigned short R = 0xFFFD;  // the replacement character

wstring16 W(const std::string& utf8) { return UTF8to16(utf8); }
std::string N(const wstring16& utf16) { return UTF16toUTF8String(utf16); }

// Keeps the setuid, setgid and sticky bits as well as rwx, so 0700 must match exactly. A failed
// stat gives all ones, which never equals an expected mode.
unsigned Mode(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFFFFF;
}

using qova_test::ScopedEnv;

class TempFolderTest : public ::testing::Test {
 protected:
  wstring16 Path(const std::string& name) const { return W((dir_ / name).string()); }
  void Make(const std::string& name, const std::string& content = "") const {
    // The unnamed stream is destroyed at the end of the statement, so the file is complete and
    // closed before the next line runs.
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  // Declared before dir_ so it is constructed first; dir_ reads its path during member
  // initialisation.
  qova_test::TempFolder temp_{"qova_mondrix"};
  const fs::path dir_ = temp_.Path();
};

// --- UTF-8 / UTF-16 ------------------------------------------------------------

struct Utf8Case {
  std::string input;
  wstring16 expected;
  bool invalid;
  unsigned errorOffset;  // of the first ill-formed sequence, when invalid
};

TEST(UnicodeTest, Utf8ToUtf16) {
  // An overlong, surrogate or out-of-range sequence gets one replacement per byte, so "\xC0\x80"
  // gives two. A truncated but otherwise valid prefix gives a single one. errorOffset is the byte
  // index of the first bad sequence, for example 2 for "ab\xE2".
  const Utf8Case cases[] = {
      {"", {}, false, 0},
      {"A", {'A'}, false, 0},
      {std::string("a\0b", 3), {'a', 0, 'b'}, false, 0},
      {"\xC2\x80", {0x80}, false, 0},  // the first and last of each length
      {"\xC3\xA9", {0xE9}, false, 0},
      {"\xDF\xBF", {0x7FF}, false, 0},
      {"\xE0\xA0\x80", {0x800}, false, 0},
      {"\xED\x9F\xBF", {0xD7FF}, false, 0},
      {"\xEE\x80\x80", {0xE000}, false, 0},
      {"\xEF\xBF\xBF", {0xFFFF}, false, 0},
      {"\xF0\x90\x80\x80", {0xD800, 0xDC00}, false, 0},
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}, false, 0},
      {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}, false, 0},
      // Overlong forms.
      {"\xC0\x80", {R, R}, true, 0},
      {"\xC1\xBF", {R, R}, true, 0},
      {"\xE0\x80\xAF", {R, R, R}, true, 0},
      {"\xE0\x9F\xBF", {R, R, R}, true, 0},
      {"\xF0\x80\x80\xAF", {R, R, R, R}, true, 0},
      {"\xF0\x8F\xBF\xBF", {R, R, R, R}, true, 0},
      // Surrogates written in UTF-8, alone and as a CESU-8 pair.
      {"\xED\xA0\x80", {R, R, R}, true, 0},
      {"\xED\xBF\xBF", {R, R, R}, true, 0},
      {"\xED\xA0\xBD\xED\xB8\x80", {R, R, R, R, R, R}, true, 0},
      // Beyond U+10FFFF and the bytes that can never start a sequence.
      {"\xF4\x90\x80\x80", {R, R, R, R}, true, 0},
      {"\xF5\x80\x80\x80", {R, R, R, R}, true, 0},
      {"\xF8\x88\x80\x80\x80", {R, R, R, R, R}, true, 0},
      {"\xFE\xFF", {R, R}, true, 0},
      // Lone continuation bytes.
      {"\x80", {R}, true, 0},
      {"\xBF", {R}, true, 0},
      {"a\x80\x80z", {'a', R, R, 'z'}, true, 1},
      // Truncated sequences: one replacement for the whole valid prefix.
      {"\xC3", {R}, true, 0},
      {"\xE2\x82", {R}, true, 0},
      {"\xF0\x9F\x98", {R}, true, 0},
      {"ab\xE2", {'a', 'b', R}, true, 2},
      {"\xE2\x82"
       "A",
       {R, 'A'},
       true,
       0},
      {"\xF0\x9F\xF0\x9F\x98\x80", {R, 0xD83D, 0xDE00}, true, 0},
      {"\xC3\xA9\xC3", {0xE9, R}, true, 2},
  };
  for (const Utf8Case& c : cases) {
    // Seeded with values a successful call never yields, so a converter that forgets to write
    // error or offset fails the checks.
    UnicodeErrorCode error = static_cast<UnicodeErrorCode>(-1);
    unsigned offset = 12345;
    EXPECT_EQ(UTF8to16(c.input, &error, &offset), c.expected) << testing::PrintToString(c.input);
    EXPECT_EQ(error, c.invalid ? kUnicodeInvalidSequence : kUnicodeNoError)
        << testing::PrintToString(c.input);
    if (c.invalid) EXPECT_EQ(offset, c.errorOffset) << testing::PrintToString(c.input);
    // The unsigned-byte overload decodes alike.
    const bstring bytes(c.input.begin(), c.input.end());
    EXPECT_EQ(UTF8to16(bytes), c.expected);
  }
  // Each of the lead bytes 0xF5 to 0xFF alone yields one replacement and must not swallow the
  // following 'a'.
  for (int b = 0xF5; b <= 0xFF; ++b)
    EXPECT_EQ(UTF8to16(std::string(1, static_cast<char>(b)) + "a"), (wstring16{R, 'a'})) << b;
}

TEST(UnicodeTest, Utf16ToUtf8) {
  const struct {
    wstring16 input;
    std::string expected;
    bool invalid;
  } cases[] = {
      {{}, "", false},
      {{0, 'a'}, std::string("\0a", 2), false},
      {{0xE9}, "\xC3\xA9", false},
      {{0x7FF}, "\xDF\xBF", false},
      {{0x800}, "\xE0\xA0\x80", false},
      {{0xFFFF}, "\xEF\xBF\xBF", false},
      {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80", false},
      {{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF", false},
      {{0xD800}, "\xEF\xBF\xBD", true},  // unpaired high surrogate at the end
      {{0xDC00}, "\xEF\xBF\xBD", true},  // unpaired low surrogate
      {{0xD83D, 'a'},
       "\xEF\xBF\xBD"
       "a",
       true},
      {{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD", true},  // pair in the wrong order
      {{0xD83D, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80", true},
  };
  for (const auto& c : cases) {
    UnicodeErrorCode error = static_cast<UnicodeErrorCode>(-1);
    EXPECT_EQ(UTF16toUTF8String(c.input, &error), c.expected);
    EXPECT_EQ(error, c.invalid ? kUnicodeInvalidSequence : kUnicodeNoError);
    EXPECT_EQ(UTF16to8(c.input), bstring(c.expected.begin(), c.expected.end()));
  }
  // The pointer overload stops at the first zero unit, so 'y' is never converted.
  const unsigned short terminated[] = {0xE9, 'x', 0, 'y'};
  EXPECT_EQ(UTF16to8(terminated), bstring(reinterpret_cast<const unsigned char*>("\xC3\xA9x")));
  EXPECT_TRUE(UTF16to8(static_cast<const unsigned short*>(nullptr)).empty());
}

TEST(UnicodeTest, EveryScalarValueRoundTrips) {
  wstring16 all;
  size_t utf8Length = 0;
  // Builds every Unicode scalar value, leaving out the surrogate range, and sums its UTF-8 length
  // as 1, 2, 3 or 4 bytes by the 0x80, 0x800 and 0x10000 thresholds.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (cp < 0x10000) {
      all.push_back(static_cast<unsigned short>(cp));
    } else {
      // Standard surrogate split, for example 0x1F600 - 0x10000 = 0xF600. Then 0xF600 >> 10 = 0x3D
      // gives 0xD83D, and 0xF600 & 0x3FF = 0x200 gives 0xDE00, the pair used in the tables above.
      all.push_back(static_cast<unsigned short>(0xD800 + ((cp - 0x10000) >> 10)));
      all.push_back(static_cast<unsigned short>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
    utf8Length += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  }
  UnicodeErrorCode error = kUnicodeInvalidSequence;
  const std::string utf8 = UTF16toUTF8String(all, &error);
  EXPECT_EQ(error, kUnicodeNoError);
  EXPECT_EQ(utf8.size(), utf8Length);
  // EXPECT_TRUE on == keeps a failure from printing both strings, each over two million units
  // long.
  EXPECT_TRUE(UTF8to16(utf8, &error) == all);
  EXPECT_EQ(error, kUnicodeNoError);
}

TEST(UnicodeTest, AsciiWidensByteByByte) {
  EXPECT_EQ(AsciiToUTF16("abc", 2), (wstring16{'a', 'b'}));
  EXPECT_EQ(AsciiToUTF16("config"), W("config"));
  // Bytes are widened as they are, not decoded, so 0xFF becomes unit 0x00FF.
  EXPECT_EQ(AsciiToUTF16("\xFF", 1), (wstring16{0xFF}));
  EXPECT_TRUE(AsciiToUTF16(nullptr, 3).empty());
  EXPECT_TRUE(AsciiToUTF16(nullptr).empty());
}

TEST(Base64Test, KnownVectors) {
  const struct {
    std::string data;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8="},  // the two symbols beyond letters and digits
      // The MD5 of no input, as a Content-MD5 header carries it.
      {std::string("\xD4\x1D\x8C\xD9\x8F\x00\xB2\x04\xE9\x80\x09\x98\xEC\xF8\x42\x7E", 16),
       "1B2M2Y8AsgTpgAmY7PhCfg=="},
  };
  for (const auto& c : cases) {
    const std::string& data = c.data;
    // Seeded with text so the check proves the output is replaced, not appended to.
    std::string out = "stale";
    ASSERT_TRUE(EncodeBinaryDataToUTF8String(reinterpret_cast<const unsigned char*>(data.data()),
                                             static_cast<unsigned>(data.size()), out));
    EXPECT_EQ(out, c.text);
  }
  std::string out = "stale";
  EXPECT_TRUE(EncodeBinaryDataToUTF8String(nullptr, 0, out));
  EXPECT_EQ(out, "");
  // A null buffer with a nonzero length must fail rather than read memory.
  EXPECT_FALSE(EncodeBinaryDataToUTF8String(nullptr, 16, out));
}

// --- Guid ------------------------------------------------------------------------

TEST(GuidTest, RandomVersion4LowerCaseText) {
  // Lowercase hex, version nibble 4 and variant nibble 8 to b in the fourth group.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 100; ++i) {
    const Guid g = Guid::CreateUnique();
    const std::string text = g.AsUTF8String();
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    EXPECT_EQ(g.AsString(), W(text));
    EXPECT_FALSE(g.IsNil());
  }
  const Guid nil;
  EXPECT_TRUE(nil.IsNil());
  EXPECT_EQ(nil.AsUTF8String(), "00000000-0000-0000-0000-000000000000");
  const Guid a = Guid::CreateUnique();
  const Guid copy = a;
  EXPECT_TRUE(copy == a);
  EXPECT_TRUE(a != Guid::CreateUnique());
}

TEST(GuidTest, UniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2500;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own vector, so no lock is needed; the set afterwards must
    // hold all 10000 texts.
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(Guid::CreateUnique().AsUTF8String());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& list : made) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

// --- Dir -------------------------------------------------------------------------

TEST_F(TempFolderTest, DirCreatesMissingComponentsPrivately) {
  const Dir nested(Path("a/b/c"));
  EXPECT_FALSE(nested.Exists());
  nested.Create(0700);
  EXPECT_TRUE(nested.Exists());
  // Intermediate folders as well as the leaf get the requested mode.
  for (const char* part : {"a", "a/b", "a/b/c"}) EXPECT_EQ(Mode(dir_ / part), 0700u) << part;
  EXPECT_NO_THROW(nested.Create(0700));  // already there

  Make("file");
  try {
    // A regular file in the way is reported through io_error with ENOTDIR, while a path running
    // through a file or an empty Dir still throws.
    Dir(Path("file")).Create(0700);
    ADD_FAILURE() << "a file is not a folder";
  } catch (const io_error& e) {
    EXPECT_EQ(e.ErrorNumber(), ENOTDIR);
  }
  EXPECT_THROW(Dir(Path("file/sub")).Create(0700), io_error);
  EXPECT_THROW(Dir().Create(0700), io_error);
}

TEST_F(TempFolderTest, DirNamesAndExistence) {
  const Dir base(W(dir_.string()));
  EXPECT_EQ(Dir(base, W("x")).FullPath(), Path("x"));
  // A base ending in "/" still joins with a single separator.
  EXPECT_EQ(Dir(Dir(W(dir_.string() + "/")), W("x")).FullPath(), Path("x"));
  EXPECT_EQ(Dir(W("/p/q")).GetName(), W("q"));
  EXPECT_EQ(Dir(W("/p/q/")).GetName(), W("q"));
  EXPECT_EQ(Dir(W("/p/\xC3\xA9")).NativePath(), "/p/\xC3\xA9");

  Make("file");
  EXPECT_TRUE(base.Exists());
  EXPECT_FALSE(Dir(Path("file")).Exists());
  EXPECT_FALSE(Dir(Path("missing")).Exists());
  EXPECT_FALSE(Dir().Exists());
}

TEST_F(TempFolderTest, DirIteratesFoldersAndFilesSeparatelyInNameOrder) {
  for (const char* name : {"b", "a", "c"}) fs::create_directory(dir_ / name);
  for (const char* name : {"z.txt", "y.txt"}) Make(name);
  const Dir base(W(dir_.string()));

  std::vector<wstring16> folders;
  for (auto it = base.BeginSubdirs(); it != base.EndSubdirs(); ++it)
    folders.push_back((*it).FullPath());
  EXPECT_EQ(folders, (std::vector<wstring16>{Path("a"), Path("b"), Path("c")}));

  std::vector<wstring16> files;
  for (auto it = base.BeginFiles(); it != base.EndFiles(); ++it) files.push_back((*it).GetName());
  EXPECT_EQ(files, (std::vector<wstring16>{W("y.txt"), W("z.txt")}));

  const Dir empty(Path("a"));
  // Only != is used on the iterators. An empty folder and a missing folder both give an empty
  // range instead of throwing.
  EXPECT_FALSE(empty.BeginSubdirs() != empty.EndSubdirs());
  EXPECT_FALSE(empty.BeginFiles() != empty.EndFiles());
  const Dir missing(Path("missing"));
  EXPECT_FALSE(missing.BeginSubdirs() != missing.EndSubdirs());
  EXPECT_FALSE(missing.BeginFiles() != missing.EndFiles());
}

TEST_F(TempFolderTest, WellKnownFolders) {
  ScopedEnv xdg("XDG_CONFIG_HOME");
  ScopedEnv home("HOME");
  ScopedEnv tmp("TMPDIR");
  setenv("HOME", "/home/someone", 1);

  setenv("XDG_CONFIG_HOME", "/etc/xdg-here", 1);
  EXPECT_EQ(Dir::GlobalPrefDir().FullPath(), W("/etc/xdg-here"));
  // A relative XDG_CONFIG_HOME is expected to fall back to HOME/.config, the same as an unset one.
  setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // not absolute: ignored
  EXPECT_EQ(Dir::GlobalPrefDir().FullPath(), W("/home/someone/.config"));
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(Dir::GlobalPrefDir().FullPath(), W("/home/someone/.config"));

  EXPECT_EQ(Dir::UserProfileDir().FullPath(), W("/home/someone"));

  setenv("TMPDIR", dir_.c_str(), 1);
  EXPECT_EQ(Dir::TempDir().FullPath(), W(dir_.string()));
  EXPECT_TRUE(Dir::TempDir().Exists());
}

// --- File --------------------------------------------------------------------------

TEST(FileNameTest, NameTitleAndExtension) {
  const struct {
    const char* path;
    const char* name;
    const char* title;
    const char* extensionWithDot;
    const char* extension;
  } cases[] = {
      {"/d/a.tar.gz", "a.tar.gz", "a.tar", ".gz", "gz"},
      {"/d/report.PDF", "report.PDF", "report", ".PDF", "PDF"},
      {"/d/noext", "noext", "noext", "", ""},
      {"/d/.bashrc", ".bashrc", ".bashrc", "", ""},
      {"/d.dir/file", "file", "file", "", ""},
      {"/d/x.", "x.", "x", ".", ""},
      {"rel.txt", "rel.txt", "rel", ".txt", "txt"},
      {"/d/\xC3\xA9t\xC3\xA9.\xC3\xA9", "\xC3\xA9t\xC3\xA9.\xC3\xA9", "\xC3\xA9t\xC3\xA9",
       ".\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    const File file(W(c.path));
    EXPECT_EQ(N(file.GetName()), c.name) << c.path;
    EXPECT_EQ(N(file.GetTitle()), c.title) << c.path;
    EXPECT_EQ(N(file.GetExtension(true)), c.extensionWithDot) << c.path;
    EXPECT_EQ(N(file.GetExtension(false)), c.extension) << c.path;
  }
  EXPECT_EQ(File(Dir(W("/d")), W("f.txt")).FullPath(), W("/d/f.txt"));
}

TEST_F(TempFolderTest, FileExistsSizeAndDelete) {
  Make("f.bin", std::string(1000, 'q'));
  const File file(Path("f.bin"));
  EXPECT_TRUE(file.Exists());
  EXPECT_EQ(file.Size(0), 1000u);
  // Exists is true only for a file; a folder at the path reports false.
  EXPECT_FALSE(File(W(dir_.string())).Exists());  // a folder is not a file

  EXPECT_TRUE(file.Delete());
  EXPECT_FALSE(file.Exists());
  // Delete reports false once nothing is left, and Size on the missing file throws with ENOENT.
  EXPECT_FALSE(file.Delete());
  try {
    file.Size(0);
    ADD_FAILURE() << "size of a missing file";
  } catch (const io_error& e) {
    EXPECT_EQ(e.ErrorNumber(), ENOENT);
  }
}

// --- Byte streams --------------------------------------------------------------------

TEST_F(TempFolderTest, StreamsWriteAndReadBack) {
  const File file(Path("data"));
  {
    OPlatformByteStream out(file, mondrix::filesupport::kStreamCreateTruncate);
    out.WriteBlock("0123456789", 10);
    out.Sync();
  }
  // No group or other permission bits may be set.
  EXPECT_EQ(Mode(dir_ / "data") & 0077, 0u);  // created for the user alone

  IPlatformByteStream in(file, mondrix::filesupport::kStreamSequential);
  EXPECT_EQ(in.Length(), 10u);
  char buffer[16] = {};
  in.CurPos(3);
  in.ReadBlock(buffer, 4);
  EXPECT_EQ(std::string(buffer, 4), "3456");
  EXPECT_EQ(in.CurPos(), 7u);
  // ReadSome returns a short count, and 0 at the end, where ReadBlock throws eof_error as the next
  // test shows.
  EXPECT_EQ(in.ReadSome(buffer, sizeof buffer), 3u);  // only what is left
  EXPECT_EQ(std::string(buffer, 3), "789");
  EXPECT_EQ(in.ReadSome(buffer, sizeof buffer), 0u);  // at the end

  {
    OPlatformByteStream again(file, mondrix::filesupport::kStreamCreateTruncate);
    again.WriteBlock("ab", 2);
  }
  // Two bytes written over ten leave a size of 2, so the create mode truncates.
  EXPECT_EQ(File(Path("data")).Size(0), 2u);  // truncated, not overwritten in place
}

TEST_F(TempFolderTest, ShortReadRaisesEofError) {
  Make("short", "abc");
  IPlatformByteStream in(File(Path("short")), 0);
  char buffer[8];
  // ReadBlock throws whenever fewer bytes than requested remain, including when positioned past
  // the end.
  EXPECT_THROW(in.ReadBlock(buffer, 4), eof_error);
  in.CurPos(3);
  EXPECT_THROW(in.ReadBlock(buffer, 1), eof_error);
  in.CurPos(100);
  EXPECT_THROW(in.ReadBlock(buffer, 1), eof_error);
  // eof_error is an io_error, so callers that catch io_error see it too.
  in.CurPos(0);
  EXPECT_THROW(in.ReadBlock(buffer, 8), io_error);
  // A zero-length read is never short, so it must not throw.
  EXPECT_NO_THROW(in.ReadBlock(buffer, 0));
}

TEST_F(TempFolderTest, StreamOpenFailures) {
  // eof_error is caught before io_error because it derives from it; in the other order every short
  // read would report its error number. It maps to -1, io_error to its errno, and no exception to
  // 0.
  const auto errorOf = [](auto&& open) {
    try {
      open();
    } catch (const eof_error&) {
      return -1;
    } catch (const io_error& e) {
      return e.ErrorNumber();
    }
    return 0;
  };
  fs::create_directory(dir_ / "folder");
  Make("present", "x");

  EXPECT_EQ(errorOf([&] { IPlatformByteStream s(File(Path("missing")), 0); }), ENOENT);
  EXPECT_EQ(errorOf([&] { IPlatformByteStream s(File(Path("folder")), 0); }), EISDIR);
  // A named pipe with no writer would block a plain open for good.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(errorOf([&] { IPlatformByteStream s(File(Path("pipe")), 0); }), EINVAL);
  // Without a create flag an output stream never creates a file.
  EXPECT_EQ(errorOf([&] { OPlatformByteStream s(File(Path("missing")), 0); }), ENOENT);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  // Exclusive creation refuses an existing name, including a link to elsewhere.
  EXPECT_EQ(errorOf([&] { OPlatformByteStream s(File(Path("present")), 2); }), EEXIST);
  fs::create_symlink(dir_ / "target", dir_ / "link");
  EXPECT_EQ(errorOf([&] { OPlatformByteStream s(File(Path("link")), 2); }), EEXIST);
  // The link points at a missing target; refusing with EEXIST and not creating the target shows
  // exclusive creation does not follow the link.
  EXPECT_FALSE(fs::exists(dir_ / "target"));

  IPlatformByteStream closed(File(Path("present")), 0);
  closed.Close();
  char c;
  // Reading or writing after Close reports EBADF instead of crashing.
  EXPECT_EQ(errorOf([&] { closed.ReadSome(&c, 1); }), EBADF);
  OPlatformByteStream closedOut(File(Path("present")), 0);
  closedOut.Close();
  EXPECT_EQ(errorOf([&] { closedOut.WriteBlock("x", 1); }), EBADF);
}

// --- FileUtils ---------------------------------------------------------------------

TEST(FileUtilsTest, ParentPath) {
  const struct {
    const char* path;
    bool found;
    const char* parent;
  } cases[] = {
      {"/a/b", true, "/a"},
      {"/a/b/", true, "/a"},
      {"/a", true, "/"},
      {"a/b", true, "a"},
      {"/a/b/c.txt", true, "/a/b"},
      {"a", false, ""},
      {"", false, ""},
      {"/", false, ""},  // the root has no parent: walking up must stop
      {"//", false, ""},
  };
  for (const auto& c : cases) {
    wstring16 parent = W("unchanged");
    EXPECT_EQ(FileUtils::GetParentPath(W(c.path), parent), c.found) << c.path;
    EXPECT_EQ(N(parent), c.found ? c.parent : "unchanged") << c.path;
  }
}

TEST(FileUtilsTest, BuildPathSpecJoinsWithOneSeparator) {
  const struct {
    const char* folder;
    const char* name;
    const char* expected;
  } cases[] = {
      {"/a", "b", "/a/b"},    {"/a/", "b", "/a/b"}, {"/a", "/b", "/a/b"},
      {"/a/", "//b", "/a/b"}, {"", "b", "b"},       {"/a", "", "/a/"},
  };
  for (const auto& c : cases) {
    wstring16 out = W("stale");
    FileUtils::BuildPathSpec(W(c.folder), W(c.name), out);
    EXPECT_EQ(N(out), c.expected) << c.folder << " + " << c.name;
  }
}

TEST_F(TempFolderTest, UniqueFileNameCreatesPrivateEmptyFiles) {
  const wstring16 first = FileUtils::UniqueFileName(W(dir_.string()), W("dump"), W(".json"));
  const wstring16 second = FileUtils::UniqueFileName(W(dir_.string()), W("dump"), W(".json"));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  for (const wstring16& path : {first, second}) {
    const std::string native = N(path);
    const std::string name = fs::path(native).filename().string();
    EXPECT_EQ(fs::path(native).parent_path(), dir_);
    EXPECT_EQ(name.rfind("dump_", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 5), ".json") << name;
    EXPECT_TRUE(fs::is_regular_file(native));
    EXPECT_EQ(fs::file_size(native), 0u);
    // Each name starts with "dump_" and ends in ".json", and each call creates an empty file with
    // mode 0600, so two calls never return the same path.
    EXPECT_EQ(Mode(native), 0600u);
  }
  // A missing folder yields an empty path instead of creating the folder.
  EXPECT_TRUE(FileUtils::UniqueFileName(Path("missing"), W("dump"), W(".json")).empty());
}

}  // namespace
