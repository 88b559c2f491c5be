#pragma once
// What the development server's connections share: the server's state, its
// routing, and the request helpers of the server and its sessions.
//
// Thread safety: the fields set before the threads start are read-only
// afterwards; `sessions` is guarded by sessionsMutex; `busy` is atomic.
// Route runs on worker threads.

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HttpExchange.h"
#include "ServerOptions.h"

namespace devserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

class FaultInjector;
class IdentityService;
class SessionBase;

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kInMemoryBodyLimit = 1024 * 1024;

// Case-insensitive equality.
bool SameText(beast::string_view a, beast::string_view b);
bool StartsWith(const std::string& text, const char* prefix);
// {"error":..., "error_description":...} with `status`.
HttpResponse JsonError(int status, const char* error, const char* description);
// The request line and fields as the services see them; the body is left to
// the caller. The request's baseUrl is `publicUrl` when set, else the
// request's Host on the scheme of `ownBaseUrl` (so a client that came through
// a proxy stays on it), else `ownBaseUrl` when Host is missing or not of a
// host[:port] shape.
void ReadRequestHeader(const http::request_header<>& header, const std::string& ownBaseUrl,
                       const std::string& publicUrl, HttpRequest& request);
// A Host value of the form name, IPv4 or [IPv6], with an optional :port.
bool ValidHostValue(const std::string& host);
// The token of "X-User-Token: Bearer <token>"; "" when there is none.
std::string BearerToken(const HttpRequest& request);
bool AbsoluteTarget(const HttpRequest& request);

// What the connections share.
struct ServerState {
  ServerState(const ServerOptions& o, IdentityService& i, RequestHandler& s, FaultInjector* f)
      : options(o),
        identity(i),
        sync(s),
        faults(f),
        workers(static_cast<std::size_t>(o.workerThreads)) {}

  // Runs on a worker thread.
  void Route(HttpRequest request, const Respond& respond);

  // Set before the threads start, read-only afterwards.
  const ServerOptions options;
  IdentityService& identity;
  RequestHandler& sync;
  FaultInjector* const faults;
  std::string baseUrl;
  std::string tmpDir;
  std::uint16_t port = 0;
  std::uint64_t bodyLimit = 0;
  std::optional<ssl::context> tls;

  std::atomic<int> busy{0};  // requests read and not yet completely answered
  std::mutex sessionsMutex;
  std::vector<std::weak_ptr<SessionBase>> sessions;  // guarded by sessionsMutex

  // Declared last so that the handlers they still hold, which reach back to
  // the members above, go first.
  net::io_context ioc;
  // Keeps the I/O threads running while no operation is pending, as when the
  // listener is closed and every open connection waits for its handler.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> keepRunning;
  std::optional<tcp::acceptor> acceptor;  // used on the I/O threads once they run
  net::thread_pool workers;
  std::vector<std::thread> ioThreads;
};

}  // namespace devserver
