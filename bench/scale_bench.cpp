// One process following many connections (QOVA_SCALE_CONNECTIONS, default
// 200), each with its long-poll worker, against the development server on
// loopback TLS.
//
// Each connection belongs to a user of its own (u0, u1 ...), signed in with a
// session of its own: a change wakes exactly the one poll it concerns, so the
// time measured is one change's path through server, long poll, journal read
// and callback, not the queueing of 200 workers that share one user's lock
// and journal.
//
// Reported:
//  - latency_p50_ms, latency_p99_ms: from just before a change is made (as
//    another device, through /_dev/change) to the arrival of the changed item
//    at the connection's change callback; one change at a time, round robin
//    over the connections (QOVA_SCALE_PROBES, default 400);
//  - idle_cpu_pct: this process's CPU time (user + system, getrusage) over an
//    idle window (QOVA_SCALE_IDLE_S, default 10 s) while every poll is held,
//    as a percentage of one core; the server's own share is server_cpu_pct.
//    The server answers an unchanged poll after its default 30 s, so the
//    window includes the re-polls that an idle client really makes;
//  - held_polls at the start of the window, rss_MiB of this process.
// A change that does not reach its callback within 10 s, or reaches another
// connection's callback, fails the run (exit status 1). There is no peer
// program for these figures.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchResult.h"
#include "DevServer.h"
#include "EngineBench.h"

using qova_bench::U;
using TavroQOVA::QOVAEng;
using TavroQOVA::QOVAError;
using TavroQOVA::QOVAFileObj;
using TavroQOVA::QOVAFileObjList;

