// shaping_proxy: a TCP proxy on loopback that makes a link slow and far away,
// for the upload benchmarks. Each byte reaches the other side `--delay-ms`
// after it arrived (a round trip through the proxy takes twice that), and each
// connection's direction carries at most `--rate` bytes per second. It works
// on TCP bytes only, so TLS passes through untouched.
//
//   shaping_proxy --target HOST:PORT [--listen PORT] [--delay-ms N] [--rate B]
//                 [--buffer B]
//   shaping_proxy --self-check [--delay-ms N] [--rate B]
//
// Prints "listening on 127.0.0.1:PORT" once it accepts (PORT 0 picks a free
// one) and runs until killed. --buffer caps the bytes held per direction
// (default 4 MiB): past it the proxy stops reading, so the sender meets the
// same back-pressure as on a long link whose window is that size. The
// self-check measures a round trip and a transfer through the proxy against
// an echo server of its own and prints RESULT lines (see bench/README.md).
//
// One thread runs everything; the self-check's client side runs on others.

#include <boost/asio.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Shape {
  std::chrono::microseconds delay{0};
  std::uint64_t rate = 0;  // bytes per second and direction; 0 unlimited
  std::size_t buffer = 4 << 20;
};

// One direction of a connection: what `from` sent, held until it is due, then
// written to `to`.
class Pipe {
 public:
  Pipe(tcp::socket& from, tcp::socket& to, const Shape& shape, std::function<void()> failed)
      : from_(from),
        to_(to),
        shape_(shape),
        timer_(from.get_executor()),
        failed_(std::move(failed)) {
    // About 10 ms of traffic per read when the rate is set, so the pacing is smooth.
    chunk_ = shape.rate ? std::clamp<std::size_t>(shape.rate / 100, 1024, 64 * 1024) : 64 * 1024;
  }

  // Every pending operation holds `owner` (the connection) alive.
  void Start(std::weak_ptr<void> owner) {
    owner_ = std::move(owner);
    Read();
  }
  bool Done() const { return eof_ && queue_.empty() && !writing_; }
  void Stop() { timer_.cancel(); }

  std::function<void()> onDone;

 private:
  struct Chunk {
    std::vector<char> bytes;
    Clock::time_point due;
  };

  void Read() {
    if (reading_ || eof_ || queued_ >= shape_.buffer) return;
    reading_ = true;
    buffer_.resize(chunk_);
    from_.async_read_some(net::buffer(buffer_), [this, keep = owner_.lock()](
                                                    boost::system::error_code ec, std::size_t n) {
      reading_ = false;
      if (ec == net::error::eof) {
        eof_ = true;
        return Write();
      }
      if (ec) return failed_();
      Take(n);
      Read();
      Write();
    });
  }

  // The bytes leave when the link is free, take n / rate to cross it, and
  // arrive `delay` later.
  void Take(std::size_t n) {
    const auto now = Clock::now();
    auto depart = std::max(now, linkFree_);
    if (shape_.rate) depart += std::chrono::microseconds(n * 1000000ULL / shape_.rate);
    linkFree_ = depart;
    queue_.push_back(
        {std::vector<char>(buffer_.begin(), buffer_.begin() + n), depart + shape_.delay});
    queued_ += n;
  }

  void Write() {
    if (writing_) return;
    if (queue_.empty()) {
      if (eof_ && !shutDown_) {
        shutDown_ = true;
        boost::system::error_code ignored;
        to_.shutdown(tcp::socket::shutdown_send, ignored);
        if (onDone) onDone();
      }
      return;
    }
    writing_ = true;
    const auto due = queue_.front().due;
    if (due > Clock::now()) {
      timer_.expires_at(due);
      timer_.async_wait([this, keep = owner_.lock()](boost::system::error_code ec) {
        writing_ = false;
        if (ec) return;
        Write();
      });
      return;
    }
    net::async_write(to_, net::buffer(queue_.front().bytes),
                     [this, keep = owner_.lock()](boost::system::error_code ec, std::size_t n) {
                       writing_ = false;
                       if (ec) return failed_();
                       queued_ -= n;
                       queue_.pop_front();
                       Read();
                       Write();
                     });
  }

