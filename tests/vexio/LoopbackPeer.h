#pragma once
// A scriptable plain-HTTP/1.1 peer on 127.0.0.1 for behaviour a real server
// does not show on demand: trickling or silent answers, connections closed
// in the middle of a body, the chunked-upload protocol. Each request goes to
// the handler, which writes whatever bytes it likes and may close the
// connection; connections are kept alive otherwise.
//
// Thread safety: one acceptor thread and one thread per connection; the
// handler runs on those and must be thread-safe. Requests() and
// Connections() may be called from any thread. The destructor stops
// everything and joins the threads (handlers must watch Stopping()).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LoopbackListener.h"

namespace qova_test {

struct PeerRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // 1 for the first connection, 2 for the next ...

  std::string Path() const { return target.substr(0, target.find('?')); }
  std::string Query() const {
    const auto mark = target.find('?');
    return mark == std::string::npos ? std::string() : target.substr(mark + 1);
  }
  bool Has(const std::string& name) const {
    for (const auto& header : headers)
      if (strcasecmp(header.first.c_str(), name.c_str()) == 0) return true;
    return false;
  }
  std::string Header(const std::string& name) const {
    for (const auto& header : headers)
      if (strcasecmp(header.first.c_str(), name.c_str()) == 0) return header.second;
    return std::string();
  }
};

class PeerConnection {
 public:
  PeerConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // Closes with a reset (RST) rather than an orderly end.
  void Reset() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
  }
  void Close() { closed_ = true; }
  bool Closed() const { return closed_; }
  bool Stopping() const { return stopping_.load(); }
  // Waits up to `ms` for the client to close the connection; true when it did.
  bool WaitClosed(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end && !stopping_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char byte;
        const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK);
        if (n <= 0) return true;
      }
    }
    return false;
  }
  // Sleeps up to `ms`, returning early (false) when the peer stops.
  bool Pause(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (stopping_.load()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  bool closed_ = false;
};

class LoopbackPeer {
 public:
  using Handler = std::function<void(const PeerRequest&, PeerConnection&)>;

  explicit LoopbackPeer(Handler handler) : handler_(std::move(handler)) {
    listen_ = qova_test::ListenOnLoopback(port_, "loopback peer");
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~LoopbackPeer() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_);
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (std::thread& thread : threads) thread.join();
  }

  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  int Connections() const { return connections_.load(); }
  std::vector<PeerRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  static std::string Response(int status, const std::string& reason,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& header : headers) out += header.first + ": " + header.second + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return out;
  }

 private:
  void Accept() {
    for (;;) {
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;  // shut down
      if (stopping_) {
        ::close(fd);
        return;
      }
      const int number = ++connections_;
      std::lock_guard<std::mutex> lock(mutex_);
      open_.push_back(fd);
      threads_.emplace_back([this, fd, number] { Serve(fd, number); });
    }
  }

  // Reads one request; false when the connection ended.
  bool ReadRequest(int fd, std::string& buffer, PeerRequest& request) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(fd, buffer)) return false;
    }
    const std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    request.method = first.substr(0, sp1);
    request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    while (lineEnd != std::string::npos) {
      const size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line =
          head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      size_t value = colon + 1;
      while (value < line.size() && line[value] == ' ') ++value;
      request.headers.emplace_back(line.substr(0, colon), line.substr(value));
    }
    const std::string length = request.Header("Content-Length");
    const size_t want = length.empty() ? 0 : std::stoull(length);
    while (buffer.size() < want)
      if (!Fill(fd, buffer)) return false;
    request.body = buffer.substr(0, want);
    buffer.erase(0, want);
    return true;
  }

  bool Fill(int fd, std::string& buffer) {
    char chunk[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (stopping_) return false;
      if (ready <= 0) continue;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  void Serve(int fd, int number) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string buffer;
    PeerConnection connection(fd, stopping_);
    for (;;) {
      PeerRequest request;
      request.connection = number;
      if (!ReadRequest(fd, buffer, request)) break;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      handler_(request, connection);
      if (connection.Closed() || stopping_) break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = open_.begin(); it != open_.end(); ++it)
      if (*it == fd) {
        open_.erase(it);
        break;
      }
    ::close(fd);
  }

  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<int> open_;              // guarded by mutex_
  std::vector<std::thread> threads_;   // guarded by mutex_
  std::vector<PeerRequest> requests_;  // guarded by mutex_
};

}  // namespace qova_test
