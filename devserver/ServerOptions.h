#pragma once
// Command-line options of qova-devserver and the part of them each service reads.

#include <cstdint>
#include <string>
#include <vector>

namespace devserver {

struct SyncServiceOptions {
  std::string dataDir;           // absolute; the service keeps sync.db and content/ here
  int pageSize = 500;            // journal entries per page   (--page-size)
  int longPollWaitSeconds = 30;  // empty long-poll answer after (--long-poll-wait)
  std::uint64_t maxUploadSize = 5368709120ULL;  // discovery limit  (--max-upload-size)
  int maxBatchDelete = 25;                      // discovery limit            (--max-batch-delete)
  int multipartUploadThreshold = 10485760;      // discovery value        (--multipart-threshold)
  int apiMajorVersion = 0;                      // discovery "version"."major" (--api-major)
  bool faultInjection = false;                  // enables the /_dev/ control resources
  // An upload session is dropped this long after its last part (--upload-session-ttl,
  // in seconds there; milliseconds here so that tests can wait briefly).
  std::int64_t uploadSessionTtlMs = 24LL * 3600 * 1000;
  int uploadSessionCap = 64;  // open upload sessions per user   (--upload-session-cap)
};

struct ServerOptions {
  std::string dataDir;                                     // --data DIR (required)
  int port = 8443;                                         // --port N, 0 picks a free port
  std::string bindAddress = "127.0.0.1";                   // --bind ADDR (loopback only by default)
  bool plain = false;                                      // --plain: HTTP without TLS
  std::vector<std::pair<std::string, std::string>> users;  // --user NAME:PASSWORD...
  int tokenLifetimeSeconds = 3600;                         // --token-lifetime
  int workerThreads = 4;                                   // --threads
  // --public-url: the base of every link the server hands out, for a server
  // behind a proxy; empty: links follow the request's Host.
  std::string publicUrl;
  SyncServiceOptions sync;
};

// Parses argv; on a usage error returns false and sets `error` to a message
// ("help" when --help was asked for). Without any --user the one user
// alice:alice-password is added.
bool ParseServerOptions(int argc, char** argv, ServerOptions& options, std::string& error);

// The --help text.
const char* ServerUsage();

}  // namespace devserver
