// Large accounts against the development server, each next to a peer in the
// same run:
//
// - FullListing (populate_100k): a full listing of 100,000 items through
//   QOVAEng::PopulateAccount, next to the same journal pages fetched with
//   libcurl over one reused connection and parsed into RapidJSON's DOM.
// - Listing1M (populate_1m): 1,000,000 items through repeated PopulateAccount
//   calls (batches of just over 100,000), each batch dropped before the next
//   is fetched, as an application does after handing it over; the peer reads
//   the same pages one DOM at a time. populate_1m_peak_ratio is the resident
//   peak of the whole run over the peak of its first batch.
// - Catchup1M (longpoll_catchup_1m): a connection's stored journal position,
//   then 1,000,000 items created on the server, then the long-poll worker
//   catching up through the change callback. The callback checks that items
//   come in order, that the stored position moved exactly past the previous
//   batch and no further, and (refusing one batch once) that a refused batch
//   comes again from the same position.
//
// Figures also include the development server's seeding time for 1,000,000
// items (devserver_seed_1m) and its CPU time per page of a full listing
// (devserver_cpu_per_page, from /proc/<pid>/stat around the peer's listing).
// The counters ours_cpu_s and peer_cpu_s are this process's CPU time during
// each side's listing, ours_server_cpu_s and peer_server_cpu_s the server's.
//
// Peaks are the rise of this process's resident peak (VmHWM, reset before
// each side) while that side ran. QOVA_POPULATE_ITEMS and
// QOVA_POPULATE_1M_ITEMS set other item counts; QOVA_POPULATE_DATA names a
// data folder for the 100,000-item server that stays afterwards.

#include <curl/curl.h>
#include <rapidjson/document.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "BenchResult.h"
#include "DevServer.h"
#include "PeakMemory.h"
#include "engine/QOVAServerPath.h"
#include "mondrix/Unicode.h"
#include "qova/QOVAAuthentication.h"
#include "qova/QOVAEng.h"
#include "qova/QOVAEngOverrides.h"
#include "qova/QOVANetworkSettings.h"
#include "support/QOVAPropStore.h"

namespace fs = std::filesystem;
using TavroQOVA::QOVAAuthentication;
using TavroQOVA::QOVAEng;
using TavroQOVA::QOVAError;

