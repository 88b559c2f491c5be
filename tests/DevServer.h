#pragma once
// qova_test::DevServer: runs the development server (qova-devserver) as a child
// process for one test or test suite.
//
//   qova_test::DevServer server;                 // alice:alice-pw, bob:bob-pw, faults on
//   std::string token = server.SignIn("alice", "alice-pw");
//   server.InjectFault(R"({"method":"GET","path":"/api/v1/*","status":503})");
//   ... requests to server.BaseUrl() trusting server.CaFile() ...
//
// The constructor starts the binary with --port 0 and the given users and
// flags, and waits (at most 20 s) for its "listening on <URL>" line; it throws
// std::runtime_error when the server does not come up. The server's output goes
// and its errors go to <data>/devserver.log. Stop() sends SIGTERM and waits (SIGKILL after 10 s);
// Restart() starts it again on the same data folder, on the same port when that
// is still free. The data folder is a fresh temporary one unless given, and is
// removed at the end only when it was temporary. The child gets SIGTERM if the
// thread that started it ends (so start it from the test's main thread, or
// from one that outlives the server).
//
// Control() and InjectFault() call the /_dev/ control resources:
//   POST   /_dev/faults         {"method":"GET"|"*", "path":"<glob, * matches anything>",
//                                "count":1, "status":503, "retryAfter":"5", "body":"...",
//                                "delayMs":100, "resetAfterBytes":0, "resetBeforeEnd":1,
//                                "location":"<URL>", "notJson":true,
//                                "trickle":true}   queue a fault for the next matching requests
//   DELETE /_dev/faults          clear the queue;   GET /_dev/faults  list it
//   POST   /_dev/tokens/expire   {"user":"alice", "refresh":false}  expire the user's tokens now
//
// Thread safety: one thread drives a DevServer; the accessors may be read from
// any thread while it does not Stop or Restart.

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "ProcessSupport.h"

#ifndef QOVA_DEVSERVER_PATH
#error "QOVA_DEVSERVER_PATH must name the qova-devserver binary"
#endif

namespace qova_test {

struct DevServerOptions {
  std::vector<std::string> users{"alice:alice-pw", "bob:bob-pw"};
  bool faultInjection = true;
  std::vector<std::string> extraArgs;  // e.g. {"--token-lifetime", "5"}
  std::string dataDir;                 // empty: a fresh temporary folder
};

class DevServer {
 public:
  explicit DevServer(DevServerOptions options = {}) : options_(std::move(options)) {
    static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)curlReady;
    dataDir_ = options_.dataDir;
    if (dataDir_.empty()) {
      std::string pattern = "/tmp/qova_devserver_XXXXXX";
      if (!::mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp failed");
      dataDir_ = pattern;
      ownsDataDir_ = true;
    }
    Launch(0);
  }

  ~DevServer() {
    Stop();
    if (ownsDataDir_) {
      std::error_code ignored;
      std::filesystem::remove_all(dataDir_, ignored);
    }
  }

  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  const std::string& BaseUrl() const { return baseUrl_; }  // no trailing "/"
  const std::string& CaFile() const { return caFile_; }
  const std::string& DataDir() const { return dataDir_; }
  pid_t Pid() const { return pid_; }
  int Port() const { return port_; }

  // SIGTERM, then SIGKILL after 10 s. Returns the exit status as waitpid gives
  // it (-1 when it was not running).
  int Stop() {
    if (pid_ <= 0) return -1;
    const int status = StopChild(pid_, std::chrono::seconds(10));
    pid_ = -1;
    return status;
  }

  void Restart() {
    Stop();
    try {
      Launch(port_);
    } catch (const std::runtime_error&) {
      Launch(0);  // the port was taken in the meantime
    }
  }

  // A call to a /_dev/ resource; returns the body. Throws on a transport
  // failure or a status of 300 and above.
  std::string Control(const std::string& method, const std::string& path, const std::string& json) {
    long status = 0;
    std::string body = Request(method, path, json, "application/json", status);
    if (status >= 300)
      throw std::runtime_error(method + " " + path + " answered " + std::to_string(status) + ": " +
                               body);
    return body;
  }

  void InjectFault(const std::string& json) { Control("POST", "/_dev/faults", json); }

  // An access token through the password grant of the client "qova-desktop".
  std::string SignIn(const std::string& user, const std::string& password) {
    std::string form =
        "client_id=qova-desktop&username=" + Escape(user) + "&password=" + Escape(password);
    long status = 0;
    std::string body =
        Request("POST", "/oka/login/v1/token", form, "application/x-www-form-urlencoded", status);
    rapidjson::Document doc;
    doc.Parse(body.c_str());
    if (status != 200 || doc.HasParseError() || !doc.IsObject() || !doc.HasMember("access_token") ||
        !doc["access_token"].IsString())
      throw std::runtime_error("sign-in of " + user + " failed: " + std::to_string(status) + " " +
                               body);
    return doc["access_token"].GetString();
  }

 private:
  static std::string Escape(const std::string& text) {
    char* escaped = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
    std::string result = escaped ? escaped : "";
    curl_free(escaped);
    return result;
  }

  static size_t Collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  }

  std::string Request(const std::string& method, const std::string& path, const std::string& body,
                      const char* contentType, long& status) {
    CURL* curl = curl_easy_init();
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    std::string url = baseUrl_ + path;
    std::string answer;
    std::string typeHeader = std::string("Content-Type: ") + contentType;
    curl_slist* headers = curl_slist_append(nullptr, typeHeader.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (!body.empty() || method == "POST" || method == "PUT") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    if (!caFile_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DevServer::Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK)
      throw std::runtime_error(method + " " + url + " failed: " + curl_easy_strerror(rc));
    return answer;
  }

  void Launch(int port) {
    std::vector<std::string> args{QOVA_DEVSERVER_PATH, "--data", dataDir_, "--port",
                                  std::to_string(port)};
    for (const auto& user : options_.users) {
      args.push_back("--user");
      args.push_back(user);
    }
    if (options_.faultInjection) args.push_back("--fault-injection");
    args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    std::string logPath = dataDir_ + "/devserver.log";
    int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (logFd < 0) throw std::runtime_error("cannot open " + logPath);
    // Output of this start begins here; earlier starts wrote before it.
    off_t logStart = ::lseek(logFd, 0, SEEK_END);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
      ::close(logFd);
      throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
      // Only async-signal-safe calls until exec.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(logFd, STDOUT_FILENO);
      ::dup2(logFd, STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(logFd);
    pid_ = pid;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream log(logPath);
      log.seekg(logStart);
      std::string line, url, ca;
      // A line without its newline yet is still being written.
      while (std::getline(log, line) && !log.eof()) {
        if (line.rfind("listening on ", 0) == 0) url = line.substr(13);
        if (line.rfind("CA certificate: ", 0) == 0) ca = line.substr(16);
      }
      // With TLS the certificate line follows the URL line.
      bool plain = url.rfind("http://", 0) == 0;
      if (!url.empty() && (plain || !ca.empty())) {
        baseUrl_ = url;
        caFile_ = ca;
        port_ = std::stoi(url.substr(url.rfind(':') + 1));
        return;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        std::ifstream log(logPath);
        log.seekg(logStart);
        std::stringstream output;
        output << log.rdbuf();
        throw std::runtime_error("qova-devserver exited during start-up: " + output.str());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
    throw std::runtime_error("qova-devserver did not start within 20 s; see " + logPath);
  }

  DevServerOptions options_;
  std::string dataDir_;
  bool ownsDataDir_ = false;
  std::string baseUrl_;
  std::string caFile_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace qova_test
