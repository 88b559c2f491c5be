/*
 * Runs the listener and the I/O threads over Boost.Asio and Beast; all state lives in Impl, which
 * is ServerState plus the accept loop. Start binds the acceptor, begins accepting and runs the
 * io_context on two to four threads. Each accepted socket becomes a session on its own strand and
 * is registered as a weak pointer so that Stop can close it. HandleBytes sends a byte string
 * through the same limits, fault replacement and Route, without a socket.
 */
#include "DevHttpServer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <type_traits>
#include <vector>

#include "CertificateAuthority.h"
#include "FaultInjector.h"
#include "HttpExchange.h"
#include "IdentityService.h"
#include "HttpSession.h"
#include "ServerState.h"
#include "StreamedBody.h"

namespace devserver {

struct DevHttpServer::Impl : ServerState {
  using ServerState::ServerState;
  void Accept();
  void Register(const std::shared_ptr<SessionBase>& session);
};

void DevHttpServer::Impl::Register(const std::shared_ptr<SessionBase>& session) {
  std::lock_guard<std::mutex> lock(sessionsMutex);
  // The list holds weak pointers, and ended sessions are pruned only when its size is a multiple
  // of 256 from 256 up, such as 256 or 512 entries.
  if (sessions.size() >= 256 && (sessions.size() & 255) == 0) {
    sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                  [](const std::weak_ptr<SessionBase>& s) { return s.expired(); }),
                   sessions.end());
  }
  sessions.push_back(session);
}

void DevHttpServer::Impl::Accept() {
  acceptor->async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    // Closing the acceptor cancels the pending accept with operation_aborted, which ends the loop;
    // any other accept error drops only that socket, and accepting goes on.
    if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
    if (!ec) {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      Register(StartSession(*this, std::move(socket), tls ? &*tls : nullptr));
    }
    Accept();
  });
}

DevHttpServer::DevHttpServer(const ServerOptions& options, IdentityService& identity,
                             RequestHandler& sync, FaultInjector* faults,
                             const ServerCertificate* certificate)
    : impl_(std::make_unique<Impl>(options, identity, sync, faults)) {
  if (certificate) {
    // The options turn off SSLv2, SSLv3, TLS 1.0 and TLS 1.1, leaving only newer protocol
    // versions.
    impl_->tls.emplace(ssl::context::tls_server);
    auto& ctx = *impl_->tls;
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                    ssl::context::single_dh_use);
    // Idle connections (held long polls) give their TLS record buffers back.
    SSL_CTX_set_mode(ctx.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    try {
      ctx.use_certificate_chain_file(certificate->certificateFile);
      ctx.use_private_key_file(certificate->keyFile, ssl::context::pem);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("cannot load the server certificate: ") + e.what());
    }
  }
}

DevHttpServer::~DevHttpServer() { Stop(0); }

void DevHttpServer::Start() {
  Impl& s = *impl_;
  // mkdir's result is not checked, so an existing folder is simply reused.
  s.tmpDir = s.options.dataDir + "/tmp";
  ::mkdir(s.tmpDir.c_str(), 0700);
  // Bodies of requests a crash or a kill cut short.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(s.tmpDir, ignored))
    if (entry.path().filename().string().rfind("body-", 0) == 0)
      std::filesystem::remove(entry.path(), ignored);
  // Large enough for any upload the sync service accepts plus its framing;
  // the service itself answers 413 to what it finds too large.
  s.bodyLimit = s.options.sync.maxUploadSize + 1024 * 1024;
  try {
    auto address = net::ip::make_address(s.options.bindAddress);
    tcp::endpoint endpoint(address, static_cast<unsigned short>(s.options.port));
    s.acceptor.emplace(s.ioc);
    s.acceptor->open(endpoint.protocol());
    s.acceptor->set_option(net::socket_base::reuse_address(true));
    s.acceptor->bind(endpoint);
    s.acceptor->listen(net::socket_base::max_listen_connections);
    // Reading the bound port back gives the real port when the options ask for port 0 and the
    // system chooses.
    s.port = s.acceptor->local_endpoint().port();
    std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    s.baseUrl = std::string(s.tls ? "https" : "http") + "://" + host + ":" + std::to_string(s.port);
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot listen on " + s.options.bindAddress + ":" +
                             std::to_string(s.options.port) + ": " + e.what());
  }
  // The work guard keeps ioc.run from returning while no connection is open; Stop resets it.
  s.keepRunning.emplace(s.ioc.get_executor());
  s.Accept();
  // hardware_concurrency may return 0, which still gives 2 threads; 8 cores give 4.
  unsigned threads = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
  for (unsigned i = 0; i < threads; ++i) s.ioThreads.emplace_back([&s] { s.ioc.run(); });
}

