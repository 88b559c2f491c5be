#pragma once
// The HTTP/1.1 front of the development server: TLS (or plain HTTP), keep-alive,
// request bodies in memory, in a temporary file or, for a signed-in API request
// the sync handler takes on its header (RequestHandler::OpenBodySink), into the
// handler's sink while they arrive; routing to the services, injected faults,
// and one log line per request on stdout.
//
// Routes: /oka/... -> identity service; /_dev/faults and /_dev/tokens/... ->
// the control resources (404 without fault injection); /api/... -> the sync
// handler once "X-User-Token: Bearer <token>" is valid (401 otherwise); other
// /_dev/... -> the sync handler; anything else 404.
//
// Thread safety: Start, StopAccepting and Stop are called from one thread (the
// one that owns the server). Connections run on a few I/O threads, each on its
// own strand; handlers run on a worker pool and may answer from any thread.

#include <cstdint>
#include <memory>
#include <string>

#include "HttpExchange.h"
#include "ServerOptions.h"

namespace devserver {

class FaultInjector;
class IdentityService;
struct ServerCertificate;

class DevHttpServer {
 public:
  // The services are borrowed and must outlive the server; `faults` is null
  // without fault injection, `certificate` null with --plain.
  DevHttpServer(const ServerOptions& options, IdentityService& identity, RequestHandler& sync,
                FaultInjector* faults, const ServerCertificate* certificate);
  ~DevHttpServer();
  DevHttpServer(const DevHttpServer&) = delete;
  DevHttpServer& operator=(const DevHttpServer&) = delete;

  // Binds, listens and starts the threads. Throws std::runtime_error when the
  // address cannot be bound or the certificate cannot be loaded.
  void Start();
  // "https://127.0.0.1:PORT" (or http:// with --plain), valid after Start.
  std::string BaseUrl() const;
  std::uint16_t Port() const;
  // Closes the listener; connections in progress go on.
  void StopAccepting();
  // Gives answers in flight up to `graceMs` to leave, then closes every
  // connection and joins all threads. Call after the handlers have answered
  // what they hold (SyncService::Shutdown).
  void Stop(int graceMs = 2000);

  // Reads `bytes` as one request and answers it through `respond`, with the
  // parsing, limits, injected replacement answers and routing of a connection
  // but without a socket: no Start needed, no delays, trickles or resets, and
  // a body beyond the in-memory limit is refused with 413. `respond` may run
  // later on another thread (a held long poll). For fuzzing and tests.
  void HandleBytes(const std::string& bytes, Respond respond);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devserver
