#pragma once
// The main() of a Google Benchmark program that also prints one summary line
// per figure for bench/run-all:
//
//   RESULT name=<id> ours=<number> peer=<number|-> unit=<unit> ratio=<number|-> goal=<text>
//
// The figures come from user counters of the reported runs: the "median"
// aggregate when the benchmark has repetitions, else its (last) run. A run
// that ended with an error prints no RESULT line and makes the program exit
// with 1, as does qova_bench::Fail.
//
//   int main(int argc, char** argv) {
//     return qova_bench::RunWithResults(argc, argv, {
//         {"BM_ParseTimeRatio", "json_parse", "handler_ms", "dom_ms", "ratio", "ms",
//          "ratio <= 3"}});
//   }
//
// Thread safety: RunWithResults runs on the main thread; Fail may be called
// from any thread.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qova_bench {

struct ResultSpec {
  std::string function;  // the benchmark's function name, as registered
  std::string name;      // the figure's id in the table
  std::string ours;      // counter with our figure
  std::string peer;      // counter with the peer's figure; "" when there is none
  std::string ratio;     // counter with the ratio; "" lets run-all compute ours / peer
  std::string unit;
  std::string goal;  // free text; "-" when none is set
};

inline std::atomic<bool>& Failed() {
  static std::atomic<bool> failed{false};
  return failed;
}

// Marks the run as failed (exit status 1) and says why on stderr.
inline void Fail(const std::string& why) {
  std::fprintf(stderr, "FAILED: %s\n", why.c_str());
  Failed() = true;
}

class ResultReporter : public benchmark::ConsoleReporter {
 public:
  ResultReporter()
      : benchmark::ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const std::string& function = run.run_name.function_name;
      if (run.error_occurred) {
        Fail(function + ": " + run.error_message);
        errored_[function] = true;
        continue;
      }
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      if (median || !fromMedian_[function]) counters_[function] = run.counters;
      if (median) fromMedian_[function] = true;
    }
  }

  void PrintResults(const std::vector<ResultSpec>& specs) {
    for (const ResultSpec& spec : specs) {
      if (errored_[spec.function] || !counters_.count(spec.function)) continue;
      const benchmark::UserCounters& counters = counters_[spec.function];
      std::printf("RESULT name=%s ours=%s peer=%s unit=%s ratio=%s goal=%s\n", spec.name.c_str(),
                  Value(counters, spec.ours).c_str(), Value(counters, spec.peer).c_str(),
                  spec.unit.c_str(), Value(counters, spec.ratio).c_str(),
                  spec.goal.empty() ? "-" : spec.goal.c_str());
    }
    std::fflush(stdout);
  }

 private:
  static std::string Value(const benchmark::UserCounters& counters, const std::string& key) {
    auto found = counters.find(key);
    if (key.empty() || found == counters.end()) return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.6g", static_cast<double>(found->second.value));
    return text;
  }

  std::map<std::string, benchmark::UserCounters> counters_;
  std::map<std::string, bool> fromMedian_;
  std::map<std::string, bool> errored_;
};

inline int RunWithResults(int argc, char** argv, const std::vector<ResultSpec>& specs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  ResultReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.PrintResults(specs);
  return Failed() ? 1 : 0;
}

}  // namespace qova_bench
