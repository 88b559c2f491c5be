// The journal page and folder listing readers that work from the parser's
// events against the tree-based readers they replaced: for the fuzz corpus, a
// seeded set of generated pages and hand-picked member orders, both must give
// the same records (every field), list values, positions, outcome and log
// lines.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "JournalPageGenerator.h"
#include "TestSupport.h"
#include "mondrix/Unicode.h"
#include "qova/QOVALogger.h"
#include "support/QOVAPropStore.h"
#include "syncclient/QOVAJournalPageReader.h"
#include "syncclient/QOVAJournalTreeReader.h"
#include "syncclient/QOVAListingReader.h"

namespace {

using TavroQOVA::QOVAFileObj;
using TavroQOVA::QOVAFileObjList;
using TavroQOVA::QOVAJournalPageOutcome;
using TavroQOVA::QOVAJournalRead;
using TavroQOVA::QOVAPropStore;
using TavroQOVA::QOVAPropStoreAccess;

// Log lines from every thread go here through CaptureLog, so both readers' logging can be compared
// page by page.
std::mutex gLogMutex;
std::vector<std::string> gLogLines;

void CaptureLog(_QOVALogLevel, const std::string& line) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLogLines.push_back(line);
}

// Swapping with an empty vector returns everything collected so far and leaves the store empty for
// the next step.
std::vector<std::string> TakeLogLines() {
  std::lock_guard<std::mutex> lock(gLogMutex);
  std::vector<std::string> lines;
  lines.swap(gLogLines);
  return lines;
}

// UTF-16 units print as hex with a dot after each, so "ab" becomes "61.62.", and two paths
// differing in a single unit show up in text.
std::string Hex16(const TavroQOVA::QOVAWString& text) {
  std::ostringstream out;
  out << std::hex;
  for (unsigned short unit : text) out << unit << '.';
  return out.str();
}

// Every field, so that two lists compare as text and a difference shows.
std::string Describe(const QOVAFileObj& r) {
  std::ostringstream out;
  out << "Type=" << r.Type << " NotUser=" << r.NotUserJournal << " Size=" << r.Size
      << " Base=" << Hex16(r.BasePath) << " Parent=" << Hex16(r.ParentPath)
      << " Name=" << Hex16(r.Name) << " Id=" << r.Id << " ETag=" << r.ETag << " MD5=" << r.MD5
      << " MD5Present=" << r.MD5Present << " RequestId=" << r.RequestId
      << " ChangeType=" << r.ChangeType << " Modification=" << r.Modification
      << " Origin=" << r.Origin << " Tags=";
  for (const std::string& tag : r.Tags) out << tag << '|';
  out << " Created=" << r.Created << " Modified=" << r.Modified << " ChangeTime=" << r.ChangeTime
      << " CreatedTime=" << r.CreatedTime << " ModifiedTime=" << r.ModifiedTime
      << " ChangeTimeValue=" << r.ChangeTimeValue << " DestParent=" << Hex16(r.DestParentPath)
      << " DestName=" << Hex16(r.DestName) << " Cause=" << r.ErrorCause
      << " Message=" << r.ErrorMessage;
  return out.str();
}

// What reading a sequence of pages left behind, as text.
struct Reading {
  // Each entry also records the URL, position, next link and read flags after that page, so a
  // reader that differs only in state is still caught.
  std::vector<std::string> steps;  // per page: validity, outcome, read state, logs
  std::vector<std::string> records;
  std::string list;
};

template <class Reader>
Reading Read(const std::vector<std::string>& pages) {
  Reading reading;
  // Both readers start from the same position and next link, and these are printed after every
  // page, so whatever Apply leaves in them is compared too.
  std::string position = "https://svc.example/api/v1/journal?since=5", next = "given";
  QOVAJournalRead read(position, next);
  QOVAFileObjList changes;
  // Drops lines left from earlier work, so the first page's step holds only its own log lines.
  TakeLogLines();
  for (const std::string& body : pages) {
    // A fresh reader for every page, while read and changes carry over, as in a multi-page read.
    Reader reader;
    std::ostringstream step;
    // A page that does not parse ends the reading with a single "not JSON" step, and nothing is
    // applied.
    if (!reader.Parse(body)) {
      step << "not JSON";
      reading.steps.push_back(step.str());
      break;
    }
    const QOVAJournalPageOutcome outcome = reader.Apply(read, changes);
    step << "outcome=" << static_cast<int>(outcome) << " url=" << read.Url
         << " position=" << position << " next=" << next << " first=" << read.FirstPage
         << " full=" << read.FullListing << " user=" << read.UserJournal << " logs:";
    for (const std::string& line : TakeLogLines()) step << "\n  " << line;
    reading.steps.push_back(step.str());
    // The reading stops on OtherKind or Unreadable, so any pages after it are never applied. Every
    // other outcome goes on to the next page.
    if (outcome == QOVAJournalPageOutcome::OtherKind ||
        outcome == QOVAJournalPageOutcome::Unreadable)
      break;
  }
  for (const QOVAFileObj& record : changes) reading.records.push_back(Describe(record));
  std::ostringstream list;
  list << "FullListing=" << changes.FullListing << " NotUser=" << changes.NotUserJournal
       << " QuotaAvailable=" << changes.QuotaAvailable << " QuotaTotal=" << changes.QuotaTotal;
  reading.list = list.str();
  return reading;
}

