/*
 * Exercises QOVAPropStore, which keeps dotted keys as nested XML elements in memory and writes
 * them to a single file. A fixture gives each test a fresh folder and a file path inside it. Tests
 * open a store on that path, Put and Get typed values, and either Save or wrap changes in
 * BeginAccess/EndAccess blocks. The results are checked through a second store on the same file or
 * as raw text. Access blocks reread a file that changed and save when they end, and the tests rely
 * on this to cover concurrent writers, damaged or deleted files, injected write failures, logging
 * and killed processes.
 */
#include "support/QOVAPropStore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "qova/QOVALogger.h"

namespace {

namespace fs = std::filesystem;
using TavroQOVA::QOVAFilePath;
using TavroQOVA::QOVAPropStore;
using TavroQOVA::QOVAPropStoreAccess;

// Every file the store writes starts with this exact line, so tests compare against it or check
// for it as a prefix.
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Reads the file's bytes unchanged in binary mode, so NUL bytes and line ends come back as
// written.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncates before writing, so a shorter text never leaves a tail of the old content.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file type; a path that cannot
// be stat'ed reads as 0.
unsigned Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class PropStoreTest : public ::testing::Test {
 protected:
  // Opens with creation allowed; ASSERT_TRUE inside a helper only returns from this function, so
  // later steps of the calling test still run.
  void OpenNew() { ASSERT_TRUE(Store.Open(QOVAFilePath(File), true)); }

  // A second store on the same file: what the next process would read.
  std::unique_ptr<QOVAPropStore> Reread() {
    auto other = std::make_unique<QOVAPropStore>();
    // On failure the raw file text is printed, which shows what the first store wrote.
    EXPECT_TRUE(other->Open(QOVAFilePath(File), false)) << ReadText(File);
    return other;
  }

  // Directory order is unspecified, so callers compare the result only with empty or one-element
  // vectors.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Dir)) names.push_back(entry.path().filename());
    return names;
  }

  // Members initialise in declaration order: Folder must exist before Dir reads its path, and Dir
  // before File is built from it.
  qova_test::TempFolder Folder{"qova_store"};
  const std::string Dir = Folder.Path().string();
  const std::string File = Dir + "/QOVAEng.cfg";
  QOVAPropStore Store;
};

// A store opened without the create flag on a missing file fails and leaves nothing behind;
// creating writes only the declaration, with mode 0600; a missing parent folder makes even a
// creating Open fail without making the folder.
TEST_F(PropStoreTest, OpenCreatesOnlyWhenAskedAndNeverCreatesFolders) {
  EXPECT_FALSE(Store.Open(QOVAFilePath(File), false));
  EXPECT_FALSE(fs::exists(File));

  EXPECT_TRUE(Store.Open(QOVAFilePath(File), true));
  EXPECT_EQ(ReadText(File), kDeclaration);
  EXPECT_EQ(Mode(File), 0600u);

  const std::string nested = Dir + "/missing/QOVAEng.cfg";
  EXPECT_FALSE(Store.Open(QOVAFilePath(nested), true));
  EXPECT_FALSE(fs::exists(Dir + "/missing"));
}

// A second Open on the path already open keeps the in-memory tree, so "mine" survives the outside
// rewrite; only an explicit Load picks up "theirs".
TEST_F(PropStoreTest, ReopeningTheSamePathDoesNotRereadTheFile) {
  OpenNew();
  Store.Put("A.B", std::string("mine"));
  ASSERT_TRUE(Store.Save());
  WriteText(File, std::string(kDeclaration) + "<A><B>theirs</B></A>\n");

  std::string value;
  EXPECT_TRUE(Store.Open(QOVAFilePath(File), true));
  EXPECT_TRUE(Store.Get("A.B", value));
  EXPECT_EQ(value, "mine");
  EXPECT_TRUE(Store.Load());
  EXPECT_TRUE(Store.Get("A.B", value));
  EXPECT_EQ(value, "theirs");
}

// The second Open would be skipped as a repeat of the same path if the failed attempt had been
// recorded; creating the file shows it was not.
TEST_F(PropStoreTest, FailedOpenIsNotRememberedAsSuccess) {
  EXPECT_FALSE(Store.Open(QOVAFilePath(File), false));
  EXPECT_TRUE(Store.Open(QOVAFilePath(File), true));
  EXPECT_TRUE(fs::exists(File));
}

