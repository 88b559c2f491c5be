// Transfers through the whole stack (QOVANetwork over the kit over vexio)
// against the curl command line, same server, loopback TLS:
//   Download1GiB       QOVANetwork::Download vs `curl -o`, nginx
//   ChunkedUpload1GiB  QOVANetwork::Upload (chunked, 10 MiB parts) vs `curl -T`
//                      (one PUT) and vs curl speaking the same chunked
//                      protocol, development server
//   SmallGets1000      1,000 GETs, each through a new network object, vs one
//                      curl process fetching the same 1,000 URLs (`curl -K`)
//                      over one connection. curl's process start-up, TLS
//                      handshake and first GET are measured on their own (a
//                      curl run fetching the URL once, in the same round) and
//                      taken out: curl_s = (median T(1,000 URLs) -
//                      median T(1 URL)) * 1000 / 999 over the rounds. Our
//                      side's connection is already open after the first
//                      round, as curl's is after the subtraction.
//
// Counters: ours_MiBps / curl_MiBps (or ours_s / curl_s), ratio (ours / curl
// throughput, or ours / curl time for the small GETs) and peak_MiB, the rise
// of this process's resident peak (VmHWM, reset before each run) during our
// transfer. The upload adds ratio_same_protocol (ours / curl chunked) and the
// server's CPU per upload.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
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

// Median of five rounds by default: on a virtual machine the same 1 GiB write
// into the page cache takes anywhere from 0.5 to 2.5 s, so single runs say
// little. QOVA_BENCH_ROUNDS changes the number; each round's figures go to stderr.
int Rounds() {
  const char* text = std::getenv("QOVA_BENCH_ROUNDS");
  const int rounds = text ? std::atoi(text) : 0;
  return rounds > 0 ? rounds : 5;
}

