/*
 * Runs a SyncService in-process with no sockets. The constructor points its options at a fresh
 * temporary data folder and starts the service. Request builds an HttpRequest the way the HTTP
 * layer would, and SendAsync hands it to the service with a callback that fulfils a promise. Send
 * waits on that promise and returns the Reply. Options changed after construction only take effect
 * through Restart, which rebuilds the service over the same data folder, so state kept on disk
 * survives.
 */
#pragma once
// Drives a SyncService in-process: builds HttpRequest values, waits for the
// answer and reads it back. Each harness owns a fresh data folder.

#include <rapidjson/document.h>
#include <strings.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ContentMd5.h"
#include "HttpExchange.h"
#include "ServerOptions.h"
#include "SyncService.h"
#include "TestSupport.h"

namespace sync_test {

// The base URL the service is told it is reached at. Targets that start with it are cut back to
// their path.
constexpr char kBase[] = "https://127.0.0.1:8443";

// An answer carries either an in-memory body or a range of a file. A non-empty file means the
// content comes from that range.
struct Reply {
  int status = 0;
  devserver::HeaderList headers;
  std::string body;
  std::string file;
  std::uint64_t fileOffset = 0, fileLength = 0;

  // The first header matching the name, compared ignoring case; "" if there is none.
  std::string Header(const std::string& name) const {
    for (const auto& h : headers)
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    return std::string();
  }
  // The bytes a client would receive.
  std::string Content() const {
    // Reads fileLength bytes from fileOffset. If the file holds fewer, the string is cut to what
    // was read, so a short file gives fewer bytes rather than trailing NULs.
    if (file.empty()) return body;
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(fileOffset));
    std::string data(fileLength, '\0');
    in.read(&data[0], static_cast<std::streamsize>(fileLength));
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
  }
  rapidjson::Document Json() const {
    rapidjson::Document doc;
    // A body that is not JSON does not throw: the error is left in the returned document.
    doc.Parse(body.c_str());
    return doc;
  }
};

inline Reply ToReply(devserver::HttpResponse r) {
  Reply reply;
  reply.status = r.status;
  reply.headers = std::move(r.headers);
  reply.body = std::move(r.body);
  reply.file = std::move(r.file);
  reply.fileOffset = r.fileOffset;
  reply.fileLength = r.fileLength;
  return reply;
}

class Harness {
 public:
  // Each harness gets its own data folder. The batch delete limit is always set to 3, whatever the
  // arguments.
  explicit Harness(int longPollWaitSeconds = 30, bool faultInjection = true, int pageSize = 500)
      : folder_("sync_service") {
    options_.dataDir = folder_.Path().string();
    options_.longPollWaitSeconds = longPollWaitSeconds;
    options_.faultInjection = faultInjection;
    options_.pageSize = pageSize;
    options_.maxBatchDelete = 3;
    // The service runs from here on, so later changes made through Options() need Restart.
    Start();
  }
  ~Harness() { Stop(); }

  devserver::SyncServiceOptions& Options() { return options_; }
  const std::string DataDir() const { return options_.dataDir; }
  void Start() { service_ = std::make_unique<devserver::SyncService>(options_); }
  // Shutdown comes before the reset, so the service is stopped before it is destroyed; Stop does
  // nothing when no service exists.
  void Stop() {
    if (service_) service_->Shutdown();
    service_.reset();
  }
  void Restart() {
    Stop();
    Start();
  }
  devserver::SyncService& Service() { return *service_; }

  static devserver::HttpRequest Request(const std::string& method, const std::string& target,
                                        devserver::HeaderList headers = {}, std::string body = "",
                                        const std::string& user = "alice") {
    devserver::HttpRequest request;
    request.method = method;
    // Targets may be absolute URLs the service handed out.
    request.target = target.rfind(kBase, 0) == 0 ? target.substr(sizeof(kBase) - 1) : target;
    // The split happens at the first '?'. Without one, the path is the whole target and the query
    // is empty.
    const auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    request.query = question == std::string::npos ? "" : request.target.substr(question + 1);
    request.headers = std::move(headers);
    request.body = std::move(body);
    // The body is always held in memory, so bodySize is its length and no body file is set.
    request.bodySize = request.body.size();
    request.user = user;
    // The token is made from the user name, so each user has a fixed token.
    request.token = "token-" + user;
    request.baseUrl = kBase;
    return request;
  }

  // The promise is held through a shared pointer, so it stays alive in the copyable callback,
  // which may run on another thread after SendAsync returned.
  std::future<Reply> SendAsync(devserver::HttpRequest request) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    service_->Handle(std::move(request), [promise](devserver::HttpResponse r) {
      promise->set_value(ToReply(std::move(r)));
    });
    return future;
  }
  Reply Send(devserver::HttpRequest request) {
    auto future = SendAsync(std::move(request));
    // A late answer, arriving after the 20 s wait gave up, still goes to the promise the callback
    // holds, but nothing reads it.
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      Reply none;
      none.status = -1;  // never answered
      return none;
    }
    return future.get();
  }
  Reply Send(const std::string& method, const std::string& target,
             devserver::HeaderList headers = {}, std::string body = "",
             const std::string& user = "alice") {
    return Send(Request(method, target, std::move(headers), std::move(body), user));
  }

  // Conveniences for setting up trees.
  Reply Mkdir(const std::string& path, const std::string& user = "alice") {
    // A PUT with the resource content type and an empty body.
    return Send("PUT", "/api/v1/resources/" + path,
                {{"Content-Type", "application/vnd.corvalo.resource+json"}}, "", user);
  }
  Reply Put(const std::string& path, const std::string& content, devserver::HeaderList headers = {},
            const std::string& user = "alice") {
    return Send("PUT", "/api/v1/resources/" + path, std::move(headers), content, user);
  }
  // Sent with an empty user name.
  Reply DevChange(const std::string& json) { return Send("POST", "/_dev/change", {}, json, ""); }

 private:
  qova_test::TempFolder folder_;
  devserver::SyncServiceOptions options_;
  std::unique_ptr<devserver::SyncService> service_;
};

using qova_test::ContentMd5;

}  // namespace sync_test
