// Content digest throughput: the library's block-wise MD5 (1 MiB blocks, one
// stream per block, as uploads and GetFileHash use it) against coreutils'
// md5sum on the same 256 MiB file, both reading from the page cache.
//
// Counters: ours_MiBps and md5sum_MiBps (wall-clock throughput) and ratio
// (ours / md5sum; the goal is at least 0.9).

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchResult.h"
#include "qova/QOVAFilePath.h"
#include "support/QOVASharedUtils.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kFileSize = 256ull << 20;
constexpr std::uint32_t kBlockSize = 1u << 20;

// The test file, written once per process and removed at exit.
class RandomFile {
 public:
  RandomFile() {
    path_ = (fs::temp_directory_path() / ("qova_md5_bench_" + std::to_string(::getpid()) + ".bin"))
                .string();
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> chunk((1u << 20) / sizeof(std::uint64_t));
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t written = 0; written < kFileSize;
         written += chunk.size() * sizeof(chunk[0])) {
      for (std::uint64_t& word : chunk) {  // splitmix64: fast, and nothing compresses it
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        word = z ^ (z >> 31);
      }
      out.write(reinterpret_cast<const char*>(chunk.data()),
                static_cast<std::streamsize>(chunk.size() * sizeof(chunk[0])));
    }
    ok_ = static_cast<bool>(out.flush());
  }
  ~RandomFile() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  const std::string& path() const { return path_; }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

const RandomFile& TestFile() {
  static const RandomFile file;
  return file;
}

// The digest md5sum prints, or "" when it could not be run.
std::string RunMd5sum(const std::string& path) {
  const std::string command = "md5sum '" + path + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::string();
  char line[256] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  if (::pclose(pipe) != 0 || !got) return std::string();
  return std::string(line, std::min<size_t>(32, std::char_traits<char>::length(line)));
}

std::string OurDigest(const TavroQOVA::QOVAFilePath& file) {
  std::string out;
  if (!TavroQOVA::QOVASharedUtils::GetMD5DigestForFile(file, out, false, kBlockSize))
    return std::string();
  return out;
}

void BM_Md5FileDigest(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const RandomFile& file = TestFile();
  if (!file.ok()) {
    state.SkipWithError("could not write the test file");
    return;
  }
  const TavroQOVA::QOVAFilePath path(file.path());
  // Warm-up: both readers find the whole file in the page cache afterwards.
  const std::string reference = RunMd5sum(file.path());
  if (reference.size() != 32) {
    state.SkipWithError("md5sum is not available");
    return;
  }
  if (OurDigest(path) != reference) {
    state.SkipWithError("the digests differ");
    return;
  }

  double oursSeconds = 0;
  double md5sumSeconds = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    const std::string ours = OurDigest(path);
    const Clock::time_point middle = Clock::now();
    const std::string theirs = RunMd5sum(file.path());
    const Clock::time_point end = Clock::now();
    if (ours != reference || theirs != reference) {
      state.SkipWithError("the digests differ");
      return;
    }
    const double oursTime = std::chrono::duration<double>(middle - start).count();
    oursSeconds += oursTime;
    md5sumSeconds += std::chrono::duration<double>(end - middle).count();
    state.SetIterationTime(oursTime);
  }
  const double mebibytes =
      static_cast<double>(kFileSize) * static_cast<double>(state.iterations()) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(kFileSize) * state.iterations());
  state.counters["ours_MiBps"] = mebibytes / oursSeconds;
  state.counters["md5sum_MiBps"] = mebibytes / md5sumSeconds;
  state.counters["ratio"] = md5sumSeconds / oursSeconds;
}

// Wall-clock time of our digest is the reported time; md5sum runs beside it
// in every iteration so both see the same machine state.
BENCHMARK(BM_Md5FileDigest)
    ->UseManualTime()
    ->Iterations(5)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qova_bench::RunWithResults(argc, argv,
                                    {{"BM_Md5FileDigest", "md5_file_digest", "ours_MiBps",
                                      "md5sum_MiBps", "ratio", "MiB/s", "ratio >= 0.9"}});
}