// CPU seconds (user + system) another running process has used so far.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name = text.rfind(')');  // the command name may hold blanks
  std::istringstream fields(name == std::string::npos ? std::string() : text.substr(name + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  // Fields from the third on: state, ppid, ... utime is the 14th, stime the 15th.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One side of a comparison: its run and what each run took.
struct Contender {
  const char* name;
  std::function<bool()> run;
  std::vector<double> seconds;
  std::vector<double> cpu;        // this process and its waited-for children
  std::vector<double> serverCpu;  // the server's, when there is one
};

// Runs the rounds, rotating who goes first, each run started with nothing left
// to write back (so that nobody pays for another's file); false as soon as a
// run fails. `server` (0: none) is the process whose CPU is also recorded.
bool RotateRounds(const char* what, std::vector<Contender>& contenders, pid_t server = 0) {
  const std::size_t count = contenders.size();
  for (int round = 0; round < Rounds(); ++round) {
    std::string line;
    for (std::size_t k = 0; k < count; ++k) {
      Contender& c = contenders[(round + k) % count];
      ::sync();
      const double cpuBefore = CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN);
      const double serverBefore = server ? ProcessCpuSeconds(server) : 0;
      bool ok = false;
      c.seconds.push_back(Seconds([&] { ok = c.run(); }));
      c.cpu.push_back(CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN) - cpuBefore);
      if (server) c.serverCpu.push_back(ProcessCpuSeconds(server) - serverBefore);
      if (!ok) return false;
      char text[160];
      std::snprintf(text, sizeof text, "%s%s %.2f s (cpu %.2f s%s", k ? ", " : "", c.name,
                    c.seconds.back(), c.cpu.back(), server ? "" : ")");
      line += text;
      if (server) {
        std::snprintf(text, sizeof text, ", server cpu %.2f s)", c.serverCpu.back());
        line += text;
      }
    }
    std::fprintf(stderr, "%s round %d: %s\n", what, round, line.c_str());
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
  fs::remove(target);
  for (auto _ : state) {
    long peak = 0;
    auto runCurl = [&] {
      const bool ok = Run("curl -s -f -o '" + target.string() + "' --cacert '" + nginx.CaFile() +
                          "' '" + url + "'") == 0;
      fs::remove(target);
      return ok;
    };
    auto runOurs = [&] {
      ResetPeak();
      const long before = PeakKiB();
      const bool ok =
          QOVANetwork::createInstance(nullptr)->Download(url, target.string()).Succeeded();
      peak = std::max(peak, PeakKiB() - before);
      const bool whole = ok && fs::file_size(target) == kBig;
      fs::remove(target);
      return whole;
    };
    std::vector<Contender> contenders{{"curl", runCurl}, {"ours", runOurs}};
    if (!RotateRounds("download", contenders)) return state.SkipWithError("download failed");
    const double curl = Median(contenders[0].seconds), ours = Median(contenders[1].seconds);
    state.counters["curl_MiBps"] = 1024 / curl;
    state.counters["ours_MiBps"] = 1024 / ours;
    state.counters["curl_cpu_s"] = Median(contenders[0].cpu);
    state.counters["ours_cpu_s"] = Median(contenders[1].cpu);
    state.counters["ratio"] = curl / ours;
    state.counters["peak_MiB"] = peak / 1024.0;
  }
}

// The same chunked protocol spoken by the curl command line over one
// connection: a session request, one PUT per part (`--next` keeps the
// connection), the commit. `parts` holds the file cut at `partSize`.
bool CurlChunked(const qova_test::DevServer& server, const std::string& token,
                 const std::vector<fs::path>& parts, uint64_t partSize, uint64_t size,
                 const std::string& name) {
  const std::string auth =
      "-H 'X-User-Token: Bearer " + token + "' --cacert '" + server.CaFile() + "'";
  const std::string begin =
      "curl -s -o /dev/null -D - -X POST " + auth +
      " -H 'X-Upload-Session: begin' -H 'X-Upload-Length: " + std::to_string(size) + "' '" +
      server.BaseUrl() + "/api/v1/resources/" + name + "'";
  std::string location;
  if (FILE* out = ::popen(begin.c_str(), "r")) {
    char line[4096];
    while (std::fgets(line, sizeof line, out)) {
      std::string text(line);
      if (text.size() > 10 && strncasecmp(text.c_str(), "location: ", 10) == 0)
        location = text.substr(10, text.find_first_of("\r\n") - 10);
    }
    ::pclose(out);
  }
  if (location.empty()) return false;
  if (location[0] == '/') location = server.BaseUrl() + location;
  // Parts and commit in one process and over one connection, without
  // "Expect: 100-continue", as the library sends them.
  std::string command = "curl";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const uint64_t first = i * partSize, last = std::min(size, first + partSize) - 1;
    command += (i ? " --next" : "") + std::string(" -s -f -o /dev/null ") + auth +
               " -H 'Expect:' -T '" + parts[i].string() + "' -H 'Content-Range: bytes " +
               std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size) +
               "' '" + location + "'";
  }
  command += " --next -s -f -o /dev/null -X POST " + auth + " -H 'X-Upload-Session: commit' '" +
             location + "'";
  return Run(command) == 0;
}