// Both readers over `pages`; false (with the difference reported) when they
// disagree.
::testing::AssertionResult SameReading(const std::vector<std::string>& pages) {
  // The tree reader runs first and the event reader second. Each Read empties the log store at its
  // start, so neither sees the other's lines.
  const Reading tree = Read<TavroQOVA::QOVAJournalTreeReader>(pages);
  const Reading events = Read<TavroQOVA::QOVAJournalPageReader>(pages);
  auto failure = [&pages]() {
    ::testing::AssertionResult result = ::testing::AssertionFailure();
    for (const std::string& page : pages) result << "page: " << page << "\n";
    return result;
  };
  // Steps are compared first, because a difference there usually explains the later ones. The two
  // sides are printed line by line, with "-" for a step one reader never reached. For example, if
  // the tree reader has two steps and the event reader one, the second pair prints "events: -".
  if (tree.steps != events.steps) {
    auto result = failure();
    for (std::size_t i = 0; i < std::max(tree.steps.size(), events.steps.size()); ++i)
      result << "tree:   " << (i < tree.steps.size() ? tree.steps[i] : "-") << "\n"
             << "events: " << (i < events.steps.size() ? events.steps[i] : "-") << "\n";
    return result;
  }
  // The list fields are compared next, then the record count, and then the records one by one,
  // reporting only the first record that differs.
  if (tree.list != events.list)
    return failure() << "tree:   " << tree.list << "\nevents: " << events.list;
  if (tree.records.size() != events.records.size())
    return failure() << "records: tree " << tree.records.size() << ", events "
                     << events.records.size();
  for (std::size_t i = 0; i < tree.records.size(); ++i)
    if (tree.records[i] != events.records[i])
      return failure() << "record " << i << "\ntree:   " << tree.records[i]
                       << "\nevents: " << events.records[i];
  return ::testing::AssertionSuccess();
}

// Each test gets a property store file inside its own temp folder and captures the log. TearDown
// removes the callback, so other tests' logging is not collected into gLogLines.
class JournalReaderDiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QOVAPropStore::Instance().Open(
        TavroQOVA::QOVAFilePath((folder.Path() / "QOVAEng.cfg").string()), true));
    QOVALogger::SetLogCallback(&CaptureLog);
  }
  void TearDown() override { QOVALogger::SetLogCallback(nullptr); }

  qova_test::TempFolder folder{"qova_journal_diff"};
};

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Only corpus folders whose names start with "journal" are read. rfind with position 0 is a prefix
// test. Every file in them is one single-page reading.
TEST_F(JournalReaderDiffTest, FuzzCorpusPagesReadAlike) {
  const std::filesystem::path corpus = QOVA_FUZZ_CORPUS;
  int pages = 0;
  for (const auto& folder : std::filesystem::directory_iterator(corpus)) {
    if (folder.path().filename().string().rfind("journal", 0) != 0) continue;
    for (const auto& file : std::filesystem::directory_iterator(folder.path())) {
      ++pages;
      EXPECT_TRUE(SameReading({ReadFile(file.path())})) << file.path();
    }
  }
  // Guards against an empty or missing corpus letting the test pass without comparing anything.
  EXPECT_GT(pages, 0);
}

