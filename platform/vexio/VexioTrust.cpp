#include "vexio/VexioTrust.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "vexio/VexioLog.h"

namespace vexio {

namespace {

constexpr const char* kEnvName = "QOVA_CA_FILE";

struct CacheKey {
  std::vector<std::string> files;
  std::vector<long long> stamps;  // size and mtime (ns) per file, -1 when missing
  bool operator<(const CacheKey& other) const {
    return files != other.files ? files < other.files : stamps < other.stamps;
  }
};

std::mutex gCacheMutex;                                         // guards everything below
std::map<CacheKey, std::shared_ptr<const VexioTrust>>* gCache;  // never freed: used until exit
std::string* gInstalled;                                        // never freed: used until exit
// The last answer and when its files were looked at: within the interval a
// new handle with the same file names gets it without a stat per file.
std::vector<std::string>* gLastFiles;  // never freed: used until exit
std::shared_ptr<const VexioTrust>* gLastTrust;
std::chrono::steady_clock::time_point gLastChecked;
std::chrono::steady_clock::duration gRecheckInterval = std::chrono::seconds(1);

std::string InstalledFile() {
  std::lock_guard<std::mutex> lock(gCacheMutex);
  return gInstalled ? *gInstalled : std::string();
}

}  // namespace

VexioTrust::~VexioTrust() {
  for (void* cert : certs_) X509_free(static_cast<X509*>(cert));
}

std::shared_ptr<const VexioTrust> VexioTrust::ForNewHandle() {
  std::vector<std::string> files;
  if (const char* env = std::getenv(kEnvName); env && *env) files.emplace_back(env);
  std::string installed = InstalledFile();
  if (!installed.empty() && (files.empty() || files[0] != installed)) files.push_back(installed);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(gCacheMutex);
    if (gLastTrust && *gLastFiles == files && now - gLastChecked < gRecheckInterval)
      return *gLastTrust;
  }
  std::shared_ptr<const VexioTrust> trust = Lookup(files);
  std::lock_guard<std::mutex> lock(gCacheMutex);
  if (!gLastTrust) {
    gLastFiles = new std::vector<std::string>;
    gLastTrust = new std::shared_ptr<const VexioTrust>;
  }
  *gLastFiles = std::move(files);
  *gLastTrust = trust;
  gLastChecked = now;
  return trust;
}

std::shared_ptr<const VexioTrust> VexioTrust::Lookup(std::vector<std::string> files) {
  CacheKey key;
  key.files = std::move(files);
  for (const std::string& file : key.files) {
    struct stat st;
    if (::stat(file.c_str(), &st) == 0) {
      key.stamps.push_back(static_cast<long long>(st.st_size));
      key.stamps.push_back(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL +
                           st.st_mtim.tv_nsec);
    } else {
      key.stamps.push_back(-1);
      key.stamps.push_back(-1);
    }
  }
  {
    std::lock_guard<std::mutex> lock(gCacheMutex);
    if (!gCache) gCache = new std::map<CacheKey, std::shared_ptr<const VexioTrust>>;
    auto found = gCache->find(key);
    if (found != gCache->end()) return found->second;
  }
  std::shared_ptr<const VexioTrust> trust = Load(key.files);
  std::lock_guard<std::mutex> lock(gCacheMutex);
  if (gCache->size() > 16) gCache->clear();  // files that keep changing must not pile up
  gCache->emplace(key, trust);
  return trust;
}

void VexioTrust::SetInstalledFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(gCacheMutex);
  if (!gInstalled) gInstalled = new std::string;
  *gInstalled = path;
  // Installing is news: the next handle looks at the files again even when
  // the name is the same.
  gLastChecked = std::chrono::steady_clock::time_point();
}

void VexioTrust::SetRecheckInterval(std::chrono::steady_clock::duration interval) {
  std::lock_guard<std::mutex> lock(gCacheMutex);
  gRecheckInterval = interval;
}

std::shared_ptr<const VexioTrust> VexioTrust::Load(const std::vector<std::string>& files) {
  std::shared_ptr<VexioTrust> trust(new VexioTrust);
  trust->files_ = files;
  for (const std::string& file : files) {
    std::FILE* in = std::fopen(file.c_str(), "re");
    if (!in) {
      VexioLog::Write(2, "the trust anchor file " + file + " cannot be read");
      continue;
    }
    size_t before = trust->certs_.size();
    while (X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr)) trust->certs_.push_back(cert);
    std::fclose(in);
    ERR_clear_error();  // the read that ends the loop leaves "no start line" behind
    if (trust->certs_.size() == before) {
      VexioLog::Write(2, "the trust anchor file " + file + " holds no PEM certificate");
      continue;
    }
    if (trust->primary_.empty()) trust->primary_ = file;
    VexioLog::Write(
        4, "trust anchors from " + file + ": " + std::to_string(trust->certs_.size() - before));
  }
  return trust;
}

const std::string& VexioTrust::SystemFolder() {
  static const std::string folder = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info && info->capath && *info->capath) return std::string(info->capath);
    return std::string(X509_get_default_cert_dir());
  }();
  return folder;
}

int VexioTrust::AddToContext(void* /*curl*/, void* sslContext, void* self) {
  const VexioTrust* trust = static_cast<const VexioTrust*>(self);
  if (!trust || !sslContext) return 0;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (!store) return 0;
  for (void* cert : trust->certs_) X509_STORE_add_cert(store, static_cast<X509*>(cert));
  ERR_clear_error();  // a certificate already in the store is no failure
  return 0;
}

}  // namespace vexio