// The file is first widened to 0644, so finding 0600 afterwards shows Save sets the mode itself
// instead of inheriting the old one.
TEST_F(PropStoreTest, SaveWritesTheDocumentedLayoutAtomicallyAndPrivately) {
  OpenNew();
  ::chmod(File.c_str(), 0644);
  Store.Put("QOVAPropStoreVersion", "1.00");
  Store.Put("QOVA.System.Network.RetryCnt", 3UL);
  struct stat before;
  ASSERT_EQ(::stat(File.c_str(), &before), 0);

  ASSERT_TRUE(Store.Save());
  // Each dot in a key opens one nested element, indented by one tab per level:
  // "QOVA.System.Network.RetryCnt" becomes four levels with RetryCnt at three tabs.
  EXPECT_EQ(ReadText(File), std::string(kDeclaration) +
                                "<QOVAPropStoreVersion>1.00</QOVAPropStoreVersion>\n"
                                "<QOVA>\n"
                                "\t<System>\n"
                                "\t\t<Network>\n"
                                "\t\t\t<RetryCnt>3</RetryCnt>\n"
                                "\t\t</Network>\n"
                                "\t</System>\n"
                                "</QOVA>\n");
  struct stat after;
  ASSERT_EQ(::stat(File.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "the file must be replaced, not rewritten in place";
  EXPECT_EQ(Mode(File), 0600u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"QOVAEng.cfg"}) << "no temporary file may remain";

  // Save returns false when the tree has no unsaved change, so its result cannot be read as a
  // plain success flag.
  EXPECT_FALSE(Store.Save()) << "nothing changed since the last save";
}

// File is a link to real.cfg; after the save the link itself must remain and the new content must
// land in its target.
TEST_F(PropStoreTest, SaveWritesThroughASymbolicLink) {
  const std::string real = Dir + "/real.cfg";
  WriteText(real, kDeclaration);
  fs::create_symlink(real, File);
  OpenNew();
  Store.Put("A.B", 1);
  ASSERT_TRUE(Store.Save());
  EXPECT_TRUE(fs::is_symlink(File));
  EXPECT_NE(ReadText(real).find("<B>1</B>"), std::string::npos);
}

// Each call saves the whole store again, so the file accumulates every key written so far, and a
// fresh reader opened without create must find this one.
template <typename T>
void ExpectRoundTrip(QOVAPropStore& writer, const std::string& file, const std::string& key,
                     T value) {
  writer.Put(key, value);
  ASSERT_TRUE(writer.Save());
  QOVAPropStore reader;
  ASSERT_TRUE(reader.Open(QOVAFilePath(file), false));
  // Value-initialised to 0, false or empty, so a Get that fails without writing still shows up as
  // a mismatch whenever the value under test differs from it.
  T read{};
  EXPECT_TRUE(reader.Get(key, read)) << key;
  EXPECT_EQ(read, value) << key;
}

TEST_F(PropStoreTest, TypedValuesRoundTripThroughTheFile) {
  OpenNew();
  // Each integer type is tried at its extreme, so a value clipped or read through a narrower type
  // would not compare equal.
  ExpectRoundTrip<std::uint16_t>(Store, File, "T.U16", std::numeric_limits<std::uint16_t>::max());
  ExpectRoundTrip<int>(Store, File, "T.Int", std::numeric_limits<int>::min());
  ExpectRoundTrip<unsigned>(Store, File, "T.Unsigned", std::numeric_limits<unsigned>::max());
  ExpectRoundTrip<long>(Store, File, "T.Long", std::numeric_limits<long>::min());
  ExpectRoundTrip<unsigned long>(Store, File, "T.ULong", std::numeric_limits<unsigned long>::max());
  ExpectRoundTrip<std::int64_t>(Store, File, "T.I64", -1234567890123LL);
  ExpectRoundTrip<std::uint64_t>(Store, File, "T.U64", 18446744073709551615ULL);
  // 0.1 has no exact binary form, so equality after the round trip needs enough digits written to
  // restore the same float or double.
  ExpectRoundTrip<float>(Store, File, "T.Float", 0.1f);
  ExpectRoundTrip<double>(Store, File, "T.Double", 0.1);
  ExpectRoundTrip<double>(Store, File, "T.Big", -1.7976931348623157e308);
  ExpectRoundTrip<bool>(Store, File, "T.Yes", true);
  ExpectRoundTrip<bool>(Store, File, "T.No", false);
  ExpectRoundTrip<std::string>(Store, File, "T.Text", "hello world");

  std::string text;
  // A bool read back as text shows its stored spelling.
  EXPECT_TRUE(Store.Get("T.Yes", text));
  EXPECT_EQ(text, "true");
}

// No Open happens here: Put and Get work on the in-memory tree alone.
TEST_F(PropStoreTest, GetFailsWithoutTouchingTheOutValue) {
  Store.Put("P.Text", "abc");
  Store.Put("P.Big", "70000");
  Store.Put("P.Flag", "true");
  Store.Put("Parent.Child", "x");

  long number = 42;
  EXPECT_FALSE(Store.Get("P.Text", number));
  EXPECT_FALSE(Store.Get("P.Missing", number));
  EXPECT_FALSE(Store.Get("Parent", number));
  EXPECT_EQ(number, 42);
  std::uint16_t small = 7;
  // 70000 is above the uint16_t maximum of 65535, so the conversion fails instead of wrapping.
  EXPECT_FALSE(Store.Get("P.Big", small));
  EXPECT_EQ(small, 7);

  std::string text = "untouched";
  EXPECT_FALSE(Store.Get("P.Missing", text));
  EXPECT_EQ(text, "untouched");
  EXPECT_TRUE(Store.Get("P.Text", text));
  EXPECT_EQ(text, "abc");
  EXPECT_TRUE(Store.Get("Parent", text));  // holds children, no text
  EXPECT_EQ(text, "");

  bool flag = false;
  EXPECT_TRUE(Store.Get("P.Flag", flag));
  EXPECT_TRUE(flag);
}

// PutList adds items under the key without clearing it, so the second call appends "c" after "a"
// and "b"; the plain child "Other" is not an item and GetList skips it.
TEST_F(PropStoreTest, ListsAppendKeepOrderAndSkipOtherChildren) {
  OpenNew();
  Store.PutList("L.Items", std::list<std::string>{"a", "b"});
  Store.PutList("L.Items", std::list<std::string>{"c"});
  Store.Put("L.Items.Other", "not an item");
  ASSERT_TRUE(Store.Save());

  auto reader = Reread();
  // GetList appends to the caller's list, so "kept" stays in front.
  std::list<std::string> items{"kept"};
  EXPECT_TRUE(reader->GetList("L.Items", items));
  EXPECT_EQ(items, (std::list<std::string>{"kept", "a", "b", "c"}));

  // Replacing a list means removing it first.
  EXPECT_TRUE(Store.Remove("L.Items"));
  Store.PutList("L.Items", std::list<std::string>{"z"});
  items.clear();
  EXPECT_TRUE(Store.GetList("L.Items", items));
  EXPECT_EQ(items, std::list<std::string>{"z"});

  std::list<long> numbers;
  EXPECT_FALSE(Store.GetList("L.Missing", numbers));
  Store.Put("L.Empty", "");
  // A key that exists but holds no items reads as a failed list.
  EXPECT_FALSE(Store.GetList("L.Empty", numbers));
  Store.PutList("L.Mixed", std::list<std::string>{"1", "x", "3"});
  // Reading stops at "x": 1 is already appended, and "3" is never reached.
  EXPECT_FALSE(Store.GetList("L.Mixed", numbers));
  EXPECT_EQ(numbers, std::list<long>{1});  // items before the bad one stay

  Store.PutList("L.Numbers", std::list<unsigned long>{503, 429});
  std::list<unsigned long> codes;
  EXPECT_TRUE(Store.GetList("L.Numbers", codes));
  EXPECT_EQ(codes, (std::list<unsigned long>{503, 429}));
}

// The third Put argument adds a second child with the same name instead of overwriting, giving two
// R.Dup elements.
TEST_F(PropStoreTest, RemoveErasesEveryNamedChildOfAnExistingParent) {
  OpenNew();
  Store.Put("QOVAPropStoreVersion", "1.00");
  Store.Put("R.Dup", "1", true);
  Store.Put("R.Dup", "2", true);
  Store.Put("R.Keep", "3");
  ASSERT_TRUE(Store.Save());

  // A key with no dot has no parent to remove it from, and a missing parent also fails; neither
  // marks the tree changed.
  EXPECT_FALSE(Store.Remove("QOVAPropStoreVersion"));
  EXPECT_FALSE(Store.Remove("No.Such.Key"));
  EXPECT_FALSE(Store.Save()) << "failed removals change nothing";

  EXPECT_TRUE(Store.Remove("R.Dup"));
  std::string value;
  EXPECT_FALSE(Store.Get("R.Dup", value));
  EXPECT_TRUE(Store.Get("R.Keep", value));
  EXPECT_TRUE(Store.Save());

  // Remove succeeds when the parent R exists even though no R.Absent child is there, and the next
  // Save still writes.
  EXPECT_TRUE(Store.Remove("R.Absent")) << "an existing parent is enough";
  EXPECT_TRUE(Store.Save());
}

// Another store's block saves Shared.Value=5 when it ends, and this store's BeginAccess rereads
// the file, so the Get sees 5.
TEST_F(PropStoreTest, AccessBlocksSeeOtherWritersAndNeverRecreateADeletedFile) {
  OpenNew();
  QOVAPropStore other;
  ASSERT_TRUE(other.Open(QOVAFilePath(File), false));

  ASSERT_TRUE(other.BeginAccess());
  other.Put("Shared.Value", 5);
  other.EndAccess();

  int value = 0;
  ASSERT_TRUE(Store.BeginAccess());
  EXPECT_TRUE(Store.Get("Shared.Value", value));
  EXPECT_EQ(value, 5);
  Store.Put("Shared.Value", 6);
  // The file vanishes inside the block, so the save at EndAccess must not bring it back.
  ASSERT_TRUE(fs::remove(File));
  Store.EndAccess();

  EXPECT_FALSE(fs::exists(File));
  EXPECT_FALSE(Store.Load());
  // BeginAccess fails on the missing file; EndAccess is still called to close the block.
  EXPECT_FALSE(Store.BeginAccess());
  Store.EndAccess();
  EXPECT_FALSE(fs::exists(File));
  EXPECT_TRUE(Store.Get("Shared.Value", value));
  EXPECT_EQ(value, 6) << "the unsaved change stays in memory";
}

timespec ModifiedAt(const std::string& path) {
  // Zero-initialised, so a failed stat yields a zero time instead of garbage.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}

void SetModifiedAt(const std::string& path, timespec when) {
  // Sets access and modification time to the same value; flag 0 follows symbolic links.
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// An access block skips parsing a file it already holds, judged by the file's
// identity, size and modification time. Each way another writer can change
// the file while keeping the size (and even the time) must still be seen.
TEST_F(PropStoreTest, AccessBlocksSeeSameSizeRewritesOfAFileTheyHold) {
  // Each case changes the file so that its size stays the same, defeating a size check alone.
  struct Case {
    const char* name;
    bool ourSaveFirst;  // the held content is our own fresh save, not an old file
    bool replace;       // by rename (a new file) rather than in place
    bool keepTime;      // the new content gets the old modification time
  };
  const Case cases[] = {
      {"old file replaced, same time", false, true, true},
      {"old file rewritten in place, older time", false, false, false},
      {"own fresh save rewritten in place, same time", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Each round starts without a file, so the store creates a fresh one.
    fs::remove(File, ignored);
    QOVAPropStore store;
    ASSERT_TRUE(store.Open(QOVAFilePath(File), true));
    ASSERT_TRUE(store.BeginAccess());
    store.Put("Shared.Value", std::string("aaaa"));
    // The Put inside the block makes EndAccess save, so the store now holds the file it just
    // wrote.
    store.EndAccess();
    timespec held = ModifiedAt(File);
    if (!c.ourSaveFirst) {
      // Backdating the file and running an empty block makes the store record this older time as
      // the one it holds.
      held.tv_sec -= 3600;  // an hour old: nothing recent about it
      SetModifiedAt(File, held);
      ASSERT_TRUE(store.BeginAccess());
      store.EndAccess();
    }

    std::string text = ReadText(File);
    const std::string::size_type at = text.find("aaaa");
    ASSERT_NE(at, std::string::npos) << text;
    // "aaaa" and "bbbb" have the same length, so the text keeps its size byte for byte.
    text.replace(at, 4, "bbbb");
    if (c.replace) {
      WriteText(File + ".new", text);
      fs::rename(File + ".new", File);
    } else {
      // Opening for both reading and writing does not truncate; the equal-length text overwrites
      // every byte in place and keeps the inode.
      std::fstream out(File, std::ios::in | std::ios::out | std::ios::binary);
      out << text;
    }
    timespec when = held;
    // In place the rewrite gets a time a minute before the held one; otherwise the held time is
    // restored exactly.
    if (!c.keepTime) when.tv_sec -= 60;
    SetModifiedAt(File, when);

    std::string value;
    ASSERT_TRUE(store.BeginAccess());
    EXPECT_TRUE(store.Get("Shared.Value", value));
    store.EndAccess();
    EXPECT_EQ(value, "bbbb");
  }
}

// When the inner block ends it must not reload the file over N.Outer, which is still unsaved; the
// outer block's end then saves both.
TEST_F(PropStoreTest, NestedBlockKeepsTheOuterBlocksUnsavedChanges) {
  OpenNew();
  {
    QOVAPropStoreAccess outer(Store);
    ASSERT_TRUE(outer.FileLoaded());
    Store.Put("N.Outer", 1);
    {
      QOVAPropStoreAccess inner(Store);
      EXPECT_TRUE(inner.FileLoaded());
      Store.Put("N.Inner", 2);
    }
    int value = 0;
    EXPECT_TRUE(Store.Get("N.Outer", value));
  }
  auto reader = Reread();
  int outer = 0, inner = 0;
  EXPECT_TRUE(reader->Get("N.Outer", outer));
  EXPECT_TRUE(reader->Get("N.Inner", inner));
  // The sum is 3 only when both 1 and 2 were read back.
  EXPECT_EQ(outer + inner, 3);
}

TEST_F(PropStoreTest, EndAccessWithoutABlockIsIgnored) {
  OpenNew();
  Store.EndAccess();
  // The lock must still be free for another thread.
  std::thread([this] {
    QOVAPropStoreAccess access(Store);
    Store.Put("E.X", 1);
  }).join();
  auto reader = Reread();
  int value = 0;
  EXPECT_TRUE(reader->Get("E.X", value));
}

// Path components built from server addresses and user ids must neither break
// the file nor lose the value.
TEST_F(PropStoreTest, AwkwardKeysKeepTheFileParsableAndFindTheirValues) {
  // The empty key, doubled dots and dots at either end produce empty path components, and the
  // other keys hold characters that are not legal in element names.
  const std::vector<std::string> keys = {
      "QOVA.User.http://x/y.John \"Q\" O'Neil.SS.Journal.user_root.Next",
      "QOVA.User.sync_example_com:8443.a<b>&c=d.SS.Excludes",
      "QOVA.User.host.tab\tnew\nline\x01.SS.Mounts",
      "QOVA.User.host.?pi.!bang",
      "a..b",
      "trailing.",
      ".leading",
      "",
  };
  OpenNew();
  // Values i + 100 are distinct, so each Get proves it found its own element and not another
  // key's.
  for (size_t i = 0; i < keys.size(); ++i) Store.Put(keys[i], static_cast<int>(i) + 100);
  ASSERT_TRUE(Store.Save());
  EXPECT_NE(ReadText(File).find("<http:__x_y>"), std::string::npos) << ReadText(File);
  EXPECT_NE(ReadText(File).find("<John__Q__O_Neil>"), std::string::npos);

  auto reader = Reread();
  for (size_t i = 0; i < keys.size(); ++i) {
    int value = 0;
    EXPECT_TRUE(reader->Get(keys[i], value)) << keys[i];
    EXPECT_EQ(value, static_cast<int>(i) + 100) << keys[i];
  }
  // Remove uses the same name mapping as Get, so the mapped element is found and erased.
  EXPECT_TRUE(reader->Remove(keys[0]));
  int value = 0;
  EXPECT_FALSE(reader->Get(keys[0], value));
}

TEST_F(PropStoreTest, AwkwardValuesSurviveTheFile) {
  struct Case {
    std::string written, read;
  };
  const std::vector<Case> cases = {
      {"<a&b>\"'", "<a&b>\"'"},
      {"\x01\x1b[0m\x7f", "\x01\x1b[0m\x7f"},
      {"two  blanks", "two  blanks"},
      {"line\nbreak\ttab\r\n", "line\nbreak\ttab"},  // only surrounding white space goes
      {"  padded  ", "padded"},
      {"]]><!-- x -->&amp;", "]]><!-- x -->&amp;"},
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac"},
      {std::string("nul\0inside", 10), "nulinside"},
      {"", ""},
  };
  OpenNew();
  for (size_t i = 0; i < cases.size(); ++i) {
    Store.Put("V.Item" + std::to_string(i), cases[i].written);
  }
  ASSERT_TRUE(Store.Save());
  auto reader = Reread();
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string value = "unset";
    EXPECT_TRUE(reader->Get("V.Item" + std::to_string(i), value)) << i;
    EXPECT_EQ(value, cases[i].read) << i;
  }
}

// Each damaged file makes loading fail without losing what the tree holds,
// and a change in the same access block writes the tree back over it.
// Found by fuzzing: odd names and a "&#x;" reference, which reads as a NUL.
const char kFuzzedFile[] =
    "<QO&V\xff\x41\xff\xff\xff>\xff\xff\xff\xff<?&#xxml version=\"0.0\" enc"
    "oding=\"utf-8\"?>\xf7\xff\xffl\xffxm <?\xff$ve=\"![CDIII\xc0IIIIIIIIII"
    "III\x80OVAork>\n\t\"</Sys?>&amp<?&#xxml version=\"0.0\" encoding=\"utf"
    "-8\"?>\xf7\xff&#x;tem>\n</QOVA>\n\n";

TEST_F(PropStoreTest, DamagedFilesFailToLoadAndKeepTheTree) {
  // The 200-character value makes the valid file long enough that the truncated case cuts inside
  // an element.
  const std::string valid = std::string(kDeclaration) + "<Keep><Me>1</Me></Keep>\n<Big><Value>" +
                            std::string(200, 'x') + "</Value></Big>\n";
  struct Case {
    const char* name;
    void (*damage)(const std::string& file, const std::string& valid);
    // A function pointer works because the lambdas capture nothing.
    bool replaced;  // whether the save may put a file in its place
  };
  const Case cases[] = {
      {"corrupt",
       [](const std::string& f, const std::string&) { WriteText(f, "<Keep><Me>1</Keep>>>"); },
       true},
      {"truncated",
       [](const std::string& f, const std::string& v) { WriteText(f, v.substr(0, v.size() / 2)); },
       true},
      {"empty", [](const std::string& f, const std::string&) { WriteText(f, ""); }, true},
      {"zero-filled tail",
       [](const std::string& f, const std::string& v) {
         WriteText(f, v + std::string(4096, '\0'));
       },
       true},
      {"deeply nested",
       [](const std::string& f, const std::string&) {
         std::string deep;
         for (int i = 0; i < 200000; ++i) deep += "<a>";
         WriteText(f, deep);
       },
       true},
      {"huge",
       [](const std::string& f, const std::string&) {
         // One byte over the store's size limit.
         fs::resize_file(f, QOVAPropStore::kMaxFileSize + 1);
       },
       true},
      // The reader takes these, but writing them back would give a file it
      // no longer takes.
      {"NUL reference",
       [](const std::string& f, const std::string& v) { WriteText(f, v + "<A>a&#x;b&#0;</A>\n"); },
       true},
      {"fuzzed names and references",
       [](const std::string& f, const std::string&) { WriteText(f, kFuzzedFile); }, true},
      {"folder",
       [](const std::string& f, const std::string&) {
         fs::remove(f);
         fs::create_directory(f);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Dir + "/" + c.name + ".cfg";
    WriteText(file, valid);
    QOVAPropStore store;
    ASSERT_TRUE(store.Open(QOVAFilePath(file), false));
    // The store already holds the valid tree from Open, so the damage only affects the reload at
    // BeginAccess.
    c.damage(file, valid);

    // Loading fails, yet Get still finds the tree from before and the Put marks it changed, so
    // EndAccess writes the whole tree over the damaged file.
    EXPECT_FALSE(store.BeginAccess());
    std::string kept;
    EXPECT_TRUE(store.Get("Keep.Me", kept));
    EXPECT_EQ(kept, "1");
    store.Put("Fresh.Key", 2);
    store.EndAccess();

    // A folder at the path cannot be replaced by a file, so only that it is still a folder is
    // checked.
    if (!c.replaced) {
      EXPECT_TRUE(fs::is_directory(file));
      continue;
    }
    QOVAPropStore reader;
    // On failure the first 200 characters of the written file are printed.
    ASSERT_TRUE(reader.Open(QOVAFilePath(file), false)) << ReadText(file).substr(0, 200);
    int fresh = 0;
    EXPECT_TRUE(reader.Get("Keep.Me", kept));
    EXPECT_TRUE(reader.Get("Fresh.Key", fresh));
    EXPECT_EQ(fresh, 2);
  }
}

// A crash between creating the file and writing it leaves an empty or
// zero-filled file. Open takes it with what it holds and writes it back whole,
// so the next start and every access block find a clean file; real damage is
// still refused and left as it is.
TEST_F(PropStoreTest, OpenTakesWhatACrashLeavesAndRefusesOtherDamage) {
  const std::string valid = std::string(kDeclaration) + "<Keep><Me>1</Me></Keep>\n";
  struct Case {
    const char* name;
    std::string text;
    bool opens;
    bool keeps;  // "Keep.Me" is still there
  };
  const Case cases[] = {
      {"empty", "", true, false},
      {"blank", "  \n", true, false},
      {"zero-filled tail", valid + std::string(4096, '\0'), true, true},
      {"zeros only", std::string(4096, '\0'), true, false},
      {"truncated element", valid.substr(0, valid.size() - 6), false, false},
      {"zeros inside", valid + std::string(10, '\0') + "<A>1</A>", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Dir + "/" + c.name + ".cfg";
    WriteText(file, c.text);
    QOVAPropStore store;
    EXPECT_EQ(store.Open(QOVAFilePath(file), true), c.opens);
    if (!c.opens) {
      // A refused file stays byte for byte as it was.
      EXPECT_EQ(ReadText(file), c.text);
      continue;
    }
    std::string kept;
    EXPECT_EQ(store.Get("Keep.Me", kept), c.keeps);
    const std::string rewritten = ReadText(file);
    // rfind with position 0 can only match at the start, so this checks that the rewritten file
    // starts with the declaration.
    EXPECT_EQ(rewritten.rfind(kDeclaration, 0), 0u) << rewritten;
    EXPECT_EQ(rewritten.find('\0'), std::string::npos);
    QOVAPropStore reader;
    ASSERT_TRUE(reader.Open(QOVAFilePath(file), false));
    // The reader's block must load the rewritten file, so it is clean and no longer merely
    // accepted on Open.
    EXPECT_TRUE(reader.BeginAccess());
    reader.EndAccess();
  }
}

// Found by the store fuzzer: a section outside every element loaded, and the
// next save wrote its text ahead of the first element, giving a file that
// no longer parsed.
TEST_F(PropStoreTest, TextOutsideTheElementsIsDroppedSoSavesLoadAgain) {
  // The CDATA section sits before the first element; the save must leave it out so the reader
  // parses the result.
  WriteText(File, std::string(kDeclaration) + "<![CDATA[x<y]]>\n<A><B>1</B></A>\n");
  OpenNew();
  Store.Put("A.C", 2);
  ASSERT_TRUE(Store.Save());
  auto reader = Reread();
  int b = 0, c = 0;
  EXPECT_TRUE(reader->Get("A.B", b));
  EXPECT_TRUE(reader->Get("A.C", c));
  // The sum is 3 only when both values came back.
  EXPECT_EQ(b + c, 3);
}

// Each step of a write failing in turn, as on a full disk (a "fail the n-th
// step" loop): the write reports it, no name holds a partial file, no
// temporary file stays, and a later write still succeeds.
TEST_F(PropStoreTest, EachFailingWriteStepLeavesTheOldFileAndNoTemporary) {
  int step = 0;
  for (;; ++step) {
    SCOPED_TRACE("creating, step " + std::to_string(step));
    ASSERT_LT(step, 20) << "the create never succeeded";
    QOVAPropStore store;
    // FailWriteStep arms the failure of write step n with the given errno; the loop raises n until
    // Open gets past every step.
    store.FailWriteStep(step, ENOSPC);
    const bool opened = store.Open(QOVAFilePath(File), true);
    if (opened) break;
    // Each failed create must remove everything it made, leaving the folder empty.
    EXPECT_TRUE(Entries().empty()) << Entries().front();
  }
  // At least four steps fail before creation succeeds.
  EXPECT_GE(step, 4);
  EXPECT_EQ(ReadText(File), kDeclaration);

  OpenNew();
  Store.Put("A.B", 1);
  ASSERT_TRUE(Store.Save());
  for (step = 0;; ++step) {
    SCOPED_TRACE("saving, step " + std::to_string(step));
    ASSERT_LT(step, 20) << "the save never succeeded";
    // Each round writes a new value, step + 2, so the store always has an unsaved change and the
    // file shows which save succeeded.
    Store.Put("A.B", step + 2);
    Store.FailWriteStep(step, ENOSPC);
    if (Store.Save()) break;
    // Clears the injected failure before checking the file.
    Store.FailWriteStep(-1, 0);
    EXPECT_EQ(Entries(), std::vector<std::string>{"QOVAEng.cfg"});
    int stored = 0;
    EXPECT_TRUE(Reread()->Get("A.B", stored));
    // After each failed save the file still holds 1, the last successful value.
    EXPECT_EQ(stored, 1);
  }
  // At least five save steps fail before one succeeds.
  EXPECT_GE(step, 5);
  int stored = 0;
  EXPECT_TRUE(Reread()->Get("A.B", stored));
  EXPECT_EQ(stored, step + 2);
}

// Log lines may come from other threads, so the capture buffer is guarded by this mutex.
std::mutex g_logMutex;
std::vector<std::string> g_logLines;

void CaptureLog(_QOVALogLevel, const std::string& line) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_logLines.push_back(line);
}

// Swapping out the lines returns them and empties the buffer, so each call sees only lines logged
// since the previous one.
std::vector<std::string> TakeLogLines() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  std::vector<std::string> lines;
  lines.swap(g_logLines);
  return lines;
}

TEST_F(PropStoreTest, FailedSavesAreLoggedOncePerCause) {
  QOVALogger::SetLogCallback(CaptureLog);
  OpenNew();
  TakeLogLines();
  // Injecting the failure after Put and before EndAccess makes the save at the end of the block
  // fail at its first step with the given errno.
  const auto failingBlock = [this](int error) {
    Store.BeginAccess();
    Store.Put("A.B", error);
    Store.FailWriteStep(0, error);
    Store.EndAccess();
  };
  failingBlock(ENOSPC);
  failingBlock(ENOSPC);
  failingBlock(EROFS);
  // A line is the "[qova]" tag, the level, the file path, the error text from strerror and "\r\n",
  // separated by tabs.
  const std::string prefix = "[qova]\t[ERROR]\tCould not write config file " + File + ": ";
  // The repeated ENOSPC adds no second line; the change to EROFS does.
  EXPECT_EQ(TakeLogLines(), (std::vector<std::string>{prefix + std::strerror(ENOSPC) + "\r\n",
                                                      prefix + std::strerror(EROFS) + "\r\n"}));

  // After a success, the same cause is news again.
  Store.FailWriteStep(-1, 0);
  Store.Put("A.B", 1);
  EXPECT_TRUE(Store.Save());
  failingBlock(EROFS);
  // The EROFS failure after the successful save is logged again.
  EXPECT_EQ(TakeLogLines().size(), 1u);
  // A file deleted behind the store's back is a cause of its own.
  Store.FailWriteStep(-1, 0);
  fs::remove(File);
  Store.Put("A.B", 2);
  EXPECT_FALSE(Store.Save());
  // The removed file makes Save fail with ENOENT, logged as its own cause.
  EXPECT_EQ(TakeLogLines(), (std::vector<std::string>{prefix + std::strerror(ENOENT) + "\r\n"}));
  // The callback points into this file's globals, so it is cleared before the test ends.
  QOVALogger::SetLogCallback(nullptr);
}

TEST_F(PropStoreTest, UnreadableFileFailsToLoad) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  OpenNew();
  Store.Put("Keep.Me", 1);
  ASSERT_TRUE(Store.Save());
  ::chmod(File.c_str(), 0);
  // With mode 0 the reload fails, while the in-memory tree keeps Keep.Me.
  EXPECT_FALSE(Store.Load());
  int value = 0;
  EXPECT_TRUE(Store.Get("Keep.Me", value));
  ::chmod(File.c_str(), 0600);
}

// Each block reads C.Count and writes it back plus one; an increment is lost if two blocks
// interleave, so the final count is exactly 4 × 25 = 100 only when blocks exclude each other.
TEST_F(PropStoreTest, ConcurrentAccessBlocksLoseNoIncrement) {
  OpenNew();
  const int kThreads = 4;
  const int kBlocks = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < kBlocks; ++i) {
        Store.BeginAccess();
        long count = 0;
        Store.Get("C.Count", count);
        Store.Put("C.Count", count + 1);
        Store.EndAccess();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto reader = Reread();
  long count = 0;
  EXPECT_TRUE(reader->Get("C.Count", count));
  EXPECT_EQ(count, kThreads * kBlocks);
}

// A writer killed at any moment leaves either the old or the new file, never
// a partial one.
TEST_F(PropStoreTest, KilledWriterLeavesAParsableFile) {
  OpenNew();
  Store.Put("K.Count", 0L);
  Store.Put("K.Padding", std::string(8192, 'p'));  // makes each write take a while
  ASSERT_TRUE(Store.Save());

  // The fixed seed makes the kill delays, 0 to 400 microseconds, the same on every run.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> pause(0, 400);
  long last = 0;
  for (int round = 0; round < 20; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(30);  // in case the parent is gone
      QOVAPropStore writer;
      // The child leaves with _exit, which skips the test framework's exit handlers and static
      // destructors; codes 2 and 3 tell which step failed.
      if (!writer.Open(QOVAFilePath(File), false)) ::_exit(2);
      for (bool told = false;; told = true) {
        writer.BeginAccess();
        long count = 0;
        writer.Get("K.Count", count);
        writer.Put("K.Count", count + 1);
        writer.EndAccess();
        // The parent is told once, after the first finished block, so each kill lands after at
        // least one save.
        if (!told && ::write(ready[1], "r", 1) != 1) ::_exit(3);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the writer finished no access block";
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A writer that left by itself instead of being killed means the loop ended early, and the
    // status shows why.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited early with " << WEXITSTATUS(status);

    QOVAPropStore reader;
    ASSERT_TRUE(reader.Open(QOVAFilePath(File), false)) << "round " << round;
    long count = -1;
    ASSERT_TRUE(reader.Get("K.Count", count)) << "round " << round;
    // The count must rise each round, since each child completed at least one increment that
    // reached the file.
    EXPECT_GT(count, last) << "round " << round;
    last = count;
  }
}

}  // namespace