  tcp::socket& from_;
  tcp::socket& to_;
  const Shape& shape_;
  net::steady_timer timer_;
  std::function<void()> failed_;
  std::size_t chunk_;
  std::vector<char> buffer_;
  std::deque<Chunk> queue_;
  std::size_t queued_ = 0;
  Clock::time_point linkFree_{};
  bool reading_ = false, writing_ = false, eof_ = false, shutDown_ = false;
  std::weak_ptr<void> owner_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket client, const Shape& shape)
      : client_(std::move(client)),
        server_(client_.get_executor()),
        up_(client_, server_, shape, [this] { Close(); }),
        down_(server_, client_, shape, [this] { Close(); }) {}

  void Start(const tcp::endpoint& target) {
    server_.async_connect(target, [this, self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return Close();
      boost::system::error_code ignored;
      client_.set_option(tcp::no_delay(true), ignored);
      server_.set_option(tcp::no_delay(true), ignored);
      auto finished = [this] {
        if (up_.Done() && down_.Done()) Close();
      };
      up_.onDone = finished;
      down_.onDone = finished;
      up_.Start(self);
      down_.Start(self);
    });
  }

 private:
  // Pending operations end with an error and release the connection.
  void Close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    client_.close(ignored);
    server_.close(ignored);
    up_.Stop();
    down_.Stop();
  }

  tcp::socket client_, server_;
  Pipe up_, down_;
  bool closed_ = false;
};

class Proxy {
 public:
  Proxy(net::io_context& io, unsigned short port, tcp::endpoint target, Shape shape)
      : acceptor_(io, tcp::endpoint(net::ip::address_v4::loopback(), port)),
        target_(std::move(target)),
        shape_(shape) {
    Accept();
  }
  unsigned short Port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (!ec) std::make_shared<Connection>(std::move(socket), shape_)->Start(target_);
      if (ec != net::error::operation_aborted) Accept();
    });
  }

  tcp::acceptor acceptor_;
  tcp::endpoint target_;
  Shape shape_;
};

// --- self-check ---------------------------------------------------------------

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Echoes what arrives on one connection, with blocking sockets.
void EchoOnce(tcp::acceptor& acceptor) {
  tcp::socket peer = acceptor.accept();
  peer.set_option(tcp::no_delay(true));
  std::vector<char> buffer(64 * 1024);
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n = peer.read_some(net::buffer(buffer), ec);
    if (ec) return;
    net::write(peer, net::buffer(buffer.data(), n), ec);
    if (ec) return;
  }
}

