// Raw bytes as one HTTP request to the development server, through its
// in-process entry: parsing, limits, routing, the identity service, the sync
// service and the control resources. "@TOKEN@" in the input stands for a
// valid access token of the one user, so inputs reach the signed-in routes.

#include <rapidjson/document.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "DevHttpServer.h"
#include "FaultInjector.h"
#include "IdentityService.h"
#include "SyncService.h"

namespace {

struct Server {
  std::string folder;
  devserver::ServerOptions options;
  std::unique_ptr<devserver::IdentityService> identity;
  std::unique_ptr<devserver::SyncService> sync;
  devserver::FaultInjector faults;
  std::unique_ptr<devserver::DevHttpServer> http;
  std::string token;

  Server() {
    char name[] = "/tmp/qova_fuzz_devserver_XXXXXX";
    if (!::mkdtemp(name)) std::abort();
    folder = name;
    options.dataDir = folder;
    options.plain = true;
    options.port = 8080;
    options.users = {{"alice", "alice-pw"}};
    options.sync.dataDir = folder;
    options.sync.faultInjection = true;
    // Held polls answer soon, so few stay held while inputs go on.
    options.sync.longPollWaitSeconds = 1;
    options.sync.pageSize = 5;
    identity =
        std::make_unique<devserver::IdentityService>(folder + "/identity.db", options.users, 3600);
    sync = std::make_unique<devserver::SyncService>(options.sync);
    http = std::make_unique<devserver::DevHttpServer>(options, *identity, *sync, &faults, nullptr);

    const std::string body = "client_id=qova-desktop&username=alice&password=alice-pw";
    devserver::HttpResponse answer = Send(
        "POST /oka/login/v1/token HTTP/1.1\r\nHost: x\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    rapidjson::Document json;
    json.Parse(answer.body.c_str());
    if (answer.status != 200 || !json.IsObject() || !json.HasMember("access_token") ||
        !json["access_token"].IsString())
      std::abort();
    token = json["access_token"].GetString();
  }

  ~Server() {
    sync->Shutdown();
    http.reset();
    sync.reset();
    identity.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // The answer, or status 0 when the request is still held (a long poll,
  // answered later on the hub's thread).
  devserver::HttpResponse Send(const std::string& bytes) {
    auto promise = std::make_shared<std::promise<devserver::HttpResponse>>();
    auto answered = std::make_shared<std::atomic<int>>(0);
    std::future<devserver::HttpResponse> future = promise->get_future();
    http->HandleBytes(bytes, [promise, answered](devserver::HttpResponse response) {
      if (answered->fetch_add(1) != 0) std::abort();  // answered twice
      promise->set_value(std::move(response));
    });
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      devserver::HttpResponse held;
      held.status = 0;
      return held;
    }
    devserver::HttpResponse response = future.get();
    if (response.status < 100 || response.status > 599) std::abort();
    return response;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server server;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = bytes.find("@TOKEN@"); at != std::string::npos;
       at = bytes.find("@TOKEN@", at + server.token.size()))
    bytes.replace(at, 7, server.token);
  server.Send(bytes);
  return 0;
}
