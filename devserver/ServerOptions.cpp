/*
 * Turns the command line into ServerOptions and holds the --help text. One pass over argv: options
 * with a value take the next argument through the value lambda, and numeric ones go on through
 * ParseInt or ParseUnsigned. The first bad option sets `error` and stops, leaving options partly
 * filled. A repeated option overwrites the earlier value, except --user, which accumulates. After
 * the loop, --data is required and a default user is added.
 */
#include "ServerOptions.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace devserver {

namespace {

// A leading sign is refused because strtoull would accept "-1" and wrap it to a huge value. errno
// catches overflow and the end-pointer check catches trailing text such as "12abc". On failure
// `value` is left untouched.
bool ParseUnsigned(const std::string& text, unsigned long long max, unsigned long long& value) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed > max) return false;
  value = parsed;
  return true;
}

// ParseUnsigned enforces the upper bound, then `min` is compared. Both casts assume non-negative
// bounds, which every caller here keeps (min is 0 or 1). Example: "--threads 0" parses to 0, below
// 1, so it fails.
bool ParseInt(const std::string& text, int min, int max, int& value) {
  unsigned long long parsed = 0;
  if (!ParseUnsigned(text, static_cast<unsigned long long>(max), parsed) ||
      parsed < static_cast<unsigned long long>(min))
    return false;
  value = static_cast<int>(parsed);
  return true;
}

}  // namespace

const char* ServerUsage() {
  return "usage: qova-devserver --data DIR [options]\n"
         "\n"
         "Serves the identity service (/oka/...) and the sync service (/api/...) on one\n"
         "loopback port. On first start it creates a throwaway CA (DIR/ca.pem) and a server\n"
         "certificate for localhost, 127.0.0.1 and ::1; trust DIR/ca.pem in the client.\n"
         "\n"
         "  --data DIR               data folder (created 0700; keeps the databases, content,\n"
         "                           the certificates and DIR/url)\n"
         "  --port N                 port to listen on (default 8443; 0 picks a free one)\n"
         "  --bind ADDR              address to bind (default 127.0.0.1)\n"
         "  --user NAME:PASSWORD     a user who may sign in; repeatable. Without any --user\n"
         "                           one user alice:alice-password exists.\n"
         "  --plain                  HTTP without TLS\n"
         "  --fault-injection        enable the /_dev/ control resources (faults, tokens,\n"
         "                           changes as if from another device)\n"
         "  --token-lifetime S       access token lifetime in seconds (default 3600)\n"
         "  --threads N              worker threads for the handlers (default 4)\n"
         "  --page-size N            journal entries per page (default 500)\n"
         "  --long-poll-wait S       seconds before an empty long-poll answer (default 30)\n"
         "  --max-upload-size B      largest upload in bytes (default 5368709120)\n"
         "  --max-batch-delete N     largest batch deletion (default 25)\n"
         "  --multipart-threshold B  chunked-upload threshold in bytes (default 10485760)\n"
         "  --api-major N            API major version announced by discovery (default 0)\n"
         "  --upload-session-ttl S   drop an upload session S seconds after its last part,\n"
         "                           with its bytes (default 86400)\n"
         "  --upload-session-cap N   open upload sessions per user (default 64)\n"
         "  --public-url URL         base of the links the server hands out, for a server\n"
         "                           behind a proxy (default: the request's Host, else the\n"
         "                           listening address)\n"
         "  --help                   this text\n"
         "\n"
         "Registered clients: qova-desktop (no secret) and qova-test (secret\n"
         "qova-test-secret). When ready it prints \"listening on <base URL>\" and\n"
         "\"CA certificate: <path>\", and writes the base URL to DIR/url.\n";
}

