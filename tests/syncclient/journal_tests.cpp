// Journal reading: the entry format (fed through the thread's cached page, so
// most cases need no request), paging, the kind-change hand-over, quota,
// URLs, retries, dumps and exclusions.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "ScriptedServiceClient.h"
#include "TestSupport.h"
#include "engine/QOVACallData.h"
#include "mondrix/Unicode.h"
#include "qova/QOVAAuthentication.h"
#include "support/QOVAPropStore.h"

namespace {

using namespace qovatest;
using mondrix::utility::UTF16toUTF8String;
using TavroQOVA::JsonValue;
using TavroQOVA::QOVAAuthentication;
using TavroQOVA::QOVAAuthHandle;
using TavroQOVA::QOVAError;
using TavroQOVA::QOVAFileObj;
using TavroQOVA::QOVAFileObjList;
using TavroQOVA::QOVAPropStore;
using TavroQOVA::QOVAPropStoreAccess;

// Starting position for delta reads. ReadCached passes it, so GetJournal reads the cached page
// instead of requesting this URL.
const char kPosition[] = "https://svc.example/api/v1/journal?since=5";

// Records hold paths as QOVAWString; converting to UTF-8 lets checks compare them with plain
// literals.
std::string Utf8(const TavroQOVA::QOVAWString& text) { return UTF16toUTF8String(text); }

// Builds a journal page whose self link carries port 8443, so a record's Origin (scheme, host and
// port of that link) can be told apart from kServiceBase. The default links hold only nextJournal,
// which ends a read; a "next" link instead makes the read go on. extra is inserted before
// "entries", with its comma, only when it is non-empty.
std::string Page(const std::string& entries, const std::string& extra = "",
                 const std::string& links =
                     R"("nextJournal":{"href":"https://svc.example/api/v1/journal?since=9"})") {
  return R"({"userJournal":true,"_links":{"self":{"href":"https://svc.example:8443/api/v1/journal?since=5"},)" +
         links + "}," + (extra.empty() ? "" : extra + ",") + R"("entries":[)" + entries + "]}";
}

class JournalTest : public ::testing::Test {
 protected:
  // The client reads settings from the property store, so each test opens a fresh store file in
  // its own temporary folder before creating the session.
  void SetUp() override {
    ASSERT_TRUE(QOVAPropStore::Instance().Open(
        TavroQOVA::QOVAFilePath((folder.Path() / "QOVAEng.cfg").string()), true));
    ASSERT_EQ(QOVAAuthentication::CreateNewSession(
                  "https://id.example", TavroQOVA::QOVANetworkSettings(), nullptr, handle),
              TavroQOVA::QOVA_OK);
    ASSERT_EQ(QOVAAuthentication::SetUserToken(handle, "unused", "tester"), TavroQOVA::QOVA_OK);
  }
  // A test that fails before GetJournal consumes the cached page would leave it set for the next
  // test on the thread; erasing it here keeps tests independent.
  void TearDown() override {
    QOVAAuthentication::TerminateSession(handle);
    TavroQOVA::EraseCallData("cachedJournalPage");
  }

  // Reads one page given as the thread's cached page.
  QOVAError ReadCached(const std::string& page, QOVAFileObjList& records, std::string& next) {
    EXPECT_TRUE(TavroQOVA::SetCallData("cachedJournalPage", JsonValue(page)));
    // Each call resets the position to kPosition, so a read never depends on where an earlier case
    // left it.
    std::string position = kPosition;
    return client.GetJournal(handle, position, "", records, next);
  }

