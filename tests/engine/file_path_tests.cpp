/*
 * Tests QOVAFilePath, which holds one path both as UTF-8 text and as UTF-16 host text and fills in
 * both whichever form it is built from. Equality compares both forms. The file queries (Exists,
 * FileSize, GetMimeString) are checked against real files that the fixture writes into a temporary
 * folder. A missing path or an empty path gives false, zero or an empty MIME string rather than an
 * error.
 */
#include "qova/QOVAFilePath.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "TestSupport.h"

namespace fs = std::filesystem;
using TavroQOVA::QOVAFilePath;
using TavroQOVA::QOVAWString;

namespace {

class FilePathTest : public ::testing::Test {
 protected:
  // Writes in binary mode, so the file size equals the content length on every platform. It
  // returns the full path as a string.
  std::string Make(const std::string& name, const std::string& content = "x") const {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // `temp_` is declared before `dir_`, so it is built first. `dir_` is initialised from it.
  qova_test::TempFolder temp_{"qova_path"};
  const fs::path dir_ = temp_.Path();
};

TEST(FilePathConversionTest, HoldsBothEncodingsOfTheSamePath) {
  // "/tmp/é/€/😀.txt": one-, two-, three- and four-byte UTF-8 sequences.
  const std::string utf8 = "/tmp/\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80.txt";
  // The four-byte UTF-8 character becomes the surrogate pair 0xD83D 0xDE00, which is two UTF-16
  // units for one character.
  const QOVAWString utf16 = {'/', 't',    'm',    'p', '/', 0xE9, '/', 0x20AC,
                             '/', 0xD83D, 0xDE00, '.', 't', 'x',  't'};

  const QOVAFilePath fromUtf8(utf8);
  EXPECT_EQ(fromUtf8.GetQOVAFilePath(), utf8);
  EXPECT_EQ(fromUtf8.GetHostFilePath(), utf16);

  const QOVAFilePath fromUtf16(utf16);
  EXPECT_EQ(fromUtf16.GetQOVAFilePath(), utf8);
  EXPECT_EQ(fromUtf16.GetHostFilePath(), utf16);
  EXPECT_TRUE(fromUtf8 == fromUtf16);

  const QOVAFilePath empty;
  EXPECT_TRUE(empty.GetQOVAFilePath().empty());
  EXPECT_TRUE(empty.GetHostFilePath().empty());
  // A default-constructed path equals one built from an empty string.
  EXPECT_TRUE(empty == QOVAFilePath(std::string()));
  EXPECT_TRUE(empty != fromUtf8);

  QOVAFilePath copy(fromUtf8);
  EXPECT_TRUE(copy == fromUtf8);
  copy = empty;
  EXPECT_TRUE(copy == empty);
}

TEST(FilePathConversionTest, EqualityNeedsBothFields) {
  // Ill-formed UTF-8 widens to U+FFFD, so these two share a host path but
  // not their UTF-8 text.
  const QOVAFilePath bad(std::string("/a\xFF"));
  const QOVAFilePath replaced(std::string("/a\xEF\xBF\xBD"));
  ASSERT_EQ(bad.GetHostFilePath(), replaced.GetHostFilePath());
  // Equality also compares the UTF-8 text, so sharing a host path is not enough.
  EXPECT_FALSE(bad == replaced);
  EXPECT_TRUE(bad != replaced);
}

TEST_F(FilePathTest, ExistsDistinguishesFilesFromFolders) {
  const QOVAFilePath file(Make("f.txt"));
  const QOVAFilePath folder(dir_.string());
  const QOVAFilePath missing((dir_ / "missing").string());
  // The flag asks for a folder: true passes only for a folder, and false passes only for a file.
  EXPECT_TRUE(file.Exists(false));
  EXPECT_FALSE(file.Exists(true));
  EXPECT_TRUE(folder.Exists(true));
  EXPECT_FALSE(folder.Exists(false));
  EXPECT_FALSE(missing.Exists(false));
  EXPECT_FALSE(missing.Exists(true));
  EXPECT_FALSE(QOVAFilePath().Exists(false));
  EXPECT_FALSE(QOVAFilePath().Exists(true));
}

TEST_F(FilePathTest, FileSizeInBytesOrZero) {
  EXPECT_EQ(QOVAFilePath(Make("empty", "")).FileSize(), 0u);
  EXPECT_EQ(QOVAFilePath(Make("data", std::string(12345, 'z'))).FileSize(), 12345u);
  // The file name is non-ASCII (two-byte UTF-8), which shows the size lookup goes through the
  // converted path.
  EXPECT_EQ(QOVAFilePath(Make("\xC3\xA9t\xC3\xA9.bin", "abc")).FileSize(), 3u);
  EXPECT_EQ(QOVAFilePath((dir_ / "missing").string()).FileSize(), 0u);
  EXPECT_EQ(QOVAFilePath().FileSize(), 0u);
}

// The MIME type comes only from the exact last extension of an existing regular file. A folder
// named like a PDF gives "".
TEST_F(FilePathTest, MimeStringFollowsTheExactExtension) {
  fs::create_directory(dir_ / "folder.pdf");
  const struct {
    std::string name;
    bool create;
    const char* expected;
  } cases[] = {
      {"a.pdf", true, "application/pdf"},
      {"report.PDF", true, ""},  // case-sensitive
      {"clip.IVF", true, "video/x-ivf"},
      {"clip.ivf", true, ""},
      {"missing.pdf", false, ""},
      {"archive.tar.gz", true, "application/gzip"},  // the last extension counts
      {"notes", true, ""},
      {".pdf", true, ""},  // a hidden file without an extension
      {"trailing.", true, ""},
      {"folder.pdf", false, ""},  // a folder is not a file
  };
  for (const auto& c : cases) {
    // Cases marked not to create use a bare path. "folder.pdf" was made as a directory above, so
    // it exists but is not a file.
    const std::string path = c.create ? Make(c.name) : (dir_ / c.name).string();
    EXPECT_EQ(QOVAFilePath(path).GetMimeString(), c.expected) << c.name;
  }
}

}  // namespace