bool ParseServerOptions(int argc, char** argv, ServerOptions& options, std::string& error) {
  // Advances the loop index past the value it takes, and fails with "<name> needs a value" when
  // the option is the last argument.
  auto value = [&](int& i, const char* name, std::string& out) {
    if (i + 1 >= argc) {
      error = std::string(name) + " needs a value";
      return false;
    }
    out = argv[++i];
    return true;
  };
  auto intValue = [&](int& i, const char* name, int min, int max, int& out) {
    std::string text;
    if (!value(i, name, text)) return false;
    if (!ParseInt(text, min, max, out)) {
      error = std::string(name) + ": not a number in range: " + text;
      return false;
    }
    return true;
  };

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string text;
    // Help goes through the failure path with error "help", so the caller can tell it from a real
    // usage error.
    if (arg == "--help" || arg == "-h") {
      error = "help";
      return false;
    } else if (arg == "--data") {
      if (!value(i, "--data", options.dataDir)) return false;
    } else if (arg == "--port") {
      if (!intValue(i, "--port", 0, 65535, options.port)) return false;
    } else if (arg == "--bind") {
      if (!value(i, "--bind", options.bindAddress)) return false;
    } else if (arg == "--user") {
      if (!value(i, "--user", text)) return false;
      // Splits at the first colon, so "bob:a:b" gives name "bob" and password "a:b". An empty name
      // or an empty password is refused.
      auto colon = text.find(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        error = "--user wants NAME:PASSWORD";
        return false;
      }
      std::string name = text.substr(0, colon);
      // The name becomes part of user ids and folder names: keep it simple.
      for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
        if (!ok || name == "." || name == "..") {
          error = "--user: a name holds only letters, digits, '-', '_' and '.'";
          return false;
        }
      }
      options.users.emplace_back(name, text.substr(colon + 1));
    } else if (arg == "--plain") {
      options.plain = true;
    } else if (arg == "--fault-injection") {
      options.sync.faultInjection = true;
    } else if (arg == "--token-lifetime") {
      if (!intValue(i, "--token-lifetime", 1, INT_MAX, options.tokenLifetimeSeconds)) return false;
    } else if (arg == "--threads") {
      if (!intValue(i, "--threads", 1, 256, options.workerThreads)) return false;
    } else if (arg == "--page-size") {
      if (!intValue(i, "--page-size", 1, 100000, options.sync.pageSize)) return false;
    } else if (arg == "--long-poll-wait") {
      if (!intValue(i, "--long-poll-wait", 0, 59, options.sync.longPollWaitSeconds)) return false;
    } else if (arg == "--max-upload-size") {
      if (!value(i, "--max-upload-size", text)) return false;
      unsigned long long size = 0;
      // Uses the full unsigned range rather than ParseInt, so sizes above INT_MAX, such as the
      // 5368709120 default, can be given. Zero is refused.
      if (!ParseUnsigned(text, ULLONG_MAX, size) || size == 0) {
        error = "--max-upload-size: not a positive number: " + text;
        return false;
      }
      options.sync.maxUploadSize = size;
    } else if (arg == "--max-batch-delete") {
      if (!intValue(i, "--max-batch-delete", 1, 100000, options.sync.maxBatchDelete)) return false;
    } else if (arg == "--multipart-threshold") {
      if (!intValue(i, "--multipart-threshold", 1, INT_MAX, options.sync.multipartUploadThreshold))
        return false;
    } else if (arg == "--api-major") {
      if (!intValue(i, "--api-major", 0, 1000, options.sync.apiMajorVersion)) return false;
    } else if (arg == "--upload-session-ttl") {
      int seconds = 0;
      if (!intValue(i, "--upload-session-ttl", 1, INT_MAX, seconds)) return false;
      // Computed in long long, so even INT_MAX seconds does not overflow.
      options.sync.uploadSessionTtlMs = seconds * 1000LL;
    } else if (arg == "--upload-session-cap") {
      if (!intValue(i, "--upload-session-cap", 1, 100000, options.sync.uploadSessionCap))
        return false;
    } else if (arg == "--public-url") {
      if (!value(i, "--public-url", options.publicUrl)) return false;
      while (!options.publicUrl.empty() && options.publicUrl.back() == '/')
        options.publicUrl.pop_back();
      const std::string& url = options.publicUrl;
      const std::size_t scheme = url.find("://");
      // compare(0, scheme, ...) takes the whole text before "://", so the scheme must be exactly
      // "http" or "https". A URL ending right after "://" or containing whitespace, quotes, angle
      // brackets or backslashes is refused too.
      const bool http = scheme != std::string::npos && (url.compare(0, scheme, "http") == 0 ||
                                                        url.compare(0, scheme, "https") == 0);
      // It goes into headers and JSON as it is.
      if (!http || url.size() == scheme + 3 ||
          url.find_first_of(" \t\r\n\"<>\\") != std::string::npos) {
        error = "--public-url wants http://HOST[:PORT][/PATH] or https://...";
        return false;
      }
    } else {
      error = "unknown option: " + arg;
      return false;
    }
  }
  // Checked only after every argument is read, so --data may appear anywhere.
  if (options.dataDir.empty()) {
    error = "--data DIR is required";
    return false;
  }
  if (options.users.empty()) options.users.emplace_back("alice", "alice-password");
  return true;
}

}  // namespace devserver