// Ours against two runs of the curl command line: one PUT of the whole file
// (the goal's peer) and the same chunked protocol as ours (what the library
// itself adds). The server's CPU per upload tells where the time goes.
void ChunkedUpload1GiB(benchmark::State& state) {
  qova_test::DevServer server;
  const std::string token = server.SignIn("alice", "alice-pw");
  setenv("QOVA_CA_FILE", server.CaFile().c_str(), 1);
  const fs::path source = fs::temp_directory_path() / "qova_bench_upload.bin";
  WriteRandomFile(source, kBig);
  // 10 MiB parts, the size the network layer announces for its sessions.
  constexpr uint64_t kPart = 10ull << 20;
  const fs::path partFolder = fs::temp_directory_path() / "qova_bench_upload_parts";
  fs::create_directories(partFolder);
  std::vector<fs::path> parts;
  {
    std::ifstream in(source, std::ios::binary);
    std::vector<char> buffer(kPart);
    for (uint64_t first = 0; first < kBig; first += kPart) {
      const auto length = static_cast<std::streamsize>(std::min(kPart, kBig - first));
      in.read(buffer.data(), length);
      parts.push_back(partFolder / ("part" + std::to_string(parts.size())));
      std::ofstream(parts.back(), std::ios::binary).write(buffer.data(), length);
    }
  }
  ::sync();
  for (auto _ : state) {
    long peak = 0;
    auto runCurl = [&] {
      return Run("curl -s -f -o /dev/null -T '" + source.string() + "' --cacert '" +
                 server.CaFile() + "' -H 'X-User-Token: Bearer " + token + "' '" +
                 server.BaseUrl() + "/api/v1/resources/curl.bin'") == 0;
    };
    auto runCurlChunked = [&] {
      return CurlChunked(server, token, parts, kPart, kBig, "curl-chunked.bin");
    };
    auto runOurs = [&] {
      TavroQOVA::QOVANetworkSettings settings;
      settings.ServerType(TavroQOVA::QOVANetworkSettings::SERVER_TYPE_CHUNKED_UPLOAD);
      settings.TryChunkingUploads(true);
      ResetPeak();
      const long before = PeakKiB();
      const bool ok = QOVANetwork::createInstance(&settings)
                          ->Upload(source.string(), server.BaseUrl() + "/api/v1/resources/ours.bin",
                                   Properties(),
                                   Properties(std::map<std::string, std::string>{
                                       {"X-User-Token", "Bearer " + token}}))
                          .Succeeded();
      peak = std::max(peak, PeakKiB() - before);
      return ok;
    };
    std::vector<Contender> contenders{
        {"curl", runCurl}, {"curl chunked", runCurlChunked}, {"ours", runOurs}};
    if (!RotateRounds("upload", contenders, server.Pid())) {
      state.SkipWithError("an upload failed");
      break;  // still removes the 2 GiB of source and parts below
    }
    const double curl = Median(contenders[0].seconds), curlChunked = Median(contenders[1].seconds),
                 ours = Median(contenders[2].seconds);
    state.counters["curl_MiBps"] = 1024 / curl;
    state.counters["curl_chunked_MiBps"] = 1024 / curlChunked;
    state.counters["ours_MiBps"] = 1024 / ours;
    state.counters["ratio"] = curl / ours;
    state.counters["ratio_same_protocol"] = curlChunked / ours;
    state.counters["curl_server_cpu_s"] = Median(contenders[0].serverCpu);
    state.counters["ours_server_cpu_s"] = Median(contenders[2].serverCpu);
    state.counters["peak_MiB"] = peak / 1024.0;
  }
  fs::remove(source);
  fs::remove_all(partFolder);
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
    auto runCurl = [&] {
      return Run("curl -s -f --cacert '" + nginx.CaFile() + "' -K '" + config.string() + "'") == 0;
    };
    auto runCurlOnce = [&] {
      return Run("curl -s -f -o /dev/null --cacert '" + nginx.CaFile() + "' '" + url + "'") == 0;
    };
    auto runOurs = [&] {
      for (int i = 0; i < 1000; ++i)
        if (!QOVANetwork::createInstance(nullptr)->Get(url).Succeeded()) return false;
      return true;
    };
    std::vector<Contender> contenders{
        {"curl", runCurl}, {"curl once", runCurlOnce}, {"ours", runOurs}};
    if (!RotateRounds("small GETs", contenders)) return state.SkipWithError("a GET failed");
    // Medians of each side rather than per-round differences: on a busy
    // machine a single one-URL run can take as long as a 1,000-URL run.
    const double startup = Median(contenders[1].seconds);
    const double curl = std::max(0.0, Median(contenders[0].seconds) - startup) * 1000 / 999,
                 ours = Median(contenders[2].seconds);
    state.counters["curl_startup_s"] = startup;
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
      {{"Download1GiB", "download_1gib", "ours_MiBps", "curl_MiBps", "ratio", "MiB/s",
        "ratio >= 0.9"},
       {"Download1GiB", "download_1gib_peak", "peak_MiB", "", "", "MiB", "ours <= 64"},
       {"ChunkedUpload1GiB", "chunked_upload_1gib", "ours_MiBps", "curl_MiBps", "ratio", "MiB/s",
        "ratio >= 0.9"},
       {"ChunkedUpload1GiB", "chunked_upload_1gib_peak", "peak_MiB", "", "", "MiB", "ours <= 64"},
       {"ChunkedUpload1GiB", "chunked_upload_same_protocol", "ours_MiBps", "curl_chunked_MiBps",
        "ratio_same_protocol", "MiB/s", "ratio >= 0.9"},
       {"SmallGets1000", "small_gets_1000", "ours_s", "curl_s", "ratio", "s", "ratio <= 1.2"}});
}