  qova_test::TempFolder folder{"qova_journal"};
  ServicePeer peer;
  boost::shared_ptr<TestAuth> auth = boost::make_shared<TestAuth>();
  ScriptedClient client{peer, auth};
  QOVAAuthHandle handle;
};

// One entry-format case. fullListing adds "fullListing":true to the page, which also lets an entry
// omit "modification".
struct EntryCase {
  const char* name;
  std::string entry;
  bool fullListing;
  std::function<void(const QOVAFileObj&)> check;
};

TEST_F(JournalTest, EntriesBecomeRecords) {
  const std::vector<EntryCase> cases = {
      {"moved collection",
       R"({"modification":"moved","requestId":"r1","created":"2026-01-01T00:00:00Z","resource":{"id":"c1",)"
       R"("collection":{"links":{"source":{"href":"R/a%20b/old"},"destination":{"href":"R/new%2Fname"}},)"
       R"("etag":"e","modified":"2026-01-02T00:00:00Z"}}})",
       false,
       [](const QOVAFileObj& r) {
         EXPECT_EQ(r.Type, QOVAFileObj::FILEOBJ_COLLECTION);
         EXPECT_EQ(r.ChangeType, QOVAFileObj::CHANGE_MOVED);
         EXPECT_EQ(r.Modification, "moved");
         // The source href is percent-decoded and split at its last '/', giving parent "R/a b/"
         // and name "old".
         EXPECT_EQ(Utf8(r.ParentPath), "R/a b/");
         EXPECT_EQ(Utf8(r.Name), "old");
         // %2F is decoded before splitting, so "R/new%2Fname" yields parent "R/new/" and name
         // "name".
         EXPECT_EQ(Utf8(r.DestParentPath), "R/new/");
         EXPECT_EQ(Utf8(r.DestName), "name");
         EXPECT_EQ(r.RequestId, "r1");
         // The entry's "created" time, in milliseconds since the epoch.
         EXPECT_EQ(r.ChangeTimeValue, 1767225600000);
         EXPECT_NE(r.ModifiedTime, 0);
         // Origin comes from the page's self link, port included, not from kServiceBase.
         EXPECT_EQ(r.Origin, "https://svc.example:8443");
         EXPECT_FALSE(r.NotUserJournal);
       }},
      {"created asset",
       R"({"modification":"created","resource":{"id":"a1","created":"2026-01-01T00:00:00Z","asset":{"content":)"
       R"({"md5":"m","size":12.9,"links":{"source":{"href":"top"}}}}}})",
       false,
       [](const QOVAFileObj& r) {
         EXPECT_EQ(r.Type, QOVAFileObj::FILEOBJ_ASSET);
         EXPECT_EQ(r.ChangeType, QOVAFileObj::CHANGE_CREATED);
         // A fractional size is truncated: 12.9 becomes 12.
         EXPECT_EQ(r.Size, 12);
         EXPECT_EQ(r.MD5, "m");
         EXPECT_EQ(r.MD5Present, 1);
         // A href with no '/' is placed under the root "/".
         EXPECT_EQ(Utf8(r.ParentPath), "/");
         EXPECT_EQ(Utf8(r.Name), "top");
         EXPECT_EQ(r.CreatedTime, 1767225600000);
       }},
      {"deleted asset without size",
       R"({"modification":"deleted","resource":{"id":"a2","asset":{"content":{"links":{"source":{"href":"R/x"}}}}}})",
       false,
       [](const QOVAFileObj& r) {
         EXPECT_EQ(r.ChangeType, QOVAFileObj::CHANGE_DELETED);
         // A deleted asset may omit its size; created or updated assets may not, as the next test
         // shows.
         EXPECT_EQ(r.Size, 0);
         EXPECT_EQ(r.MD5Present, 0);
       }},
      {"mount",
       R"({"modification":"updated","resource":{"id":"m1","mount":{"links":{"source":{"href":"R/S/T"}}}}})",
       false,
       [](const QOVAFileObj& r) {
         EXPECT_EQ(r.Type, QOVAFileObj::FILEOBJ_MOUNT);
         EXPECT_EQ(r.ChangeType, QOVAFileObj::CHANGE_UPDATED);
       }},
      {"tags only",
       R"({"modification":"updated_tags","resource":{"id":"t1","tags":{"values":["a","b"],)"
       R"("links":{"source":{"href":"R/tagged"}}}}})",
       false,
       [](const QOVAFileObj& r) {
         // A resource holding only tags becomes a TAGGED record, named from the tags' own source
         // link.
         EXPECT_EQ(r.Type, QOVAFileObj::FILEOBJ_TAGGED);
         EXPECT_EQ(r.ChangeType, QOVAFileObj::CHANGE_TAGS_UPDATED);
         EXPECT_EQ(r.Tags, (std::vector<std::string>{"a", "b"}));
         EXPECT_EQ(Utf8(r.Name), "tagged");
       }},
      {"error without links",
       R"({"modification":"created","error":{"entityId":"x","cause":"quota","message":"full"},"resource":1})",
       false,
       [](const QOVAFileObj& r) {
         // An "error" object takes precedence over the modification word and excuses the
         // non-object resource. ChangeType becomes REJECTED and the path fields stay empty.
         EXPECT_EQ(r.Type, QOVAFileObj::FILEOBJ_ERROR);
         EXPECT_EQ(r.ChangeType, QOVAFileObj::CHANGE_REJECTED);
         EXPECT_EQ(r.Id, "x");
         EXPECT_EQ(r.ErrorCause, "quota");
         EXPECT_EQ(r.ErrorMessage, "full");
         EXPECT_TRUE(r.Name.empty());
         EXPECT_TRUE(r.ParentPath.empty());
       }},
      {"rejected word", R"({"modification":"rejected","resource":{"id":"r"}})", false,
       [](const QOVAFileObj& r) { EXPECT_EQ(r.ChangeType, QOVAFileObj::CHANGE_REJECTED); }},
      {"unknown word", R"({"modification":"Created","resource":{"id":"r"}})", false,
       [](const QOVAFileObj& r) { EXPECT_EQ(r.ChangeType, QOVAFileObj::CHANGE_NONE); }},
      {"full listing without modification",
       R"({"resource":{"id":"f","asset":{"content":{"size":3,"links":{"source":{"href":"R/f"}}}}}})",
       true,
       [](const QOVAFileObj& r) {
         // In a full listing an entry needs no modification word and gets CHANGE_NONE.
         EXPECT_EQ(r.ChangeType, QOVAFileObj::CHANGE_NONE);
         EXPECT_EQ(r.Size, 3);
       }},
      {"not an object", R"("just text")", false,
       [](const QOVAFileObj& r) {
         // A non-object entry still yields a record carrying the page's Origin, with no id and no
         // change type.
         EXPECT_EQ(r.Origin, "https://svc.example:8443");
         EXPECT_TRUE(r.Id.empty());
         EXPECT_EQ(r.ChangeType, QOVAFileObj::CHANGE_NONE);
       }},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    QOVAFileObjList records;
    std::string next;
    const std::string page = Page(c.entry, c.fullListing ? R"("fullListing":true)" : "");
    ASSERT_EQ(ReadCached(page, records, next).GetQOVAError(), TavroQOVA::QOVA_OK);
    ASSERT_EQ(records.size(), 1u);
    c.check(records[0]);
    // The list's FullListing mirrors the page's flag, which Page writes only when fullListing is
    // set.
    EXPECT_EQ(records.FullListing, c.fullListing);
  }
  // The cached page answered every read: only discovery was requested.
  EXPECT_TRUE(peer.Calls().empty());
}

TEST_F(JournalTest, UnreadableEntriesFailThePage) {
  const std::pair<const char*, std::string> cases[] = {
      {"created asset without size",
       R"({"modification":"created","resource":{"id":"a","asset":{"content":{"links":{"source":{"href":"R/a"}}}}}})"},
      {"updated asset without size",
       R"({"modification":"updated","resource":{"id":"a","asset":{"content":{"links":{"source":{"href":"R/a"}}}}}})"},
      {"asset without content", R"({"modification":"deleted","resource":{"id":"a","asset":{}}})"},
      {"collection without source",
       R"({"modification":"created","resource":{"id":"c","collection":{}}})"},
      {"no resource", R"({"modification":"created"})"},
      {"resource without id", R"({"modification":"created","resource":{}})"},
      {"delta without modification", R"({"resource":{"id":"c"}})"},
  };
  for (const auto& c : cases) {
    QOVAFileObjList records;
    std::string next;
    const std::string good = R"({"modification":"deleted","resource":{"id":"ok"}},)";
    // Any one unreadable entry makes the whole read report QOVA_ERR_PARSE, even after a good
    // entry.
    EXPECT_EQ(ReadCached(Page(good + c.second), records, next).GetQOVAError(),
              TavroQOVA::QOVA_ERR_PARSE)
        << c.first;
    EXPECT_EQ(records.size(), 1u) << c.first;  // records before the failure stay
  }
}

TEST_F(JournalTest, PageValuesQuotaAndOrigin) {
  QOVAFileObjList records;
  std::string next = "unchanged";
  // Quota is counted in units of 2^30 bytes: total 2 gives 2147483648, and available is total
  // minus used, (2 - 0.5) * 2^30 = 1610612736. "userJournal":false sets NotUserJournal.
  ASSERT_EQ(ReadCached(R"({"userJournal":false,"quota":{"total":2,"used":0.5},"_links":{}})",
                       records, next)
                .GetQOVAError(),
            TavroQOVA::QOVA_OK);
  EXPECT_EQ(records.QuotaTotal, 2147483648);
  EXPECT_EQ(records.QuotaAvailable, 1610612736);
  EXPECT_TRUE(records.NotUserJournal);
  EXPECT_EQ(next, "unchanged");  // no "next" and no "nextJournal"

  QOVAFileObjList over;
  // Used 3 with no total would give a negative figure; both values come out 0 instead.
  ASSERT_EQ(ReadCached(R"({"quota":{"used":3},"_links":{}})", over, next).GetQOVAError(),
            TavroQOVA::QOVA_OK);
  EXPECT_EQ(over.QuotaTotal, 0);
  EXPECT_EQ(over.QuotaAvailable, 0);
  EXPECT_TRUE(over.NotUserJournal);  // "userJournal" absent

  // Figures beyond 64 bits saturate instead of overflowing.
  QOVAFileObjList huge;
  ASSERT_EQ(ReadCached(R"({"quota":{"total":1e300,"used":-1e300},"_links":{}})", huge, next)
                .GetQOVAError(),
            TavroQOVA::QOVA_OK);
  EXPECT_EQ(huge.QuotaTotal, INT64_MAX);
  EXPECT_EQ(huge.QuotaAvailable, INT64_MAX);
  QOVAFileObjList spent;
  // With total far below zero and used far above, available is clamped to 0 rather than wrapping.
  ASSERT_EQ(ReadCached(R"({"quota":{"total":-1e300,"used":1e300},"_links":{}})", spent, next)
                .GetQOVAError(),
            TavroQOVA::QOVA_OK);
  EXPECT_EQ(spent.QuotaAvailable, 0);

  {
    QOVAPropStoreAccess access(QOVAPropStore::Instance());
    // The debug cap is in units of 2^20 bytes: 100 gives 104857600, which replaces the larger 2 *
    // 2^30 total. The access object is held only around the write.
    QOVAPropStore::Instance().Put("QOVA.System.Debug.QuotaMax", std::int64_t(100));
  }
  QOVAFileObjList capped;
  ASSERT_EQ(ReadCached(R"({"quota":{"total":2},"_links":{}})", capped, next).GetQOVAError(),
            TavroQOVA::QOVA_OK);
  EXPECT_EQ(capped.QuotaTotal, 104857600);
  {
    QOVAPropStoreAccess access(QOVAPropStore::Instance());
    // Removing the cap keeps it from reaching later tests, which share the singleton store.
    QOVAPropStore::Instance().Remove("QOVA.System.Debug.QuotaMax");
  }

  QOVAFileObjList invalid;
  std::string position = kPosition;
  next.clear();
  // Bad JSON fails the read, and next comes back as the position that was asked for.
  ASSERT_TRUE(TavroQOVA::SetCallData("cachedJournalPage", JsonValue("{not json")));
  EXPECT_EQ(client.GetJournal(handle, position, "", invalid, next).GetQOVAError(),
            TavroQOVA::QOVA_ERR_PARSE);
  EXPECT_EQ(next, kPosition);
  QOVAFileObjList noLinks;
  // A page without "_links" is unreadable even when it has no entries.
  EXPECT_EQ(ReadCached(R"({"entries":[]})", noLinks, next).GetQOVAError(),
            TavroQOVA::QOVA_ERR_PARSE);
}

TEST_F(JournalTest, PagesAreFollowedUntilTheNextJournalLink) {
  // The first page links onward with "next"; the second, built with Page's default links, carries
  // only nextJournal.
  peer.OnRequest([](const SentRequest& r) {
    if (r.Url == "https://svc.example/api/v1/journal?since=5")
      return Answer(200, Page(R"({"modification":"deleted","resource":{"id":"1"}})", "",
                              R"("next":{"href":"https://svc.example/api/v1/journal?since=6"})"));
    return Answer(200, Page(R"({"modification":"deleted","resource":{"id":"2"}})"));
  });
  std::string position = kPosition, next;
  QOVAFileObjList records;
  ASSERT_EQ(client.GetJournal(handle, position, "", records, next).GetQOVAError(),
            TavroQOVA::QOVA_OK);
  ASSERT_EQ(records.size(), 2u);
  // next takes the nextJournal link, while position moves to the last page actually fetched.
  EXPECT_EQ(next, "https://svc.example/api/v1/journal?since=9");
  EXPECT_EQ(position, "https://svc.example/api/v1/journal?since=6");
  const auto calls = peer.Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const SentRequest& call : calls) {
    // Each journal request asks for HAL JSON, with settings of timeout 60 and no network-level
    // retries. The client does the retries itself, as later tests show.
    EXPECT_EQ(call.Headers.get("Accept", "", false), "application/hal+json");
    EXPECT_EQ(call.RetryCnt, 0u);
    EXPECT_EQ(call.Timeout, 60u);
  }
  EXPECT_NE(calls[0].Headers.get("X-Request-Id", "", false), "");
}

// A listing's next page is asked for while the current one is read: each
// page still goes out once, in order, with the settings and retries of a
// read that asks page by page.
TEST_F(JournalTest, ListingPagesAreEachAskedForOnceInOrder) {
  // Counts the answers for page 2, so the first is a 503 and the retry succeeds.
  int secondPageAnswers = 0;
  peer.OnRequest([&secondPageAnswers](const SentRequest& r) {
    const std::string listing = R"("fullListing":true)";
    if (r.Url.find("forcelisting") != std::string::npos)
      return Answer(200, Page(R"({"resource":{"id":"1"}})", listing,
                              R"("next":{"href":"https://svc.example/api/v1/journal?page=2"})"));
    if (r.Url.find("page=2") != std::string::npos)
      return ++secondPageAnswers == 1
                 ? Answer(503, "")
                 : Answer(200,
                          Page(R"({"resource":{"id":"2"}})", listing,
                               R"("next":{"href":"https://svc.example/api/v1/journal?page=3"})"));
    return Answer(200, Page(R"({"resource":{"id":"3"}})", listing));
  });
  // A zero retry interval keeps the 503 retry from waiting.
  ASSERT_TRUE(TavroQOVA::SetCallData("netRetryIntervalOverride", JsonValue(0.0)));
  // An empty position starts a full listing, which is requested with forcelisting=1.
  std::string position, next;
  QOVAFileObjList records;
  ASSERT_EQ(client.GetJournal(handle, position, "", records, next).GetQOVAError(),
            TavroQOVA::QOVA_OK);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].Id + records[1].Id + records[2].Id, "123");
  EXPECT_EQ(next, "https://svc.example/api/v1/journal?since=9");
  const auto calls = peer.Calls();
  ASSERT_EQ(calls.size(), 4u);
  const std::string pages[] = {"forcelisting=1", "page=2", "page=2", "page=3"};
  const unsigned timeouts[] = {60, 60, 120, 120};  // doubled by the retry, as before
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_NE(calls[i].Url.find(pages[i]), std::string::npos) << i << " " << calls[i].Url;
    EXPECT_EQ(calls[i].Timeout, timeouts[i]) << i;
    EXPECT_EQ(calls[i].RetryCnt, 0u) << i;
  }
  // The retried page 2 carries a new request id, not the failed attempt's id.
  EXPECT_NE(calls[1].Headers.get("X-Request-Id", "", false),
            calls[2].Headers.get("X-Request-Id", "", false));
}

// Past an unreadable page, or past a full batch, the read asks for nothing
// more; a delta's next page is never asked for before the current one is
// read (reading it moves the service's record of what was read).
TEST_F(JournalTest, NoPageIsAskedForPastWhereTheReadStops) {
  std::string full;
  // 100001 bare "0" entries: each becomes an empty record, and a page this long fills a batch.
  for (int i = 0; i < 100001; ++i) full += i ? ",0" : "0";
  const std::string more = R"("next":{"href":"https://svc.example/api/v1/journal?since=7"})";
  const std::string bad = R"({"modification":"created","resource":{}})";
  const struct {
    const char* name;
    std::string page;
    TavroQOVA::QOVAErrorType result;
  } cases[] = {
      {"unreadable delta", Page(bad, "", more), TavroQOVA::QOVA_ERR_PARSE},
      {"full listing batch", Page(full, R"("fullListing":true)", more), TavroQOVA::QOVA_MORE_DATA},
  };
  // Any request would get an empty page; the test checks that none is made.
  peer.OnRequest([](const SentRequest&) { return Answer(200, Page("")); });
  for (const auto& c : cases) {
    // Clear lets each case start from an empty record.
    peer.Clear();
    QOVAFileObjList records;
    std::string next;
    EXPECT_EQ(ReadCached(c.page, records, next).GetQOVAError(), c.result) << c.name;
    EXPECT_TRUE(peer.Calls().empty()) << c.name;
  }
}

TEST_F(JournalTest, ChangeOfKindEndsTheReadAndHandsThePageToTheNextRead) {
  // The listing's first page points at page 2, which the handler answers with a delta page.
  peer.OnRequest([](const SentRequest& r) {
    if (r.Url.find("forcelisting") != std::string::npos)
      return Answer(200, Page(R"({"resource":{"id":"full"}})", R"("fullListing":true)",
                              R"("next":{"href":"https://svc.example/api/v1/journal?page=2"})"));
    return Answer(200, Page(R"({"modification":"deleted","resource":{"id":"delta"}})"));
  });
  std::string position, next;
  QOVAFileObjList first;
  // Meeting a delta page inside a listing ends the read with QOVA_MORE_DATA and keeps only the
  // listing's records. next points at the page that was fetched but not used.
  ASSERT_EQ(client.GetJournal(handle, position, "", first, next).GetQOVAError(),
            TavroQOVA::QOVA_MORE_DATA);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Id, "full");
  EXPECT_TRUE(first.FullListing);
  EXPECT_EQ(next, "https://svc.example/api/v1/journal?page=2");
  EXPECT_EQ(peer.Calls().size(), 2u);

  QOVAFileObjList second;
  // Resuming at next is served from the page already fetched, so no request is made for it.
  position = next;
  ASSERT_EQ(client.GetJournal(handle, position, "", second, next).GetQOVAError(),
            TavroQOVA::QOVA_OK);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].Id, "delta");
  EXPECT_FALSE(second.FullListing);
  EXPECT_EQ(peer.Calls().size(), 2u);  // the second page was not requested again
}

TEST_F(JournalTest, RequestUrlsForListingsAndFilters) {
  peer.OnRequest([](const SentRequest&) { return Answer(200, Page("")); });
  const struct {
    const char* position;
    const char* filter;
    const char* context;
    const char* url;
  } cases[] = {
      {"", "/Root/Sub", "a/b c",
       "https://svc.example/api/v1/journal?forcelisting=1&clientcontext=a/b%20c"},
      {"", "", nullptr, "https://svc.example/api/v1/journal?forcelisting=1"},
      {kPosition, "/Root/", nullptr, kPosition},
      {kPosition, "Root/Sub/", nullptr,
       "https://svc.example/api/v1/journal?since=5&pathFilter=Root/Sub/"},
      {kPosition, "/Root/a b", nullptr,
       "https://svc.example/api/v1/journal?since=5&pathFilter=Root/a%20b/"},
      {"https://svc.example/j?pathFilter=X/", "/Root/Sub", nullptr,
       "https://svc.example/j?pathFilter=X/"},
  };
  // An empty position builds a forcelisting URL, ignoring the filter and appending clientcontext
  // with the space encoded and '/' kept. With a position, the filter is appended as pathFilter
  // with a leading '/' dropped, a trailing '/' added and spaces encoded. "/Root/" adds nothing,
  // and a position already holding pathFilter is used as is.
  for (const auto& c : cases) {
    peer.Clear();
    // journalContext is set only for the first case. The second case's URL, which has no
    // clientcontext, shows that it does not carry over.
    if (c.context) ASSERT_TRUE(TavroQOVA::SetCallData("journalContext", JsonValue(c.context)));
    std::string position = c.position, next;
    QOVAFileObjList records;
    ASSERT_EQ(client.GetJournal(handle, position, c.filter, records, next).GetQOVAError(),
              TavroQOVA::QOVA_OK);
    ASSERT_EQ(peer.Calls().size(), 1u);
    EXPECT_EQ(peer.Calls()[0].Url, c.url) << c.position << " " << c.filter;
  }
}

TEST_F(JournalTest, UnavailableServiceIsRetriedWithLongerTimeoutAndNewRequestId) {
  int answered = 0;
  peer.OnRequest([&answered](const SentRequest&) {
    // Only the first answer is a 503; the retry succeeds.
    return ++answered == 1 ? Answer(503, "") : Answer(200, Page(""));
  });
  ASSERT_TRUE(TavroQOVA::SetCallData("netRetryIntervalOverride", JsonValue(0.0)));
  std::string position = kPosition, next;
  QOVAFileObjList records;
  ASSERT_EQ(client.GetJournal(handle, position, "", records, next).GetQOVAError(),
            TavroQOVA::QOVA_OK);
  auto calls = peer.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Timeout, 60u);
  // The retry doubles the timeout from 60 to 120.
  EXPECT_EQ(calls[1].Timeout, 120u);
  EXPECT_NE(calls[0].Headers.get("X-Request-Id", "", false),
            calls[1].Headers.get("X-Request-Id", "", false));

  // Without retries left the answer's error is the result.
  peer.Clear();
  answered = 0;
  // Zero retries and a timeout of 7 apply to this read only, so the single 503 becomes
  // QOVA_ERR_UNAVAILABLE.
  ASSERT_TRUE(TavroQOVA::SetCallData("netErrorRetryCnt", JsonValue(0.0)));
  ASSERT_TRUE(TavroQOVA::SetCallData("nettimeout", JsonValue(7.0)));
  EXPECT_EQ(client.GetJournal(handle, position, "", records, next).GetQOVAError(),
            TavroQOVA::QOVA_ERR_UNAVAILABLE);
  calls = peer.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Timeout, 7u);
}

