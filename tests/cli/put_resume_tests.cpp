// `qova put` of a large file killed (SIGKILL) again and again at random
// points, then run once more until it finishes: every run continues the
// pending upload, the server ends up with the file, and the bytes sent over
// all runs stay well below sending it twice. The file comes back with
// `qova get --parallel` (ranges at once) unchanged. `qova push` continues an
// upload that was killed in the same way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "CliFixture.h"
#include "LoopbackListener.h"

namespace qova_cli_test {
namespace {

// A loopback TCP relay to the development server that counts the bytes the
// client sends (TLS records and all), so a test can tell how much went out.
class CountingRelay {
 public:
  explicit CountingRelay(int targetPort) : target_(targetPort) {
    listen_ = qova_test::ListenOnLoopback(port_, "relay");
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~CountingRelay() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_);
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    for (std::thread& thread : threads) thread.join();
  }
  int Port() const { return port_; }
  uint64_t Sent() const { return sent_.load(); }

 private:
  void Accept() {
    for (;;) {
      const int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      threads_.emplace_back([this, client] { Relay(client); });
    }
  }
  void Relay(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(target_));
    if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::vector<char> buffer(1 << 16);
      // Bounded by the peers: the loop ends when either side closes.
      while (!stopping_) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(fds, 2, 100) <= 0) continue;
        bool closed = false;
        for (int i = 0; i < 2 && !closed; ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const ssize_t got = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
          if (got <= 0) {
            closed = true;
            break;
          }
          if (i == 0) sent_ += static_cast<uint64_t>(got);
          const int to = i == 0 ? server : client;
          for (ssize_t done = 0; done < got && !closed;) {
            const ssize_t n = ::send(to, buffer.data() + done, got - done, MSG_NOSIGNAL);
            if (n <= 0) closed = true;
            done += n > 0 ? n : 0;
          }
        }
        if (closed) break;
      }
    }
    if (server >= 0) ::close(server);
    ::close(client);
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;  // guarded by mutex_
};

class PutResumeTest : public CliTest {
 protected:
  // The global options with the sync service reached through `relay`.
  std::vector<std::string> ThroughRelay(const CountingRelay& relay) const {
    std::string relayed = server_->BaseUrl();
    relayed = relayed.substr(0, relayed.rfind(':') + 1) + std::to_string(relay.Port());
    std::vector<std::string> args = Base();
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--server") args[i + 1] = relayed;
    return args;
  }
};

TEST_F(PutResumeTest, KilledUploadsContinueUntilDone) {
  constexpr uint64_t kMiB = 1 << 20;
  constexpr uint64_t kSize = 200 * kMiB;
  constexpr int kKills = 20;
  // Random content, generated fast: a 1 MiB block with the block number mixed in.
  std::string content(kSize, '\0');
  {
    std::mt19937_64 bytes(7);
    std::vector<uint64_t> block(kMiB / 8);
    for (uint64_t& word : block) word = bytes();
    for (uint64_t b = 0; b < kSize / kMiB; ++b) {
      block[b % block.size()] ^= b * 0x9e3779b97f4a7c15ULL;
      std::memcpy(&content[b * kMiB], block.data(), kMiB);
    }
  }
  const std::string local = Local("big.bin");
  WriteFile(local, content);
  const std::string md5 = Md5Hex(content);
  content.clear();
  content.shrink_to_fit();

  CountingRelay relay(server_->Port());
  std::vector<std::string> args = ThroughRelay(relay);
  args.insert(args.end(),
              {"--create-root", "put", "--part-size", std::to_string(kMiB), local, "/big.bin"});

  std::mt19937 random(2026);
  std::uniform_int_distribution<uint64_t> stretch(2 * kMiB, 9 * kMiB);
  int kills = 0, resumed = 0;
  for (; kills < kKills; ++kills) {
    SCOPED_TRACE("run " + std::to_string(kills));
    const uint64_t killAt = relay.Sent() + stretch(random);
    CliChild child(args, env_);
    // Bounded: the child is killed at the byte count, or the run ends by itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (relay.Sent() < killAt && std::chrono::steady_clock::now() < deadline &&
           child.Drain(std::chrono::milliseconds(2))) {
    }
    child.Signal(SIGKILL);
    const CliRun run = child.Wait(std::chrono::seconds(10));
    ASSERT_EQ(run.termSignal, SIGKILL) << "the upload ended before it was killed: " << run.err;
    if (run.err.find("resuming at") != std::string::npos) ++resumed;
  }
  const CliRun last = RunCli(args, env_, std::chrono::seconds(240));
  ASSERT_EQ(last.exitCode, 0) << last.err;
  EXPECT_NE(last.err.find("resuming at"), std::string::npos) << last.err;
  EXPECT_GE(resumed, kKills / 2);
  EXPECT_LT(relay.Sent(), kSize + kSize / 2) << "sent " << relay.Sent() / kMiB << " MiB";
  RecordProperty("sent_mib", static_cast<int>(relay.Sent() / kMiB));

  const std::string copy = Local("copy.bin");
  std::vector<std::string> get = Base();
  get.insert(get.end(), {"get", "--parallel", "4", "/big.bin", copy});  // in ranges
  ASSERT_EQ(RunCli(get, env_, std::chrono::seconds(240)).exitCode, 0);
  EXPECT_EQ(Md5Hex(ReadFile(copy)), md5);
}

// A push killed half-way through a large file, then run again: the second run
// continues the pending upload instead of sending the file again.
TEST_F(PutResumeTest, KilledPushContinuesItsUpload) {
  constexpr uint64_t kMiB = 1 << 20;
  constexpr uint64_t kSize = 48 * kMiB;
  std::string content(kSize, '\0');
  std::mt19937_64 bytes(11);
  for (size_t i = 0; i + 8 <= content.size(); i += 8) {
    const uint64_t word = bytes();
    std::memcpy(&content[i], &word, 8);
  }
  const std::string tree = Local("tree");
  ASSERT_EQ(::mkdir(tree.c_str(), 0700), 0);
  WriteFile(tree + "/big.bin", content);
  const std::string md5 = Md5Hex(content);

  CountingRelay relay(server_->Port());
  std::vector<std::string> args = ThroughRelay(relay);
  args.insert(args.end(),
              {"--create-root", "push", "--yes", "--part-size", std::to_string(kMiB), tree});
  {
    CliChild child(args, env_);
    // Bounded: killed half-way, or the run ends by itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (relay.Sent() < kSize / 2 && std::chrono::steady_clock::now() < deadline &&
           child.Drain(std::chrono::milliseconds(2))) {
    }
    child.Signal(SIGKILL);
    const CliRun run = child.Wait(std::chrono::seconds(10));
    ASSERT_EQ(run.termSignal, SIGKILL) << "the push ended before it was killed: " << run.err;
  }
  const CliRun second = RunCli(args, env_, std::chrono::seconds(240));
  ASSERT_EQ(second.exitCode, 0) << second.err;
  // Sending the file again would make it at least one and a half times.
  EXPECT_LT(relay.Sent(), kSize + kSize / 4) << "sent " << relay.Sent() / kMiB << " MiB";

  const std::string copy = Local("copy.bin");
  std::vector<std::string> get = Base();
  get.insert(get.end(), {"get", "/big.bin", copy});
  ASSERT_EQ(RunCli(get, env_, std::chrono::seconds(240)).exitCode, 0);
  EXPECT_EQ(Md5Hex(ReadFile(copy)), md5);
}

}  // namespace
}  // namespace qova_cli_test
