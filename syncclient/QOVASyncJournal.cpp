// Journal reading: paging, full listings, the kind-change hand-over through
// the thread's call data, quota, retries, debug dumps, mount-table upkeep
// and exclusions.

#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>

#include <sys/mman.h>

#include <cstdint>
#include <exception>
#include <mutex>

#include "engine/QOVACallData.h"
#include "engine/QOVAMountTable.h"
#include "engine/QOVAServerPath.h"
#include "mondrix/Dir.h"
#include "mondrix/FileUtils.h"
#include "mondrix/Unicode.h"
#include "qova/JsonValue.h"
#include "qova/Properties.h"
#include "qova/QOVAAuthAdapter.h"
#include "qova/QOVALogger.h"
#include "qova/QOVANetwork.h"
#include "qova/QOVANetworkSettings.h"
#include "qova/QOVASyncServerInf.h"
#include "support/QOVAPropStore.h"
#include "support/QOVASharedUtils.h"
#include "syncclient/QOVAJournalPageReader.h"
#include "syncclient/QOVAPageFetcher.h"
#include "syncclient/QOVASyncSupport.h"
#include "transfer/TransferRetryPolicy.h"

namespace TavroQOVA {
namespace {

using mondrix::utility::AsciiToUTF16;
using mondrix::utility::UTF16toUTF8String;
using namespace syncclient;

// A read hands its records over once the list passes this size, so a large
// full listing is delivered, and its position stored, in batches.
const std::size_t kMaxRecordsPerRead = 100000;

// Room for a full listing of many pages at once: the whole batch, with a
// page to spare for the one that passes the limit, so the records are not
// moved again each time the list would have doubled. Untouched room costs
// address space only. A fresh batch is tens of MiB written once; huge pages
// spare most of its page faults, which otherwise cost more than building
// the records.
void ReserveBatch(QOVAFileObjList& changes, std::size_t pageRecords) {
  const std::size_t batch = kMaxRecordsPerRead + 2 * pageRecords;
  if (changes.capacity() >= batch) return;
  changes.reserve(batch);
#ifdef MADV_HUGEPAGE
  const std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(changes.data() + changes.size());
  const auto end = reinterpret_cast<std::uintptr_t>(changes.data() + changes.capacity());
  const std::uintptr_t from = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t to = end & ~(kHugePage - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool RetriedStatus(unsigned status) { return status == 29 || status == 409 || status == 503; }

// A new file in the temporary folder, created exclusively and private to the
// user, holding `data`.
void DumpToNewFile(const char* extension, const std::string& data) {
  const auto path = mondrix::utility::FileUtils::UniqueFileName(
      mondrix::filesupport::Dir::TempDir().FullPath(), AsciiToUTF16("journalJson"),
      AsciiToUTF16(extension));
  if (path.empty() || !WriteWholeFile(UTF16toUTF8String(path), data))
    QOVALogger::LogAlways("QOVAEng", QOVA_LOG_ERROR, std::string("Could not write journal dump"));
}

// Which dumps a read writes of its pages; read once per read, since each
// look at the settings file costs a file system call or two per page.
struct DumpSettings {
  bool pretty = false, raw = false;

  DumpSettings() {
    QOVAPropStoreAccess access(QOVAPropStore::Instance());
    QOVAPropStore::Instance().Get("QOVA.System.Debug.JournalDumpPretty", pretty);
    QOVAPropStore::Instance().Get("QOVA.System.Debug.JournalDumpRaw", raw);
  }
};

void DumpPage(const DumpSettings& dumps, const std::string& body) {
  if (body.empty()) return;
  if (dumps.pretty) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    rapidjson::StringStream input(body.c_str());
    rapidjson::Reader reader;
    if (reader.Parse(input, writer)) DumpToNewFile(".txt", buffer.GetString());
  }
  if (dumps.raw) DumpToNewFile(".json", body);
}

}  // namespace

QOVAError QOVASyncServerInf::GetJournal(QOVAAuthHandle auth, std::string& position,
                                        const std::string& filterPath, QOVAFileObjList& changes,
                                        std::string& nextPosition) {
  try {
    std::string token, unused;
    if (!ValidateAndAuthenticate(auth, token, unused)) return QOVAError(QOVA_ERR_UNAUTHORIZED);

    // One read at a time per user, and never during a discovery refresh.
    boost::shared_ptr<boost::recursive_mutex> userLock = PrivAuthAdapter()->GetSessionLock(auth);
    std::unique_lock<boost::recursive_mutex> held;
    if (userLock) held = std::unique_lock<boost::recursive_mutex>(*userLock);

    std::string journalURL;
    GetSyncResourceURL(auth, "journal", journalURL);
    if (position.empty() && !journalURL.empty()) {
      journalURL += "?forcelisting=1";
      std::string context;
      if (TakeCallDataString("journalContext", context) && !context.empty())
        journalURL += "&clientcontext=" + Encoded(context, true);
    }

    std::string filter = filterPath;
    if (!filter.empty() && IsSeparator(filter.back())) filter.pop_back();
    if (!filter.empty() && IsSeparator(filter.front())) filter.erase(0, 1);
    const bool filtered = filter.find('/') != std::string::npos;

    std::string url = position.empty() ? journalURL : position;
    if (url.empty()) return QOVAError(QOVA_ERR_NOT_SUPPORTED);
    if (!position.empty() && filtered && url.find("pathFilter=") == std::string::npos) {
      url += "&pathFilter=" + Encoded(filter, true);
      if (!IsSeparator(url.back())) url += "/";
    }

    long long number = 0;
    unsigned timeout =
        TakeCallDataNumber("nettimeout", number) ? static_cast<unsigned>(number) : 60;
    long long retries = TakeCallDataNumber("netErrorRetryCnt", number) ? number : 1;
    const long long retryPause =
        TakeCallDataNumber("netRetryIntervalOverride", number) ? number : 30;

    Properties headers;
    headers.set("Accept", "application/hal+json");
    QOVAError result(QOVA_OK);
    QOVAJournalRead read(position, nextPosition);
    // One reader for every page, so its buffers are reused rather than
    // allocated and faulted in afresh for each page.
    QOVAJournalPageReader reader;
    const DumpSettings dumps;
    // A full listing's next page is asked for on a helper thread while the
    // current page is applied, so the service prepares it meanwhile. It is
    // the request the read would send next anyway (a listing page changes
    // nothing on the service); only an unreadable entry in the current page
    // leaves it unused. Its first attempt stands in for the loop's own.
    QOVAPageFetcher ahead;
    bool headersSet = false;  // for the request asked for ahead
    auto pageSettings = [this] {
      QOVANetworkSettings settings = NetworkSettings();
      settings.DefaultRetryCnt(0);
      settings.TryToCompressResponse(true);
      return settings;
    };
    auto askAhead = [&](const std::string& next) {
      QOVANetworkSettings settings = pageSettings();
      settings.Timeout(timeout);
      std::shared_ptr<QOVANetwork> network = GetNetwork(&settings);
      if (!network) return;  // the loop's own attempt reports it
      // Without a thread to spare the page is fetched in turn.
      ahead.Ask(next,
                [network, next, headers] { return network->Get(next, Properties(), headers); });
    };
    for (;;) {
      if (!headersSet) SetCommonHeaders(std::string(), token, headers, UserString());
      headersSet = false;
      std::string body;
      // The page as received: in `result` itself, not copied out of it.
      const std::string* page = &body;
      if (TakeCallDataString("cachedJournalPage", body)) {
        result = QOVAError(QOVA_OK);
      } else {
        QOVANetworkSettings settings = pageSettings();
        for (;;) {
          settings.Timeout(timeout);
          QOVANetworkResponse response;
          if (ahead.Holds(url)) {
            response = ahead.Take();
          } else {
            ahead.Drop();  // not this page
            std::shared_ptr<QOVANetwork> network = GetNetwork(&settings);
            if (!network) return QOVAError(QOVA_ERR_EXCEPTION);
            response = network->Get(url, Properties(), headers);
          }
          result = response;
          if (!RetriedStatus(response.StatusCode())) break;
          QOVALogger::LogAlways("QOVAEng", QOVA_LOG_ERROR, std::string("Error reading journal"));
          if (retries <= 0) break;
          QOVALogger::LogAlways(
              "QOVAEng", QOVA_LOG_ERROR,
              std::string("Error reading journal ... attempting retry after sleep"));
          // Interruptible, so a worker being stopped leaves at once; tests
          // shorten the pause through the kit's retry-delay scale.
          boost::this_thread::sleep(boost::posix_time::milliseconds(
              static_cast<long>(retryPause) *
              static_cast<long>(movra::RetryDelayMillisPerSecond())));
          timeout *= 2;
          headers.set("X-Request-Id", GetRequestID(headers.get("X-Request-Id", "", false)));
          --retries;
        }
        if (result.IsError()) {
          QOVALogger::LogAlways("QOVAEng", QOVA_LOG_CRITICAL,
                                std::string("Request to fetch journal failed"));
          break;
        }
        page = &result.Response();
      }

      if (!reader.Parse(*page)) {
        nextPosition = position;
        if (!page->empty()) {
          QOVALogger::LogAlways("QOVAEng", QOVA_LOG_CRITICAL,
                                std::string("Error sync journal json is invalid"));
          result = QOVA_ERR_PARSE;
        }
        break;
      }
      std::size_t pageRecords = 0;
      std::string next;
      if (reader.ListingContinues(read, next, pageRecords) &&
          changes.size() + pageRecords <= kMaxRecordsPerRead) {
        SetCommonHeaders(std::string(), token, headers, UserString());
        headersSet = true;
        askAhead(next);
        ReserveBatch(changes, pageRecords);  // before the first page's records are built
      }
      DumpPage(dumps, *page);

      const QOVAJournalPageOutcome outcome = reader.Apply(read, changes);
      if (outcome == QOVAJournalPageOutcome::OtherKind) {
        // The caller must see pages of one kind per read: this page opens
        // the next read of this thread.
        result = SetCallData("cachedJournalPage", JsonValue(*page)) ? QOVA_MORE_DATA
                                                                    : QOVA_ERR_EXCEPTION;
        break;
      }
      if (outcome == QOVAJournalPageOutcome::Unreadable) {
        QOVALogger::LogAlways("QOVAEng", QOVA_LOG_CRITICAL,
                              std::string("Error parsing sync journal response"));
        result = QOVA_ERR_PARSE;
        break;
      }
      result = QOVA_OK;
      if (outcome == QOVAJournalPageOutcome::Last) break;
      url = read.Url;
      if (changes.size() > kMaxRecordsPerRead) {
        result = QOVA_MORE_DATA;
        break;
      }
    }

    const QOVAErrorType type = result.GetQOVAError();
    if (type == QOVA_OK || type == QOVA_MORE_DATA) {
      if (!UpdateMountTable(auth, GetSyncBase(), changes)) {
        QOVALogger::LogAlways("QOVAEng", QOVA_LOG_CRITICAL,
                              std::string("Error processing mount points"));
        result = QOVA_ERR_PROCESSING;
      }
      // Kept records close up in place: a second list of the whole batch
      // would double the memory and move every record once more. Without a
      // filter no path is built (a filter set meanwhile applies from the
      // next read, as one set just after this one would).
      if (HasExclusionFilter()) {
        auto kept = changes.begin();
        for (auto it = changes.begin(); it != changes.end(); ++it) {
          std::string path =
              MakeServerPath(UTF16toUTF8String(it->ParentPath), UTF16toUTF8String(it->Name));
          NormalizeServerPath(path);
          if (AssetExcluded(path)) continue;
          if (kept != it) *kept = std::move(*it);
          ++kept;
        }
        changes.erase(kept, changes.end());
      }
    }
    return result;
  } catch (...) {
    return QOVAError(QOVA_ERR_EXCEPTION);
  }
}

void QOVASyncServerInf::ResetJournal(QOVAAuthHandle auth) {
  SendTestHook(auth, "journal",
               [](QOVANetwork& network, const std::string& url, const Properties& headers) {
                 network.Delete(url, Properties(), headers);
               });
}

}  // namespace TavroQOVA