TEST_F(JournalTest, ExcludedPathsLeaveTheList) {
  // The filter "R/skip" also removes the entry whose href is "/R/skip", so a leading '/' makes no
  // difference.
  ASSERT_TRUE(client.SetExclusionFilter("R/skip"));
  QOVAFileObjList records;
  std::string next;
  const std::string entries =
      R"({"modification":"deleted","resource":{"id":"1","collection":{"links":{"source":{"href":"/R/skip"}}}}},)"
      R"({"modification":"deleted","resource":{"id":"2","collection":{"links":{"source":{"href":"R/keep/"}}}}})";
  // A quota total of 1 gives 2^30 = 1073741824 bytes.
  ASSERT_EQ(ReadCached(Page(entries, R"("quota":{"total":1})"), records, next).GetQOVAError(),
            TavroQOVA::QOVA_OK);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Id, "2");
  EXPECT_EQ(records.QuotaTotal, 1073741824);  // page values survive the filtering
}

TEST_F(JournalTest, LargeReadsAreHandedOverInBatches) {
  std::string entries;
  // 100001 entries on one page are all returned together. The read stops with QOVA_MORE_DATA, and
  // next is the page's "next" link, which is not requested.
  for (int i = 0; i < 100001; ++i) entries += i ? ",0" : "0";
  peer.OnRequest([](const SentRequest&) { return Answer(200, Page("")); });
  QOVAFileObjList records;
  std::string next;
  const std::string page =
      Page(entries, "", R"("next":{"href":"https://svc.example/api/v1/journal?since=7"})");
  ASSERT_EQ(ReadCached(page, records, next).GetQOVAError(), TavroQOVA::QOVA_MORE_DATA);
  EXPECT_EQ(records.size(), 100001u);
  EXPECT_EQ(next, "https://svc.example/api/v1/journal?since=7");
  EXPECT_TRUE(peer.Calls().empty());
}

TEST_F(JournalTest, RawDumpIsAPrivateNewFile) {
  // ScopedEnv restores TMPDIR afterwards. Pointing TMPDIR at an empty folder lets the test count
  // exactly the dump files one read writes.
  qova_test::ScopedEnv tmp("TMPDIR");
  qova_test::TempFolder dumps("qova_dumps");
  setenv("TMPDIR", dumps.Path().c_str(), 1);
  {
    QOVAPropStoreAccess access(QOVAPropStore::Instance());
    // Both dump kinds are switched on around a single read and removed right after, so no other
    // test writes dumps.
    QOVAPropStore::Instance().Put("QOVA.System.Debug.JournalDumpRaw", true);
    QOVAPropStore::Instance().Put("QOVA.System.Debug.JournalDumpPretty", true);
  }
  QOVAFileObjList records;
  std::string next;
  const std::string page = Page("");
  ASSERT_EQ(ReadCached(page, records, next).GetQOVAError(), TavroQOVA::QOVA_OK);
  {
    QOVAPropStoreAccess access(QOVAPropStore::Instance());
    QOVAPropStore::Instance().Remove("QOVA.System.Debug.JournalDumpRaw");
    QOVAPropStore::Instance().Remove("QOVA.System.Debug.JournalDumpPretty");
  }
  int raw = 0, pretty = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dumps.Path())) {
    const std::string name = entry.path().filename().string();
    // Every file in the folder must be a dump named with the journalJson prefix, readable and
    // writable only by its owner (mode 0600).
    ASSERT_EQ(name.rfind("journalJson", 0), 0u) << name;
    struct stat info;
    ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    std::stringstream content;
    content << std::ifstream(entry.path()).rdbuf();
    // The .json file holds the page exactly as received; the other file holds it re-indented, with
    // "_links" at four spaces.
    if (entry.path().extension() == ".json") {
      ++raw;
      EXPECT_EQ(content.str(), page);
    } else {
      ++pretty;
      EXPECT_NE(content.str().find("\n    \"_links\""), std::string::npos);
    }
  }
  EXPECT_EQ(raw, 1);
  EXPECT_EQ(pretty, 1);
}

}  // namespace