void DevHttpServer::HandleBytes(const std::string& bytes, Respond respond) {
  Impl& s = *impl_;
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kInMemoryBodyLimit);
  parser.eager(true);
  beast::error_code ec;
  std::size_t used = 0;
  // The loop ends at the last byte, at a complete request or on an error; need_more with nothing
  // consumed means the parser waits for bytes the string does not hold.
  while (used < bytes.size() && !parser.is_done()) {
    std::size_t n = parser.put(net::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) {
      ec = {};
      if (n == 0) break;  // the rest of the request never arrives
    } else if (ec) {
      break;
    }
  }
  // What a connection would see when the peer closes after these bytes.
  if (!ec && !parser.is_done()) {
    // put_eof requires that some bytes were parsed; nothing at all is a
    // truncated request as well.
    if (parser.got_some())
      parser.put_eof(ec);
    else
      ec = http::error::partial_message;
  }
  if (ec == http::error::header_limit)
    return respond(JsonError(431, "invalid_request", "request header too large"));
  if (ec == http::error::body_limit)
    return respond(JsonError(413, "invalid_request", "request body too large"));
  if (ec || !parser.is_done())
    return respond(JsonError(400, "invalid_request", "malformed request"));

  HttpRequest request;
  std::string base = s.baseUrl;
  if (base.empty())  // not started: the address it would listen on
    base = std::string(s.tls ? "https" : "http") + "://" + s.options.bindAddress + ":" +
           std::to_string(s.options.port);
  ReadRequestHeader(parser.get(), base, s.options.publicUrl, request);
  request.body = std::move(parser.get().body());
  request.bodySize = request.body.size();
  if (!AbsoluteTarget(request))
    return respond(JsonError(400, "bad_request", "the target must be an absolute path"));
  // Injected faults skip the control resources, and only a fault that replaces the answer applies
  // here, since delays and resets need a socket.
  if (s.faults && !StartsWith(request.path, "/_dev/")) {
    std::optional<Fault> fault = s.faults->Take(request.method, request.path);
    if (fault && fault->Replaces()) return respond(fault->MakeResponse());
  }
  s.Route(std::move(request), respond);
}

std::string DevHttpServer::BaseUrl() const { return impl_->baseUrl; }

std::uint16_t DevHttpServer::Port() const { return impl_->port; }

void DevHttpServer::StopAccepting() {
  Impl& s = *impl_;
  if (!s.acceptor) return;
  // Without running I/O threads a posted close would never run, so the acceptor is closed
  // directly; otherwise the close runs on the io_context and this thread waits for it.
  if (s.ioThreads.empty() || s.ioc.stopped()) {
    beast::error_code ignored;
    s.acceptor->close(ignored);
    return;
  }
  std::promise<void> closed;
  net::post(s.ioc, [&s, &closed] {
    beast::error_code ignored;
    s.acceptor->close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
}

void DevHttpServer::Stop(int graceMs) {
  Impl& s = *impl_;
  // Returns at once when Start never ran or Stop already ran, since both leave ioThreads empty;
  // the destructor's Stop(0) then does nothing.
  if (s.ioThreads.empty()) return;
  StopAccepting();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  while (s.busy.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    std::lock_guard<std::mutex> lock(s.sessionsMutex);
    for (auto& weak : s.sessions)
      if (auto session = weak.lock()) session->Close();
    s.sessions.clear();
  }
  s.workers.join();
  s.keepRunning.reset();
  s.ioc.stop();
  for (auto& thread : s.ioThreads) thread.join();
  s.ioThreads.clear();
}

}  // namespace devserver
