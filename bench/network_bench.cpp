// Transfers through the whole stack (QOVANetwork over the kit over vexio)
// against the curl command line, same server, loopback TLS:
//   Download1GiB       QOVANetwork::Download vs `curl -o`, nginx
//   ChunkedUpload1GiB  QOVANetwork::Upload (chunked, server type 1) vs `curl -T`,
//                      development server
//   SmallGets1000      1,000 GETs, each through a new network object, vs one
//                      curl process fetching the same 1,000 URLs (`curl -K`)
//
// Counters: ours_MiBps / curl_MiBps (or ours_s / curl_s), ratio (ours / curl
// throughput, or ours / curl time for the small GETs) and peak_MiB, the rise
// of this process's resident peak (VmHWM, reset before each run) during our
// transfer.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "BenchResult.h"
#include "PeakMemory.h"
#include "DevServer.h"
#include "NginxServer.h"
#include "qova/QOVANetwork.h"
#include "qova/QOVANetworkSettings.h"

namespace fs = std::filesystem;
using TavroQOVA::Properties;
using TavroQOVA::QOVANetwork;

namespace {

using qova_bench::PeakKiB;
using qova_bench::ResetPeak;

constexpr uint64_t kBig = 1ull << 30;

double Seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void WriteRandomFile(const fs::path& path, uint64_t size) {
  std::mt19937_64 generator(7);
  std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
  std::ofstream out(path, std::ios::binary);
  for (uint64_t written = 0; written < size; written += 1 << 20) {
    for (auto& word : block) word = generator();
    out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
  }
}

int Run(const std::string& command) { return std::system(command.c_str()); }

// CPU seconds (user + system) used so far by this process or by its waited-for children.
double CpuSeconds(int who) {
  struct rusage usage {};
  getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Median of three rounds by default. The order alternates and every run starts with
// nothing left to write back, so neither side pays for the other's file.
// QOVA_BENCH_ROUNDS changes the number; each round's figures go to stderr.
int Rounds() {
  const char* text = std::getenv("QOVA_BENCH_ROUNDS");
  const int rounds = text ? std::atoi(text) : 0;
  return rounds > 0 ? rounds : 3;
}

// Runs the rounds, curl first in even rounds and ours first in odd ones;
// false as soon as one of ours fails.
bool AlternateRounds(const char* name, const std::function<void()>& runCurl, const std::function<bool()>& runOurs,
                     const std::vector<double>& curlTimes, const std::vector<double>& oursTimes) {
  for (int round = 0; round < Rounds(); ++round) {
    if (round % 2 == 0) runCurl();
    if (!runOurs()) return false;
    if (round % 2 == 1) runCurl();
    std::fprintf(stderr, "%s round %d: curl %.2f s, ours %.2f s\n", name, round, curlTimes.back(),
                 oursTimes.back());
  }
  return true;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void Download1GiB(benchmark::State& state) {
  qova_test::NginxServer nginx;
  if (!nginx.Available()) return state.SkipWithError("nginx is not available");
  setenv("QOVA_CA_FILE", nginx.CaFile().c_str(), 1);
  WriteRandomFile(nginx.Root() / "big.bin", kBig);
  ::sync();
  const std::string url = nginx.BaseUrl() + "/big.bin";
  const fs::path target = fs::temp_directory_path() / "qova_bench_download.bin";
  for (auto _ : state) {
    std::vector<double> curlTimes, oursTimes, curlCpu, oursCpu;
    long peak = 0;
    auto runCurl = [&] {
      fs::remove(target);
      ::sync();
      const double cpuBefore = CpuSeconds(RUSAGE_CHILDREN);
      curlTimes.push_back(Seconds([&] {
        Run("curl -s -o '" + target.string() + "' --cacert '" + nginx.CaFile() + "' '" + url + "'");
      }));
      curlCpu.push_back(CpuSeconds(RUSAGE_CHILDREN) - cpuBefore);
      fs::remove(target);
    };
    auto runOurs = [&] {
      fs::remove(target);
      ::sync();
      ResetPeak();
      const long before = PeakKiB();
      bool ok = false;
      const double cpuBefore = CpuSeconds(RUSAGE_SELF);
      oursTimes.push_back(Seconds([&] {
        ok = QOVANetwork::createInstance(nullptr)->Download(url, target.string()).Succeeded();
      }));
      oursCpu.push_back(CpuSeconds(RUSAGE_SELF) - cpuBefore);
      peak = std::max(peak, PeakKiB() - before);
      const bool whole = ok && fs::file_size(target) == kBig;
      fs::remove(target);
      return whole;
    };
    if (!AlternateRounds("download", runCurl, runOurs, curlTimes, oursTimes))
      return state.SkipWithError("download failed");
    const double curl = Median(curlTimes), ours = Median(oursTimes);
    state.counters["curl_MiBps"] = 1024 / curl;
    state.counters["ours_MiBps"] = 1024 / ours;
    state.counters["curl_cpu_s"] = Median(curlCpu);
    state.counters["ours_cpu_s"] = Median(oursCpu);
    state.counters["ratio"] = curl / ours;
    state.counters["peak_MiB"] = peak / 1024.0;
  }
}

void ChunkedUpload1GiB(benchmark::State& state) {
  qova_test::DevServer server;
  const std::string token = server.SignIn("alice", "alice-pw");
  setenv("QOVA_CA_FILE", server.CaFile().c_str(), 1);
  const fs::path source = fs::temp_directory_path() / "qova_bench_upload.bin";
  WriteRandomFile(source, kBig);
  ::sync();
  for (auto _ : state) {
    std::vector<double> curlTimes, oursTimes;
    long peak = 0;
    auto runCurl = [&] {
      ::sync();
      curlTimes.push_back(Seconds([&] {
        Run("curl -s -o /dev/null -T '" + source.string() + "' --cacert '" + server.CaFile() +
            "' -H 'X-User-Token: Bearer " + token + "' '" + server.BaseUrl() + "/api/v1/resources/curl.bin'");
      }));
    };
    auto runOurs = [&] {
      TavroQOVA::QOVANetworkSettings settings;
      settings.ServerType(TavroQOVA::QOVANetworkSettings::SERVER_TYPE_CHUNKED_UPLOAD);
      settings.TryChunkingUploads(true);
      ::sync();
      ResetPeak();
      const long before = PeakKiB();
      bool ok = false;
      oursTimes.push_back(Seconds([&] {
        ok = QOVANetwork::createInstance(&settings)
                 ->Upload(source.string(), server.BaseUrl() + "/api/v1/resources/ours.bin", Properties(),
                          Properties(std::map<std::string, std::string>{{"X-User-Token", "Bearer " + token}}))
                 .Succeeded();
      }));
      peak = std::max(peak, PeakKiB() - before);
      return ok;
    };
    if (!AlternateRounds("upload", runCurl, runOurs, curlTimes, oursTimes))
      return state.SkipWithError("upload failed");
    const double curl = Median(curlTimes), ours = Median(oursTimes);
    state.counters["curl_MiBps"] = 1024 / curl;
    state.counters["ours_MiBps"] = 1024 / ours;
    state.counters["ratio"] = curl / ours;
    state.counters["peak_MiB"] = peak / 1024.0;
  }
  fs::remove(source);
}

void SmallGets1000(benchmark::State& state) {
  qova_test::NginxServer nginx;
  if (!nginx.Available()) return state.SkipWithError("nginx is not available");
  setenv("QOVA_CA_FILE", nginx.CaFile().c_str(), 1);
  std::ofstream(nginx.Root() / "small.json") << "{\"small\":true}";
  const std::string url = nginx.BaseUrl() + "/small.json";
  const fs::path config = fs::temp_directory_path() / "qova_bench_urls.txt";
  {
    std::ofstream out(config);
    for (int i = 0; i < 1000; ++i) out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }
  for (auto _ : state) {
    const double curl = Seconds([&] {
      Run("curl -s --cacert '" + nginx.CaFile() + "' -K '" + config.string() + "'");
    });
    int failures = 0;
    const double ours = Seconds([&] {
      for (int i = 0; i < 1000; ++i)
        if (!QOVANetwork::createInstance(nullptr)->Get(url).Succeeded()) ++failures;
    });
    if (failures) return state.SkipWithError("a GET failed");
    state.counters["curl_s"] = curl;
    state.counters["ours_s"] = ours;
    state.counters["ratio"] = ours / curl;
  }
  fs::remove(config);
}

}  // namespace

BENCHMARK(Download1GiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(ChunkedUpload1GiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(SmallGets1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
int main(int argc, char** argv) {
  return qova_bench::RunWithResults(
      argc, argv,
      {{"Download1GiB", "download_1gib", "ours_MiBps", "curl_MiBps", "ratio", "MiB/s", "ratio >= 0.9, peak <= 64 MiB"},
       {"ChunkedUpload1GiB", "chunked_upload_1gib", "ours_MiBps", "curl_MiBps", "ratio", "MiB/s", "ratio >= 0.9"},
       {"SmallGets1000", "small_gets_1000", "ours_s", "curl_s", "ratio", "s", "ratio <= 1.5"}});
}