int SelfCheck(Shape shape) {
  net::io_context io;
  tcp::acceptor echo(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  Proxy proxy(io, 0, echo.local_endpoint(), shape);
  std::thread echoThread([&] {
    for (int i = 0; i < 2; ++i) EchoOnce(echo);
  });
  auto work = net::make_work_guard(io);
  std::thread ioThread([&] { io.run(); });
  const tcp::endpoint through(net::ip::address_v4::loopback(), proxy.Port());

  // Round trips of one byte: the median against twice the delay.
  std::vector<double> rtts;
  {
    net::io_context client;
    tcp::socket socket(client);
    socket.connect(through);
    socket.set_option(tcp::no_delay(true));
    char byte = 'x';
    for (int i = 0; i < 15; ++i) {
      const auto start = Clock::now();
      net::write(socket, net::buffer(&byte, 1));
      net::read(socket, net::buffer(&byte, 1));
      rtts.push_back(Seconds(Clock::now() - start) * 1000);
    }
  }
  std::sort(rtts.begin(), rtts.end());
  const double rtt = rtts[rtts.size() / 2];
  const double wantRtt = 2 * std::chrono::duration<double, std::milli>(shape.delay).count();

  // A transfer of about two seconds' worth, echoed back: each direction paces
  // it, so the echo returns at about the rate once the pipe is full.
  double rate = 0;
  if (shape.rate) {
    const std::size_t total = std::min<std::uint64_t>(2 * shape.rate, 256 << 20);
    net::io_context client;
    tcp::socket socket(client);
    socket.connect(through);
    std::thread sender([&] {
      std::vector<char> data(total, 'r');
      net::write(socket, net::buffer(data));
      socket.shutdown(tcp::socket::shutdown_send);
    });
    std::vector<char> buffer(64 * 1024);
    std::size_t got = 0, firstBytes = 0;
    Clock::time_point first{}, last{};
    boost::system::error_code ec;
    while (got < total) {
      const std::size_t n = socket.read_some(net::buffer(buffer), ec);
      if (ec) break;
      last = Clock::now();
      if (got == 0) {
        first = last;
        firstBytes = n;
      }
      got += n;
    }
    sender.join();
    if (got == total && last > first) rate = (got - firstBytes) / Seconds(last - first);
  }
  work.reset();
  io.stop();
  ioThread.join();
  echo.close();
  echoThread.detach();  // blocked in accept when no transfer ran

  std::printf("round trip %.1f ms (configured %.1f ms)\n", rtt, wantRtt);
  std::printf(
      "RESULT name=shaping_proxy_rtt ours=%.2f peer=%.2f unit=ms ratio=%.3f goal=ratio <= 1.2\n",
      rtt, wantRtt, wantRtt > 0 ? rtt / wantRtt : 0.0);
  if (shape.rate) {
    std::printf("rate %.2f MB/s (configured %.2f MB/s)\n", rate / 1e6, shape.rate / 1e6);
    std::printf(
        "RESULT name=shaping_proxy_rate ours=%.3f peer=%.3f unit=MB/s ratio=%.3f goal=ratio >= "
        "0.85\n",
        rate / 1e6, shape.rate / 1e6, rate / shape.rate);
  }
  return rate > 0 ? 0 : 1;  // 1: the transfer did not come back whole
}

bool Number(const char* text, std::uint64_t& value) {
  char* end = nullptr;
  value = std::strtoull(text, &end, 10);
  if (end == text) return false;
  if (*end == 'k' || *end == 'K')
    value *= 1000, ++end;
  else if (*end == 'M')
    value *= 1000000, ++end;
  return *end == '\0';
}

int Usage() {
  std::fputs(
      "usage: shaping_proxy --target HOST:PORT [--listen PORT] [--delay-ms N] [--rate B]\n"
      "                     [--buffer B]\n"
      "       shaping_proxy --self-check [--delay-ms N] [--rate B]\n"
      "  --listen PORT   port on 127.0.0.1 (default 0: a free one, printed)\n"
      "  --delay-ms N    one-way delay of every byte, both directions (round trip 2N)\n"
      "  --rate B        bytes per second per connection and direction (k, M suffixes;\n"
      "                  default 0: unlimited)\n"
      "  --buffer B      bytes held per direction before reading stops (default 4M)\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Shape shape;
  std::uint64_t port = 0;
  std::string target;
  bool selfCheck = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::uint64_t value = 0;
    const bool hasValue = i + 1 < argc && Number(argv[i + 1], value);
    if (arg == "--self-check") {
      selfCheck = true;
    } else if (arg == "--target" && i + 1 < argc) {
      target = argv[++i];
    } else if (arg == "--listen" && hasValue && value <= 65535) {
      port = value, ++i;
    } else if (arg == "--delay-ms" && hasValue && value <= 60000) {
      shape.delay = std::chrono::milliseconds(value), ++i;
    } else if (arg == "--rate" && hasValue) {
      shape.rate = value, ++i;
    } else if (arg == "--buffer" && hasValue && value >= 1024) {
      shape.buffer = static_cast<std::size_t>(value), ++i;
    } else {
      return Usage();
    }
  }
  try {
    if (selfCheck) {
      if (shape.delay.count() == 0) shape.delay = std::chrono::milliseconds(25);
      if (shape.rate == 0) shape.rate = 10000000;
      return SelfCheck(shape);
    }
    const std::size_t colon = target.rfind(':');
    std::uint64_t targetPort = 0;
    if (colon == std::string::npos || !Number(target.c_str() + colon + 1, targetPort) ||
        targetPort == 0 || targetPort > 65535)
      return Usage();
    net::io_context io;
    tcp::resolver resolver(io);
    const auto resolved = resolver.resolve(target.substr(0, colon), std::to_string(targetPort));
    Proxy proxy(io, static_cast<unsigned short>(port), *resolved.begin(), shape);
    std::printf("listening on 127.0.0.1:%u\n", proxy.Port());
    std::fflush(stdout);
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shaping_proxy: %s\n", e.what());
    return 1;
  }
  return 0;
}
