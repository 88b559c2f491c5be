// A full listing of 100,000 items through QOVAEng::PopulateAccount against
// the development server, next to the same journal pages fetched with
// libcurl over one reused connection and parsed into RapidJSON's DOM, in the
// same run against the same server.
//
// Counters: ours_s / peer_s, ratio (ours / peer time), items (as delivered)
// and peak_MiB / peer_peak_MiB, the rise of this process's resident peak
// (VmHWM, reset before each side) while that side ran. QOVA_POPULATE_ITEMS
// sets another item count; QOVA_POPULATE_DATA names a data folder for the
// server that stays (with its request log) afterwards.

#include <curl/curl.h>
#include <rapidjson/document.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "BenchResult.h"
#include "PeakMemory.h"
#include "DevServer.h"
#include "mondrix/Unicode.h"
#include "qova/QOVAAuthentication.h"
#include "qova/QOVAEng.h"
#include "qova/QOVAEngOverrides.h"
#include "qova/QOVANetworkSettings.h"

namespace fs = std::filesystem;
using TavroQOVA::QOVAAuthentication;
using TavroQOVA::QOVAEng;

namespace {

using qova_bench::PeakKiB;
using qova_bench::ResetPeak;

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The server, its seeded tree and a signed-in connection, shared by the
// repetitions (started on the main thread, which outlives it).
struct Setup {
  int items = 100000;
  std::string config;
  std::unique_ptr<qova_test::DevServer> server;
  std::string token;
  TavroQOVA::QOVAAuthHandle auth;
  TavroQOVA::QOVAHandle handle;
  std::string error;

  Setup() {
    try {
      Start();
    } catch (const std::exception& e) {
      error = e.what();
    }
  }

  void Start() {
    if (const char* count = std::getenv("QOVA_POPULATE_ITEMS")) items = std::atoi(count);
    std::string pattern = (fs::temp_directory_path() / "qova_populate_bench_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      error = "mkdtemp failed";
      return;
    }
    config = pattern;
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);  // before any library thread starts
    QOVAEng::QOVAInitialize();
    qova_test::DevServerOptions options;
    if (const char* data = std::getenv("QOVA_POPULATE_DATA"))
      options.dataDir = data;  // kept afterwards
    server = std::make_unique<qova_test::DevServer>(options);
    ::setenv("QOVA_CA_FILE", server->CaFile().c_str(), 1);
    // In batches, each well inside the fixture's time-out for one call.
    for (int done = 0, batch = 0; done < items; ++batch) {
      const int count = std::min(25000, items - done);
      server->Control("POST", "/_dev/seed",
                      "{\"user\":\"alice\",\"path\":\"Root/Bulk\",\"prefix\":\"b" +
                          std::to_string(batch) + "-\",\"count\":" + std::to_string(count) + "}");
      done += count;
    }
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

  ~Setup() {
    if (!handle.Id().empty()) QOVAEng::RemoveQOVAConnection(handle);
    if (!auth.AuthKey().empty()) QOVAAuthentication::TerminateSession(auth);
    server.reset();
    std::error_code ignored;
    if (!config.empty()) fs::remove_all(config, ignored);
  }
};

Setup* gSetup = nullptr;  // made by the first run, ended by main

Setup& Shared() {
  if (!gSetup) gSetup = new Setup;
  return *gSetup;
}

// The peer: every page of a new full listing, following "next" links, each
// parsed into a DOM. Returns the number of entries, -1 on a failure.
long PeerListing(const Setup& setup) {
  CURL* curl = curl_easy_init();
  if (!curl) return -1;
  const std::string auth = "X-User-Token: Bearer " + setup.token;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  headers = curl_slist_append(headers, "Accept: application/hal+json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CAINFO, setup.server->CaFile().c_str());
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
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
  return entries;
}

// Ours: reads until the listing is complete (more than 100,000 records come
// in several reads).
long OurListing(Setup& setup) {
  TavroQOVA::QOVAFileObjList items;
  bool fromStart = true;
  for (int round = 0; round < 1000; ++round) {
    const TavroQOVA::QOVAErrorType type =
        QOVAEng::PopulateAccount(setup.handle, items, fromStart).GetQOVAError();
    fromStart = false;
    if (type == TavroQOVA::QOVA_OK) return static_cast<long>(items.size());
    if (type != TavroQOVA::QOVA_MORE_DATA) return -1;
  }
  return -1;
}

void FullListing(benchmark::State& state) {
  Setup& setup = Shared();
  if (!setup.error.empty()) return state.SkipWithError(setup.error.c_str());
  for (auto _ : state) {
    ResetPeak();
    long before = PeakKiB();
    auto start = std::chrono::steady_clock::now();
    const long peerEntries = PeerListing(setup);
    const double peer = Since(start);
    const double peerPeak = (PeakKiB() - before) / 1024.0;
    if (peerEntries < setup.items) return state.SkipWithError("the peer's listing failed");

    ResetPeak();
    before = PeakKiB();
    start = std::chrono::steady_clock::now();
    const long ours = OurListing(setup);
    const double oursSeconds = Since(start);
    if (ours < setup.items) return state.SkipWithError("PopulateAccount failed");
    state.counters["items"] = static_cast<double>(ours);
    state.counters["peer_s"] = peer;
    state.counters["ours_s"] = oursSeconds;
    state.counters["ratio"] = oursSeconds / peer;
    state.counters["peak_MiB"] = (PeakKiB() - before) / 1024.0;
    state.counters["peer_peak_MiB"] = peerPeak;
  }
}

}  // namespace

BENCHMARK(FullListing)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) {
  const int status = qova_bench::RunWithResults(
      argc, argv,
      {{"FullListing", "populate_100k", "ours_s", "peer_s", "ratio", "s", "ratio <= 2"}});
  delete gSetup;  // while the library is still whole
  return status;
}
