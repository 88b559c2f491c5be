// Mixed file operations from 8 application threads on one connection while
// its long-poll worker follows the changes, against the development server on
// loopback TLS.
//
// Each thread works in a folder of its own and runs a fixed number of
// operations (QOVA_LOAD_OPS, default 200) in the cycle upload, list,
// download, rename, info, delete after one mkdir. Reported: ops_per_s, the median
// and 99th percentile of one operation's time, errors (any failed operation,
// and any change that the long-poll callback did not receive within 30 s of
// the last operation; each makes the program exit with 1), changes_made and
// changes_delivered (journal items under the threads' folders that reached
// the callback). There is no peer program for this figure.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BenchResult.h"
#include "DevServer.h"
#include "EngineBench.h"

namespace fs = std::filesystem;
using qova_bench::U;
using qova_bench::W;
using TavroQOVA::QOVAEng;
using TavroQOVA::QOVAError;
using TavroQOVA::QOVAFileObj;
using TavroQOVA::QOVAFileObjList;
using TavroQOVA::QOVAFilePath;

namespace {

constexpr int kThreads = 8;
using Clock = std::chrono::steady_clock;

int EnvInt(const char* name, int fallback) {
  const char* text = ::getenv(name);
  const int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

// What the change callback received: the names of items under the threads'
// folders ("t<i>/<name>"), counted per delivery.
struct Followed {
  std::mutex mutex;
  std::condition_variable arrived;
  std::multiset<std::string> items;

  static QOVAError Callback(QOVAFileObjList& list, void* data) {
    auto* self = static_cast<Followed*>(data);
    std::vector<std::string> seen;
    for (const QOVAFileObj& item : list) {
      std::string path = U(item.ParentPath) + "/" + U(item.Name);
      std::replace(path.begin(), path.end(), '\\', '/');
      const auto start = path.find("/t");
      if (start == std::string::npos) continue;
      path.erase(0, start + 1);
      while (path.find("//") != std::string::npos) path.erase(path.find("//"), 1);
      seen.push_back(path);
    }
    std::lock_guard<std::mutex> lock(self->mutex);
    self->items.insert(seen.begin(), seen.end());
    self->arrived.notify_all();
    return QOVAError(TavroQOVA::QOVA_OK);
  }
};

// One application thread's work and tally.
struct Worker {
  int index = 0;
  int ops = 0;
  std::vector<double> millis;        // per operation
  std::vector<std::string> errors;   // "<op> <name>: <error type>"
  std::vector<std::string> changes;  // "t<i>/<name>" of every change made
};

void RunWorker(TavroQOVA::QOVAHandle handle, Worker& worker, const std::string& localFolder) {
  const std::string folderName = "t" + std::to_string(worker.index);
  const auto folder = W("/" + folderName);
  const std::string source = localFolder + "/source.txt";
  const std::string target = localFolder + "/download.txt";
  std::ofstream(source, std::ios::binary)
      << std::string(4096, static_cast<char>('a' + worker.index));

  // Runs one operation, timing it; true when it succeeded.
  auto run = [&](const char* op, const std::string& name, auto call) {
    const Clock::time_point start = Clock::now();
    const QOVAError error = call();
    worker.millis.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (error.GetQOVAError() == TavroQOVA::QOVA_OK) return true;
    worker.errors.push_back(std::string(op) + " " + folderName + "/" + name + ": error type " +
                            std::to_string(error.GetQOVAError()));
    return false;
  };
  auto done = [&] { return static_cast<int>(worker.millis.size()) >= worker.ops; };

  if (run("mkdir", "", [&] { return QOVAEng::MakeFolder(handle, W("/"), W(folderName)); }))
    worker.changes.push_back(folderName);
  for (int cycle = 0; !done(); ++cycle) {
    const std::string name = "f" + std::to_string(cycle) + ".txt";
    const std::string renamed = "g" + std::to_string(cycle) + ".txt";
    QOVAFileObj info;
    for (int step = 0; step < 6 && !done(); ++step) {
      switch (step) {
        case 0:
          if (run("upload", name, [&] {
                return QOVAEng::UploadFile(handle, QOVAFilePath(source), folder, W(name), "", "",
                                           nullptr, nullptr, TavroQOVA::FILE_TRANSFER_DEFAULT);
              }))
            worker.changes.push_back(folderName + "/" + name);
          break;
        case 1:
          run("list", "", [&] {
            QOVAFileObjList items;
            std::string etag;
            return QOVAEng::ListFolder(handle, folder, items, etag, false);
          });
          break;
        case 2:
          run("download", name, [&] {
            std::string etag;
            return QOVAEng::DownloadFile(handle, folder, W(name), QOVAFilePath(target), etag,
                                         nullptr, nullptr, TavroQOVA::FILE_TRANSFER_DEFAULT);
          });
          break;
        case 3:
          if (run("rename", name,
                  [&] { return QOVAEng::RenameSvrFile(handle, folder, W(name), W(renamed)); }))
            worker.changes.push_back(folderName + "/" + name);
          break;
        case 4:
          // The deletion below must name the entity tag it removes.
          run("info", renamed,
              [&] { return QOVAEng::GetRemoteAssetInfo(handle, folder, W(renamed), info); });
          break;
        case 5:
          if (run("delete", renamed,
                  [&] { return QOVAEng::DeleteSvrFile(handle, folder, W(renamed), info.ETag); }))
            worker.changes.push_back(folderName + "/" + renamed);
          break;
      }
    }
  }
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

void MixedOperations8Threads(benchmark::State& state) {
  const int opsPerThread = EnvInt("QOVA_LOAD_OPS", 200);
  for (auto _ : state) {
    qova_test::DevServerOptions options;
    options.users = {"loader:loader-pw"};
    qova_test::DevServer server(options);
    ::setenv("QOVA_CA_FILE", server.CaFile().c_str(), 1);
    const std::string local = server.DataDir() + "/local";
    fs::create_directories(local);

    TavroQOVA::QOVAAuthHandle auth;
    TavroQOVA::QOVAHandle handle;
    const QOVAError connected = qova_bench::SignInAndConnect(
        server.BaseUrl(), "loader", "loader-pw", "Load", "load-device", auth, handle);
    if (connected.GetQOVAError() != TavroQOVA::QOVA_OK)
      return state.SkipWithError(
          ("connection failed: error type " + std::to_string(connected.GetQOVAError())).c_str());
    Followed followed;
    if (QOVAEng::RegisterLongPoll(handle, &Followed::Callback, &followed).GetQOVAError() !=
        TavroQOVA::QOVA_OK)
      return state.SkipWithError("RegisterLongPoll failed");

    std::vector<Worker> workers(kThreads);
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kThreads; ++i) {
      workers[i].index = i;
      workers[i].ops = opsPerThread;
      const std::string folder = local + "/" + std::to_string(i);
      fs::create_directories(folder);
      threads.emplace_back(RunWorker, handle, std::ref(workers[i]), folder);
    }
    for (auto& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<double> millis;
    std::multiset<std::string> made;
    std::size_t errors = 0, ops = 0;
    for (const Worker& worker : workers) {
      millis.insert(millis.end(), worker.millis.begin(), worker.millis.end());
      made.insert(worker.changes.begin(), worker.changes.end());
      ops += worker.millis.size();
      errors += worker.errors.size();
      for (const std::string& error : worker.errors) qova_bench::Fail(error);
    }

    // Every change made must reach the callback; wait for the worker to catch up.
    std::size_t missing = 0, delivered = 0;
    {
      std::unique_lock<std::mutex> lock(followed.mutex);
      auto missingNow = [&] {
        std::size_t count = 0;
        for (auto it = made.begin(); it != made.end(); it = made.upper_bound(*it))
          if (followed.items.count(*it) < made.count(*it))
            count += made.count(*it) - followed.items.count(*it);
        return count;
      };
      followed.arrived.wait_for(lock, std::chrono::seconds(30), [&] { return missingNow() == 0; });
      missing = missingNow();
      delivered = followed.items.size();
    }
    if (missing)
      qova_bench::Fail(std::to_string(missing) + " changes did not reach the long-poll callback");

    QOVAEng::RemoveQOVAConnection(handle);
    TavroQOVA::QOVAAuthentication::TerminateSession(auth);

    state.SetIterationTime(seconds);
    state.counters["ops"] = static_cast<double>(ops);
    state.counters["ops_per_s"] = static_cast<double>(ops) / seconds;
    state.counters["op_p50_ms"] = Percentile(millis, 0.5);
    state.counters["op_p99_ms"] = Percentile(millis, 0.99);
    state.counters["errors"] = static_cast<double>(errors + missing);
    state.counters["changes_made"] = static_cast<double>(made.size());
    state.counters["changes_delivered"] = static_cast<double>(delivered);
  }
}

}  // namespace

BENCHMARK(MixedOperations8Threads)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  qova_bench::EngineSetup engine("qova_load_bench");
  return qova_bench::RunWithResults(
      argc, argv,
      {{"MixedOperations8Threads", "load_8_threads", "ops_per_s", "", "", "ops/s", "-"},
       {"MixedOperations8Threads", "load_op_p99", "op_p99_ms", "", "", "ms", "-"},
       // Failed operations plus changes the callback never received.
       {"MixedOperations8Threads", "load_errors", "errors", "", "", "count", "ours <= 0"}});
}