namespace {

using Clock = std::chrono::steady_clock;

int EnvInt(const char* name, int fallback) {
  const char* text = ::getenv(name);
  const int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

// Arrival times of probe items ("probe-<connection>-<n>.txt"), shared by
// every connection's callback.
struct Arrivals {
  std::mutex mutex;
  std::condition_variable arrived;
  std::map<std::string, Clock::time_point> at;
  std::vector<std::string> misdelivered;
};

struct Follower {
  Arrivals* arrivals = nullptr;
  std::string prefix;  // "probe-<connection>-"

  static QOVAError Callback(QOVAFileObjList& items, void* data) {
    const Clock::time_point now = Clock::now();
    auto* self = static_cast<Follower*>(data);
    std::lock_guard<std::mutex> lock(self->arrivals->mutex);
    for (const QOVAFileObj& item : items) {
      const std::string name = U(item.Name);
      if (name.rfind("probe-", 0) != 0) continue;
      if (name.rfind(self->prefix, 0) != 0)
        self->arrivals->misdelivered.push_back(self->prefix + " got " + name);
      self->arrivals->at.emplace(name, now);
    }
    self->arrivals->arrived.notify_all();
    return QOVAError(TavroQOVA::QOVA_OK);
  }
};

double ProcessCpuSecondsOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields from the state (3) on; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

struct Connection {
  TavroQOVA::QOVAAuthHandle auth;
  TavroQOVA::QOVAHandle handle;
  Follower follower;
};

// Removes every connection and session, also when the run ends early.
struct Connections {
  std::vector<std::unique_ptr<Connection>> list;
  ~Connections() {
    for (auto& connection : list) {
      if (!connection->handle.Id().empty()) QOVAEng::RemoveQOVAConnection(connection->handle);
      if (!connection->auth.AuthKey().empty())
        TavroQOVA::QOVAAuthentication::TerminateSession(connection->auth);
    }
  }
};

void FollowManyConnections(benchmark::State& state) {
  const int count = EnvInt("QOVA_SCALE_CONNECTIONS", 200);
  const int probes = EnvInt("QOVA_SCALE_PROBES", 400);
  const int idleSeconds = EnvInt("QOVA_SCALE_IDLE_S", 10);
  for (auto _ : state) {
    qova_test::DevServerOptions options;
    options.users.clear();
    for (int i = 0; i < count; ++i)
      options.users.push_back("u" + std::to_string(i) + ":pw" + std::to_string(i));
    qova_test::DevServer server(options);
    ::setenv("QOVA_CA_FILE", server.CaFile().c_str(), 1);
    qova_bench::DevControlClient control(server.BaseUrl(), server.CaFile());

    Arrivals arrivals;
    Connections connections;
    const Clock::time_point setupStart = Clock::now();
    for (int i = 0; i < count; ++i) {
      auto connection = std::make_unique<Connection>();
      const std::string user = "u" + std::to_string(i);
      connection->follower.arrivals = &arrivals;
      connection->follower.prefix = "probe-" + std::to_string(i) + "-";
      const QOVAError connected =
          qova_bench::SignInAndConnect(server.BaseUrl(), user, "pw" + std::to_string(i), "Root",
                                       "scale-device", connection->auth, connection->handle);
      connections.list.push_back(std::move(connection));
      if (connected.GetQOVAError() != TavroQOVA::QOVA_OK)
        return state.SkipWithError(("connection " + user + " failed: error type " +
                                    std::to_string(connected.GetQOVAError()))
                                       .c_str());
      Connection& added = *connections.list.back();
      if (QOVAEng::RegisterLongPoll(added.handle, &Follower::Callback, &added.follower)
              .GetQOVAError() != TavroQOVA::QOVA_OK)
        return state.SkipWithError(("RegisterLongPoll of " + user + " failed").c_str());
    }
    // Every worker has made its catch-up read and waits in a long poll.
    int held = 0;
    for (int round = 0; round < 300 && (held = control.HeldPolls()) < count; ++round)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (held < count)
      return state.SkipWithError(("only " + std::to_string(held) + " polls held").c_str());
    const double setupSeconds = std::chrono::duration<double>(Clock::now() - setupStart).count();

    // Idle: nothing changes, every poll is held.
    const double cpuBefore = qova_bench::ProcessCpuSeconds();
    const double serverBefore = ProcessCpuSecondsOf(server.Pid());
    const Clock::time_point idleStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const double idleWall = std::chrono::duration<double>(Clock::now() - idleStart).count();
    const double idleCpu = qova_bench::ProcessCpuSeconds() - cpuBefore;
    const double serverCpu = ProcessCpuSecondsOf(server.Pid()) - serverBefore;

    // Change-to-callback latency, one change at a time.
    std::vector<double> latencies;
    int missed = 0;
    for (int n = 0; n < probes; ++n) {
      const int target = n % count;
      const std::string name = "probe-" + std::to_string(target) + "-" + std::to_string(n) + ".txt";
      const std::string body = R"({"user":"u)" + std::to_string(target) +
                               R"(","op":"create","path":"Root/)" + name + R"(","content":"x"})";
      const Clock::time_point made = Clock::now();
      control.Call("POST", "/_dev/change", body);
      std::unique_lock<std::mutex> lock(arrivals.mutex);
      if (!arrivals.arrived.wait_for(lock, std::chrono::seconds(10),
                                     [&] { return arrivals.at.count(name) > 0; })) {
        ++missed;
        continue;
      }
      latencies.push_back(
          std::chrono::duration<double, std::milli>(arrivals.at[name] - made).count());
    }
    if (missed)
      qova_bench::Fail(std::to_string(missed) +
                       " changes did not reach their callback within 10 s");
    {
      std::lock_guard<std::mutex> lock(arrivals.mutex);
      for (const std::string& wrong : arrivals.misdelivered)
        qova_bench::Fail("misdelivered: " + wrong);
    }

    state.SetIterationTime(idleWall);
    state.counters["connections"] = count;
    state.counters["setup_s"] = setupSeconds;
    state.counters["held_polls"] = held;
    state.counters["idle_cpu_pct"] = 100.0 * idleCpu / idleWall;
    state.counters["server_cpu_pct"] = 100.0 * serverCpu / idleWall;
    state.counters["latency_p50_ms"] = Percentile(latencies, 0.5);
    state.counters["latency_p99_ms"] = Percentile(latencies, 0.99);
    state.counters["missed"] = missed;
    state.counters["rss_MiB"] = ResidentMiB();
  }
}

}  // namespace

BENCHMARK(FollowManyConnections)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  // Each held poll is one connection; 200 of them and the server's side fit
  // in the usual 1,024 descriptors, but leave room.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max &&
      limit.rlim_cur < 8192) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  qova_bench::EngineSetup engine("qova_scale_bench");
  return qova_bench::RunWithResults(
      argc, argv,
      {{"FollowManyConnections", "scale_latency_p50", "latency_p50_ms", "", "", "ms", "-"},
       {"FollowManyConnections", "scale_latency_p99", "latency_p99_ms", "", "", "ms", "-"},
       {"FollowManyConnections", "scale_idle_cpu", "idle_cpu_pct", "", "", "%core", "-"}});
}
