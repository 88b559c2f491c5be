#pragma once
// What the development server's HTTP layer hands to the services behind it and
// what they hand back. Kept free of Beast and Asio so the services compile
// without them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace devserver {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Takes a request body while it arrives, in place of `body` or `bodyFile`, for
// a request the service accepted on its header alone. Called on one I/O thread
// at a time. Destroyed without Finish when the body was cut short (reset,
// time-out): the sink must then leave no trace the service relies on.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The next bytes, in order; false drops the connection (as a temporary file
  // that cannot be written does).
  virtual bool Write(const char* data, std::size_t size) = 0;
  // The whole body arrived; false drops the connection.
  virtual bool Finish() = 0;
};

struct HttpRequest {
  std::string method;  // "GET", "PUT", ...
  std::string target;  // raw request target: "/api/v1/resources/a%20b?x=1"
  std::string path;    // target before "?", still percent-encoded
  std::string query;   // target after "?", raw ("" when none)
  HeaderList headers;  // in arrival order
  // The body is in `body` when it is small; a large one was streamed to
  // `bodyFile` (a file under the data folder's tmp/ owned by the HTTP layer,
  // removed after the answer unless the handler renamed it away).
  std::string body;
  std::string bodyFile;
  std::uint64_t bodySize = 0;  // when asked for a sink: the announced Content-Length
  // Set instead of `body`/`bodyFile` when the body went to the sink the
  // handler gave for this request (RequestHandler::OpenBodySink).
  std::shared_ptr<BodySink> sink;
  std::string user;     // signed-in user of a sync request (set by the HTTP layer)
  std::string token;    // the bearer token that request carried
  std::string baseUrl;  // "https://127.0.0.1:8443" as clients reach this server, no "/" at the end

  // Case-insensitive header look-up; "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct HttpResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
  // When `file` is set, the answer's body is that file's bytes
  // [fileOffset, fileOffset + fileLength), streamed from disk.
  std::string file;
  std::uint64_t fileOffset = 0;
  std::uint64_t fileLength = 0;

  void SetHeader(const std::string& name, const std::string& value);
};

// Called exactly once per request, from any thread.
using Respond = std::function<void(HttpResponse)>;

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Runs on a worker thread of the server and may block (database, files). A
  // handler that must wait (a long poll) keeps `respond` and calls it later.
  virtual void Handle(HttpRequest request, Respond respond) = 0;

  // Asked on an I/O thread once the header of a signed-in /api/ request with
  // a body of known length has arrived and no queued fault matches it (`user`
  // and `token` set, `bodySize` the announced length, no body yet). A sink
  // takes the body as it arrives; nullptr (the default) leaves it to `body` or
  // `bodyFile`. Must not block for long and must not throw.
  virtual std::shared_ptr<BodySink> OpenBodySink(const HttpRequest& head) { return nullptr; }
};

}  // namespace devserver
