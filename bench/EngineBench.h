#pragma once
// Support for benchmarks that drive the engine against the development
// server: a throwaway configuration folder set before QOVAInitialize, sign-in
// and connection through the library, UTF-16 names, and a control client that
// keeps one TLS connection to the server's /_dev/ resources (so that the time
// of a control call is a round trip, not a handshake).
//
// Thread safety: EngineSetup and the DevControlClient are used by one thread
// each; the free functions may be called from any thread.

#include <curl/curl.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "mondrix/Unicode.h"
#include "qova/QOVAAuthentication.h"
#include "qova/QOVAEng.h"
#include "qova/QOVAEngOverrides.h"
#include "qova/QOVANetworkSettings.h"

namespace qova_bench {

inline TavroQOVA::QOVAWString W(const std::string& utf8) {
  return mondrix::utility::UTF8to16(utf8);
}
inline std::string U(const TavroQOVA::QOVAWString& utf16) {
  return mondrix::utility::UTF16toUTF8String(utf16);
}

// A temporary XDG_CONFIG_HOME for the store and the log files, removed at the
// end; QOVAInitialize runs once it is set, before any other thread starts.
class EngineSetup {
 public:
  explicit EngineSetup(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
    if (!::mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    TavroQOVA::QOVAEng::QOVAInitialize();
  }
  ~EngineSetup() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  EngineSetup(const EngineSetup&) = delete;
  EngineSetup& operator=(const EngineSetup&) = delete;
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

// Signs `user` in through the library and opens a connection at `root`.
inline TavroQOVA::QOVAError SignInAndConnect(
    const std::string& baseUrl, const std::string& user, const std::string& password,
    const std::string& root, const std::string& device, TavroQOVA::QOVAAuthHandle& auth,
    TavroQOVA::QOVAHandle& handle,
    TavroQOVA::QOVAEngOverrides overrides = TavroQOVA::QOVAEngOverrides()) {
  using TavroQOVA::QOVAAuthentication;
  TavroQOVA::QOVAError error = QOVAAuthentication::CreateNewSession(
      baseUrl, TavroQOVA::QOVANetworkSettings(), nullptr, auth);
  if (error.GetQOVAError() != TavroQOVA::QOVA_OK) return error;
  std::string unused;
  error = QOVAAuthentication::SetUserCredentials(auth, user, password, unused);
  if (error.GetQOVAError() != TavroQOVA::QOVA_OK) return error;
  overrides.SyncBase(baseUrl);
  return TavroQOVA::QOVAEng::CreateQOVAConnection(auth, W(root), device, handle, &overrides);
}

// User plus system CPU time of this process, in seconds.
inline double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Calls to the development server's /_dev/ resources over one kept-alive
// connection. Throws std::runtime_error on a transport failure or a status of
// 300 and above.
class DevControlClient {
 public:
  DevControlClient(const std::string& baseUrl, const std::string& caFile)
      : baseUrl_(baseUrl), caFile_(caFile) {
    curl_ = curl_easy_init();
    if (!curl_) throw std::runtime_error("curl_easy_init failed");
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
  }
  ~DevControlClient() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  DevControlClient(const DevControlClient&) = delete;
  DevControlClient& operator=(const DevControlClient&) = delete;

  std::string Call(const std::string& method, const std::string& path,
                   const std::string& json = "") {
    const std::string url = baseUrl_ + path;
    std::string answer;
    curl_easy_reset(curl_);  // keeps the connection cache
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    if (method == "POST" || method == "PUT") {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, json.c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(json.size()));
    }
    curl_easy_setopt(curl_, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &DevControlClient::Collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    const CURLcode rc = curl_easy_perform(curl_);
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK)
      throw std::runtime_error(method + " " + path + " failed: " + curl_easy_strerror(rc));
    if (status >= 300)
      throw std::runtime_error(method + " " + path + " answered " + std::to_string(status) + ": " +
                               answer);
    return answer;
  }

  // Polls held by the server now.
  int HeldPolls() {
    const std::string body = Call("GET", "/_dev/longpolls");
    const auto colon = body.find(':');
    return colon == std::string::npos ? -1 : std::atoi(body.c_str() + colon + 1);
  }

 private:
  static size_t Collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  }

  std::string baseUrl_;
  std::string caFile_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
};

}  // namespace qova_bench