namespace {

using qova_bench::PeakKiB;
using qova_bench::ResetPeak;
using Clock = std::chrono::steady_clock;

constexpr int kSeedRequest = 100000;  // items per seed request, well inside a call's time-out

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// User plus system CPU seconds of another process, from /proc/<pid>/stat.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// User plus system CPU seconds of this process, every thread.
double OwnCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string gConfigDir;  // made by the first setup, removed by main

// The library's configuration folder, one per process: set before the first
// QOVAInitialize and before any library thread starts.
void MakeConfigDir() {
  if (!gConfigDir.empty()) return;
  std::string pattern = (fs::temp_directory_path() / "qova_populate_bench_XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  ::setenv("XDG_CONFIG_HOME", pattern.c_str(), 1);
  QOVAEng::QOVAInitialize();
  gConfigDir = pattern;
}

// A server with `items` assets in alice's Root/Bulk (none when 0) and a
// signed-in connection at Root. Started on the main thread, which outlives it.
struct Setup {
  int items = 0;
  double seedSeconds = 0;
  std::unique_ptr<qova_test::DevServer> server;
  std::string token;
  TavroQOVA::QOVAAuthHandle auth;
  TavroQOVA::QOVAHandle handle;
  std::string error;

  Setup(int count, const char* dataEnv) : items(count) {
    try {
      Start(dataEnv);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }

  void Start(const char* dataEnv) {
    MakeConfigDir();
    qova_test::DevServerOptions options;
    if (const char* data = dataEnv ? std::getenv(dataEnv) : nullptr)
      options.dataDir = data;  // kept afterwards
    server = std::make_unique<qova_test::DevServer>(options);
    ::setenv("QOVA_CA_FILE", server->CaFile().c_str(), 1);
    seedSeconds = Seed(items, "b");
    token = server->SignIn("alice", "alice-pw");
    if (QOVAAuthentication::CreateNewSession(server->BaseUrl(), TavroQOVA::QOVANetworkSettings(),
                                             nullptr, auth)
            .GetQOVAError() != TavroQOVA::QOVA_OK) {
      error = "no session";
      return;
    }
    std::string unused;
    if (QOVAAuthentication::SetUserCredentials(auth, "alice", "alice-pw", unused).GetQOVAError() !=
        TavroQOVA::QOVA_OK) {
      error = "sign-in failed";
      return;
    }
    TavroQOVA::QOVAEngOverrides overrides;
    overrides.SyncBase(server->BaseUrl());
    if (QOVAEng::CreateQOVAConnection(auth, mondrix::utility::UTF8to16("Root"), "device-bench",
                                      handle, &overrides)
            .GetQOVAError() != TavroQOVA::QOVA_OK)
      error = "no connection";
  }

  // Adds `count` assets named <prefix><request>-<n> to Root/Bulk; returns the
  // seconds it took.
  double Seed(int count, const std::string& prefix) {
    const auto start = Clock::now();
    for (int done = 0, request = 0; done < count; ++request) {
      const int n = std::min(kSeedRequest, count - done);
      server->Control("POST", "/_dev/seed",
                      "{\"user\":\"alice\",\"path\":\"Root/Bulk\",\"prefix\":\"" + prefix +
                          std::to_string(request) + "-\",\"count\":" + std::to_string(n) + "}");
      done += n;
    }
    return Since(start);
  }

  ~Setup() {
    if (!handle.Id().empty()) QOVAEng::RemoveQOVAConnection(handle);
    if (!auth.AuthKey().empty()) QOVAAuthentication::TerminateSession(auth);
  }
};

std::map<std::string, Setup*> gSetups;  // made by the first run of each benchmark, ended by main

Setup& Shared(const std::string& name, int items, const char* dataEnv = nullptr) {
  Setup*& setup = gSetups[name];
  if (!setup) setup = new Setup(items, dataEnv);
  return *setup;
}

struct PeerResult {
  long entries = -1;  // -1 on a failure
  long pages = 0;
};

// The peer: every page of a new full listing, following "next" links, each
// parsed into a DOM that goes before the next page comes.
PeerResult PeerListing(const Setup& setup) {
  PeerResult result;
  CURL* curl = curl_easy_init();
  if (!curl) return result;
  const std::string auth = "X-User-Token: Bearer " + setup.token;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  headers = curl_slist_append(headers, "Accept: application/hal+json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CAINFO, setup.server->CaFile().c_str());
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 300L);
  std::string url = setup.server->BaseUrl() + "/api/v1/journal?forcelisting=1";
  long entries = 0;
  for (int page = 0; page < 100000; ++page) {
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    long status = 0;
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK ||
        (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
      qova_bench::Fail("GET " + url + ": " + std::to_string(status) + " " +
                       curl_easy_strerror(code) + " " + body.substr(0, 200));
      entries = -1;
      break;
    }
    ++result.pages;
    rapidjson::Document doc;
    doc.Parse(body.c_str(), body.size());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("entries") ||
        !doc["entries"].IsArray()) {
      qova_bench::Fail("unreadable page from " + url + ": " + body.substr(0, 200));
      entries = -1;
      break;
    }
    entries += static_cast<long>(doc["entries"].Size());
    const auto links = doc.FindMember("_links");
    if (links == doc.MemberEnd() || !links->value.HasMember("next")) break;
    url = links->value["next"]["href"].GetString();
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  result.entries = entries;
  return result;
}

// Ours: PopulateAccount until the listing is complete, each batch dropped
// before the next read; `afterBatch` sees each batch's size. Returns the
// number of items, -1 on a failure.
long OurListing(Setup& setup, const std::function<void(long)>& afterBatch = {}) {
  bool fromStart = true;
  long total = 0;
  for (int round = 0; round < 1000; ++round) {
    TavroQOVA::QOVAErrorType type;
    long batch = 0;
    {
      TavroQOVA::QOVAFileObjList items;
      type = QOVAEng::PopulateAccount(setup.handle, items, fromStart).GetQOVAError();
      batch = static_cast<long>(items.size());
    }
    fromStart = false;
    total += batch;
    if (afterBatch) afterBatch(batch);
    if (type == TavroQOVA::QOVA_OK) return total;
    if (type != TavroQOVA::QOVA_MORE_DATA) return -1;
  }
  return -1;
}

// Peer then ours on the same server; the counters both listings share.
// `oursBeforeKiB` is the resident peak where our side started.
bool CompareListings(benchmark::State& state, Setup& setup, long& oursBeforeKiB,
                     const std::function<void(long)>& afterBatch = {}) {
  ResetPeak();
  long before = PeakKiB();
  const double serverCpu = ProcessCpuSeconds(setup.server->Pid());
  double cpu = OwnCpuSeconds();
  auto start = Clock::now();
  const PeerResult peerResult = PeerListing(setup);
  const double peer = Since(start);
  const double peerCpu = OwnCpuSeconds() - cpu;
  const double peerPeak = (PeakKiB() - before) / 1024.0;
  if (peerResult.entries < setup.items) {
    state.SkipWithError("the peer's listing failed");
    return false;
  }
  const double peerServerCpu = ProcessCpuSeconds(setup.server->Pid()) - serverCpu;
  const double serverCpuPerPage = peerServerCpu * 1000.0 / peerResult.pages;

  ResetPeak();
  before = oursBeforeKiB = PeakKiB();
  cpu = OwnCpuSeconds();
  const double serverCpuBefore = ProcessCpuSeconds(setup.server->Pid());
  start = Clock::now();
  const long ours = OurListing(setup, afterBatch);
  const double oursSeconds = Since(start);
  const double oursCpu = OwnCpuSeconds() - cpu;
  const double oursServerCpu = ProcessCpuSeconds(setup.server->Pid()) - serverCpuBefore;
  if (ours < setup.items) {
    state.SkipWithError("PopulateAccount failed");
    return false;
  }
  state.counters["items"] = static_cast<double>(ours);
  state.counters["peer_s"] = peer;
  state.counters["ours_s"] = oursSeconds;
  state.counters["ratio"] = oursSeconds / peer;
  state.counters["peak_MiB"] = (PeakKiB() - before) / 1024.0;
  state.counters["peer_peak_MiB"] = peerPeak;
  state.counters["server_cpu_ms_per_page"] = serverCpuPerPage;
  // The client processes' own CPU (the server's is common to both sides):
  // steadier than the wall-clock ratio on a busy machine.
  state.counters["ours_cpu_s"] = oursCpu;
  state.counters["peer_cpu_s"] = peerCpu;
  state.counters["ours_server_cpu_s"] = oursServerCpu;
  state.counters["peer_server_cpu_s"] = peerServerCpu;
  return true;
}

void FullListing(benchmark::State& state) {
  Setup& setup = Shared("100k", EnvInt("QOVA_POPULATE_ITEMS", 100000), "QOVA_POPULATE_DATA");
  if (!setup.error.empty()) return state.SkipWithError(setup.error.c_str());
  for (auto _ : state) {
    long before = 0;
    if (!CompareListings(state, setup, before)) return;
  }
}

void Listing1M(benchmark::State& state) {
  Setup& setup = Shared("1m", EnvInt("QOVA_POPULATE_1M_ITEMS", 1000000));
  if (!setup.error.empty()) return state.SkipWithError(setup.error.c_str());
  state.counters["seed_s"] = setup.seedSeconds;
  for (auto _ : state) {
    long firstPeakKiB = -1, batches = 0, before = 0;
    if (!CompareListings(state, setup, before, [&](long) {
          if (++batches == 1) firstPeakKiB = PeakKiB();
        }))
      return;
    // Both peaks as rises over where our side started.
    const double whole = static_cast<double>(PeakKiB() - before);
    const double first = static_cast<double>(firstPeakKiB - before);
    state.counters["batches"] = static_cast<double>(batches);
    state.counters["first_batch_peak_MiB"] = first / 1024.0;
    state.counters["peak_ratio"] = first > 0 ? whole / first : -1;
  }
}

// The long-poll callback's side of Catchup1M. Guarded by `mutex`.
struct CatchUp {
  std::mutex mutex;
  std::condition_variable progress;
  std::string key;  // where the library stores the journal position
  long expectedItems = 0;
  long delivered = 0;       // items of accepted batches
  long nextNumber = 0;      // the number the next seeded item must carry
  long lastStoredSeq = -1;  // the stored position at the previous accepted batch
  long lastBatch = 0;       // that batch's size
  int batches = 0;
  int refuseAt = 3;  // this accepted-batch count is refused once
  std::string refusedFirst;
  long refusedStoredSeq = -1;
  long firstBatchPeakKiB = -1;
  std::string failure;

  static long StoredSeq(const std::string& key) {
    std::string position;
    {
      TavroQOVA::QOVAPropStore& store = TavroQOVA::QOVAPropStore::Instance();
      TavroQOVA::QOVAPropStoreAccess access(store);
      if (!store.Get(key, position)) return -1;
    }
    const std::size_t at = position.rfind("since=");
    return at == std::string::npos ? -1 : std::atol(position.c_str() + at + 6);
  }

  // Items are "c<request>-<n>", n counting from 1 within each seed request
  // of kSeedRequest, so request * kSeedRequest + n counts 1, 2, ... across
  // requests; the folder Bulk comes first.
  static long Number(const std::string& name) {
    const std::size_t dash = name.find('-');
    if (name.size() < 2 || name[0] != 'c' || dash == std::string::npos) return -1;
    return std::atol(name.c_str() + 1) * kSeedRequest + std::atol(name.c_str() + dash + 1);
  }

  static QOVAError Callback(TavroQOVA::QOVAFileObjList& items, void* context) {
    auto* self = static_cast<CatchUp*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    const QOVAError refused(TavroQOVA::QOVA_ERR_PROCESSING);
    if (items.empty() || !self->failure.empty()) return refused;
    const std::string first = mondrix::utility::UTF16toUTF8String(items.front().Name);
    const long stored = StoredSeq(self->key);
    if (!self->refusedFirst.empty()) {
      // The batch refused last time comes again, read from the same position.
      if (first != self->refusedFirst || stored != self->refusedStoredSeq)
        self->failure = "after a refusal the worker went on from " + first + " (stored " +
                        std::to_string(stored) + ") instead of " + self->refusedFirst +
                        " (stored " + std::to_string(self->refusedStoredSeq) + ")";
      self->refusedFirst.clear();
    } else if (stored != self->lastStoredSeq + self->lastBatch) {
      // Exactly past the previous accepted batch: not before it was accepted,
      // and not past what was delivered.
      self->failure = "stored position " + std::to_string(stored) + " at batch " +
                      std::to_string(self->batches + 1) + ", expected " +
                      std::to_string(self->lastStoredSeq + self->lastBatch);
    }
    if (!self->failure.empty()) return refused;
    if (self->batches + 1 == self->refuseAt) {
      self->refuseAt = -1;
      self->refusedFirst = first;
      self->refusedStoredSeq = stored;
      return refused;
    }
    for (const auto& item : items) {
      const std::string name = mondrix::utility::UTF16toUTF8String(item.Name);
      if (name == "Bulk" && self->nextNumber == 0) {
        self->nextNumber = 1;
        continue;
      }
      const long number = Number(name);
      if (number != self->nextNumber) {
        self->failure = "item " + name + " out of order (expected number " +
                        std::to_string(self->nextNumber) + ")";
        return refused;
      }
      ++self->nextNumber;
    }
    ++self->batches;
    if (self->batches == 1) self->firstBatchPeakKiB = PeakKiB();
    self->lastStoredSeq = stored;
    self->lastBatch = static_cast<long>(items.size());
    self->delivered += static_cast<long>(items.size());
    self->progress.notify_all();
    return QOVAError(TavroQOVA::QOVA_OK);
  }
};

void Catchup1M(benchmark::State& state) {
  const int count = EnvInt("QOVA_POPULATE_1M_ITEMS", 1000000);
  for (auto _ : state) {
    Setup setup(0, nullptr);
    if (!setup.error.empty()) return state.SkipWithError(setup.error.c_str());
    // The stored position: the end of the (empty) account's listing.
    if (OurListing(setup) < 0) return state.SkipWithError("PopulateAccount failed");
    CatchUp catchUp;
    catchUp.key = TavroQOVA::JournalPositionKey(
        setup.server->BaseUrl(), QOVAAuthentication::GetQOVAConnectionInfo(setup.auth).UserId,
        "Root");
    catchUp.lastStoredSeq = CatchUp::StoredSeq(catchUp.key);
    if (catchUp.lastStoredSeq < 0)
      return state.SkipWithError(("no journal position under " + catchUp.key).c_str());
    catchUp.expectedItems = count + 1;  // and the folder
    state.counters["seed_s"] = setup.Seed(count, "c");

    ResetPeak();
    const long before = PeakKiB();
    const auto start = Clock::now();
    if (QOVAEng::RegisterLongPoll(setup.handle, &CatchUp::Callback, &catchUp).GetQOVAError() !=
        TavroQOVA::QOVA_OK)
      return state.SkipWithError("RegisterLongPoll failed");
    {
      std::unique_lock<std::mutex> lock(catchUp.mutex);
      // Bounded: a stalled worker ends the wait after a minute without news.
      for (long seen = -1; catchUp.delivered < catchUp.expectedItems && catchUp.failure.empty();) {
        if (seen == catchUp.delivered &&
            !catchUp.progress.wait_for(lock, std::chrono::seconds(60), [&] {
              return catchUp.delivered != seen || !catchUp.failure.empty();
            })) {
          catchUp.failure = "the worker stalled at " + std::to_string(catchUp.delivered) + " items";
          break;
        }
        seen = catchUp.delivered;
      }
    }
    const double seconds = Since(start);
    const double peak = (PeakKiB() - before) / 1024.0;
    QOVAEng::RemoveQOVAConnection(setup.handle);  // stops the worker
    std::lock_guard<std::mutex> lock(catchUp.mutex);
    if (!catchUp.failure.empty()) {
      qova_bench::Fail("longpoll_catchup_1m: " + catchUp.failure);
      return state.SkipWithError(catchUp.failure.c_str());
    }
    state.counters["items"] = static_cast<double>(catchUp.delivered);
    state.counters["batches"] = catchUp.batches;
    state.counters["catchup_s"] = seconds;
    state.counters["peak_MiB"] = peak;
    state.counters["first_batch_peak_MiB"] = (catchUp.firstBatchPeakKiB - before) / 1024.0;
  }
}

}  // namespace

BENCHMARK(FullListing)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(Listing1M)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(Catchup1M)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) {
  const int status = qova_bench::RunWithResults(
      argc, argv,
      {{"FullListing", "populate_100k", "ours_s", "peer_s", "ratio", "s", "ratio <= 1.25"},
       {"FullListing", "populate_100k_peak", "peak_MiB", "peer_peak_MiB", "", "MiB", "-"},
       {"FullListing", "devserver_cpu_per_page", "server_cpu_ms_per_page", "", "", "ms", "-"},
       {"Listing1M", "populate_1m", "ours_s", "peer_s", "ratio", "s", "ratio <= 1.25"},
       {"Listing1M", "populate_1m_peak_ratio", "peak_ratio", "", "", "x", "ours <= 1.2"},
       {"Listing1M", "populate_1m_peak", "peak_MiB", "peer_peak_MiB", "", "MiB", "-"},
       {"Listing1M", "devserver_seed_1m", "seed_s", "", "", "s", "ours < 60"},
       {"Catchup1M", "longpoll_catchup_1m", "catchup_s", "", "", "s", "-"},
       {"Catchup1M", "longpoll_catchup_1m_peak", "peak_MiB", "", "", "MiB", "-"}});
  for (auto& setup : gSetups) delete setup.second;  // while the library is still whole
  std::error_code ignored;
  if (!gConfigDir.empty()) fs::remove_all(gConfigDir, ignored);
  return status;
}