TEST_F(JournalReaderDiffTest, MemberOrderAndRepeatsReadAlike) {
  const std::string asset =
      R"({"resource":{"id":"a","asset":{"content":{"links":{"source":{"href":"R/a"}}}}}})";
  const std::vector<std::vector<std::string>> cases = {
      // The page's kind after its entries: a full listing needs no change word
      // and lets an asset go without a size.
      {R"({"entries":[)" + asset +
       R"(],"_links":{"self":{"href":"https://h:1/p"}},"fullListing":true})"},
      {R"({"entries":[)" + asset + R"(],"_links":{},"fullListing":false})"},
      // "_links" after the entries still gives every record its origin, and a
      // failing link after them still fails the page.
      {R"({"entries":[{"modification":"deleted","resource":{"id":"1"}}],"_links":{"self":{"href":"https://o.example/x"},"next":{"href":"n"}}})"},
      {R"({"entries":[{"modification":"deleted","resource":{"id":"1"}}],"_links":{"self":{}}})"},
      // Repeated members: the last counts, at every level.
      {R"({"fullListing":true,"_links":{},"entries":[)" + asset + R"(],"fullListing":false})"},
      {R"({"_links":{},"entries":[{"modification":"deleted","resource":{"id":"1"}}],"entries":[]})"},
      {R"({"_links":{},"entries":[{"modification":"deleted","resource":{"id":"1","collection":{"links":{"source":{"href":"a/b"}}},"collection":7}}]})"},
      {R"({"_links":{},"entries":[{"modification":"deleted","resource":{"id":"1","collection":{"links":{"source":{"href":"a/b"},"source":{"href":"c/d"}}}}}]})"},
      {R"({"_links":{},"entries":[{"modification":"deleted","error":{"cause":"x"},"error":1,"resource":{"id":"r"}}]})"},
      // Item precedence does not follow the text: collection, mount, asset.
      {R"({"_links":{},"entries":[{"modification":"deleted","resource":{"id":"1","asset":{"content":{"links":{"source":{"href":"a/x"}}}},"mount":{"links":{"source":{"href":"m/y"}}}}}]})"},
      {R"({"_links":{},"entries":[{"modification":"deleted","resource":{"id":"1","collection":null,"mount":{"links":{"source":{"href":"m/y"}}}}}]})"},
      // A kind change on the second page, with the kind stated last.
      {R"({"_links":{"next":{"href":"p2"}},"entries":[]})",
       R"({"entries":[{"resource":{"id":"x"}}],"_links":{},"fullListing":true})"},
      // Time stamps are converted (and logged) only up to the failing entry.
      {R"({"_links":{},"entries":[{"modification":"deleted","created":"bad1","resource":{"id":"1"}},{"created":"bad2","modification":"created","resource":{"id":"2","asset":{"content":{"modified":"bad3","links":{"source":{"href":"a"}}}}}},{"modification":"deleted","created":"bad4","resource":{"id":"3"}}]})"},
      // Not JSON: nothing is read, nothing logged.
      {R"({"_links":{},"entries":[{"modification":"deleted","created":"bad","resource":{"id":"1"}}]})" +
       std::string("\0x", 2)},
      {R"({"_links":{},"entries":[{"modification":"deleted","created":"bad","resource":{"id":"1"}}])"},
      {"[{\"_links\":{}}]"},
      {"\"text\""},
      {std::string(501, '[') + std::string(501, ']')},
      {"{\"_links\":{}, \"x\":" + std::string(500, '[') + std::string(500, ']') + "}"},
      {"{\"_links\":{}, \"x\":" + std::string(501, '[') + std::string(501, ']') + "}"},
  };
  // Each case is one reading, and a case with two entries is read as two pages in order.
  for (const auto& pages : cases) EXPECT_TRUE(SameReading(pages));

  // The order cases above are not vacuous: the full listing read its entry.
  const Reading full = Read<TavroQOVA::QOVAJournalPageReader>(cases[0]);
  ASSERT_EQ(full.records.size(), 1u);
  EXPECT_NE(full.records[0].find("Origin=https://h:1 "), std::string::npos) << full.records[0];
}

// The quota cap is removed first, so a cap set elsewhere cannot change how generated quotas read.
TEST_F(JournalReaderDiffTest, GeneratedPagesReadAlike) {
  {
    // The access object lives only for the scope of the change and is gone before any reader runs.
    QOVAPropStoreAccess access(QOVAPropStore::Instance());
    QOVAPropStore::Instance().Remove("QOVA.System.Debug.QuotaMax");
  }
  // A fixed seed makes every failing case reproducible by its index.
  qovatest::JournalPageGenerator generator(20261214);
  int failures = 0;
  // The loop stops after five failing cases, so one systematic difference does not flood the
  // output with 4000 reports.
  for (int i = 0; i < 4000 && failures < 5; ++i) {
    std::vector<std::string> pages = {generator.Page()};
    // Some reads run over several pages, so that the kinds of later pages
    // are compared with the first.
    if (i % 4 == 0) pages.push_back(generator.Page());
    // Multiples of 8 get three pages and other multiples of 4 get two, so of the 4000 cases, 500
    // have three pages, 500 have two and 3000 have one.
    if (i % 8 == 0) pages.push_back(generator.Page());
    const ::testing::AssertionResult same = SameReading(pages);
    if (!same) ++failures;
    EXPECT_TRUE(same) << "case " << i;
  }
}

// A cap of 100 is in force while three odd quota shapes are read: a string for used, a value near
// the double's limit, and an array in place of an object.
TEST_F(JournalReaderDiffTest, QuotaCapReadsAlike) {
  {
    QOVAPropStoreAccess access(QOVAPropStore::Instance());
    QOVAPropStore::Instance().Put("QOVA.System.Debug.QuotaMax", std::int64_t(100));
  }
  for (const char* page :
       {R"({"quota":{"total":2,"used":"0.5"},"_links":{}})",
        R"({"quota":{"used":1e300},"_links":{}})", R"({"quota":[],"_links":{}})"})
    EXPECT_TRUE(SameReading({page}));
  {
    QOVAPropStoreAccess access(QOVAPropStore::Instance());
    // Removed again at the end. The EXPECTs above do not abort the test, so this runs even when a
    // reading differs.
    QOVAPropStore::Instance().Remove("QOVA.System.Debug.QuotaMax");
  }
}

// A listing read by both readers, as text: validity, records, how it ended.
template <class Reader>
std::vector<std::string> ReadListing(const std::string& body, std::size_t stopAfter) {
  std::vector<std::string> result;
  Reader reader;
  if (!reader.Parse(body)) return {"not JSON"};
  QOVAFileObjList items;
  std::size_t collections = 0;
  try {
    // A parent path with non-ASCII UTF-8 bytes, so both readers' conversion of it into the
    // records' paths is compared. The callback logs each collection's index and continues only
    // while fewer than stopAfter collections have been seen. With stopAfter 1, the first call
    // computes ++0 < 1 and returns false.
    reader.Read("R/f\xc3\xa9", items, [&](std::size_t index) {
      result.push_back("collection at " + std::to_string(index));
      return ++collections < stopAfter;
    });
    result.push_back("read");
  } catch (const std::exception&) {
    // Any exception becomes one "unreadable" line. The records gathered before it are still
    // listed, so partial results must match too.
    result.push_back("unreadable");
  }
  for (const QOVAFileObj& record : items) result.push_back(Describe(record));
  return result;
}

TEST(ListingReaderDiffTest, GeneratedAndHandPickedListingsReadAlike) {
  std::vector<std::string> listings = {
      R"({"sub_collections":[{"id":"c","name":"sub"}],"assets":[{"id":"a","name":"f","size":3}]})",
      R"({"assets":[{"id":"a","name":"f"}],"assets":[{"id":"b","name":"g"}]})",
      R"({"assets":[1,{"id":"a","name":"f","name":"\u00e9"},[{"id":"x","name":"y"}]]})",
      R"({"assets":{},"sub_collections":[{"id":"c","name":"sub"}]})",
      R"({"assets":[{"id":"a","name":"f"},{"id":"b"}],"sub_collections":[{"id":"c","name":"s"}]})",
      R"([{"assets":[{"id":"a","name":"f"}]}])",
      "{\"assets\":[{\"id\":\"a\",\"name\":\"f\"}]}" + std::string("\0", 1),
      "{\"x\":" + std::string(501, '[') + std::string(501, ']') + "}",
  };
  qovatest::JournalPageGenerator generator(1214);
  for (int i = 0; i < 2000; ++i) listings.push_back(generator.Listing());
  int failures = 0;
  for (const std::string& listing : listings) {
    // Each listing is read twice. The first time, 1000 lets every collection through. The second
    // time, 1 stops at the first collection, which checks that both readers stop at the same
    // point.
    for (std::size_t stopAfter : {std::size_t(1000), std::size_t(1)}) {
      const auto tree = ReadListing<TavroQOVA::QOVAListingTreeReader>(listing, stopAfter);
      const auto events = ReadListing<TavroQOVA::QOVAListingReader>(listing, stopAfter);
      EXPECT_EQ(tree, events) << listing;
      // Returns after more than five differing readings, for the same reason as the generated
      // journal pages.
      if (tree != events && ++failures > 5) return;
    }
  }
  // Not vacuous: the first listing gives its asset before its sub-collection.
  const auto first = ReadListing<TavroQOVA::QOVAListingReader>(listings[0], 1000);
  // The four lines are the callback line, "read", then the asset record and the sub-collection
  // record. The collection is reported at index 1 because the asset took index 0.
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0], "collection at 1");
  EXPECT_NE(first[2].find("Id=a "), std::string::npos);
}

}  // namespace
