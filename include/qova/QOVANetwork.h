#pragma once
// The network interface: one operation per HTTP verb and transfer kind. Every
// operation blocks the calling thread until its request ends and reports
// transport and HTTP failures in the returned response rather than throwing;
// only a malformed request description raises std::runtime_error.
//
// Thread safety: an object runs one operation at a time (it keeps per-request
// state), so its operations must not run concurrently; the exception is
// KillOutstandingRequests, which another thread may call while an operation
// blocks. Distinct objects are independent. EmitCurl touches only its
// arguments.
//
// Argument conventions: strings are UTF-8. `params` and `headers` map names
// to values. A param list is "name:value" pairs joined by ";", a header list
// "name:value" pairs joined by ",". The body or local file comes before the
// URI for sending operations; the URI before the local path for Download.

#include <memory>
#include <string>

#include "qova/Properties.h"
#include "qova/QOVACallbacks.h"
#include "qova/QOVAExport.h"
#include "qova/QOVANetworkResponse.h"

namespace TavroQOVA {

class QOVANetworkSettings;

class QOVA_EXPORT QOVANetwork {
 public:
  QOVANetwork();
  QOVANetwork(const QOVANetwork& other);
  QOVANetwork& operator=(const QOVANetwork& other);
  virtual ~QOVANetwork();

  // A new network object built from `settings` (null: defaults). A
  // QOVASyncNetworkSettings also supplies generated headers and the connection
  // whose notification callback hears about retries.
  static std::shared_ptr<QOVANetwork> createInstance(QOVANetworkSettings* settings);

  // Cancels the request in progress, if any. Callable from any thread.
  virtual void KillOutstandingRequests() = 0;

  virtual QOVANetworkResponse Get(const std::string& uri, const Properties& params,
                                  const Properties& headers) = 0;
  virtual QOVANetworkResponse Get(const std::string& uri, const std::string& paramList,
                                  const std::string& headerList) = 0;
  virtual QOVANetworkResponse Get(const std::string& uri) = 0;

  virtual QOVANetworkResponse Post(const std::string& body, const std::string& uri,
                                   const Properties& params, const Properties& headers) = 0;
  virtual QOVANetworkResponse Post(const std::string& uri, const Properties& params,
                                   const Properties& headers) = 0;
  virtual QOVANetworkResponse Post(const std::string& uri, const std::string& paramList,
                                   const std::string& headerList) = 0;
  virtual QOVANetworkResponse Post(const std::string& uri) = 0;

  virtual QOVANetworkResponse Put(const std::string& uri, const Properties& params,
                                  const Properties& headers) = 0;
  virtual QOVANetworkResponse Put(const std::string& uri, const std::string& paramList,
                                  const std::string& headerList) = 0;
  virtual QOVANetworkResponse Put(const std::string& uri) = 0;

  virtual QOVANetworkResponse Delete(const std::string& uri, const Properties& params,
                                     const Properties& headers) = 0;
  virtual QOVANetworkResponse Delete(const std::string& uri, const std::string& paramList,
                                     const std::string& headerList) = 0;
  virtual QOVANetworkResponse Delete(const std::string& uri) = 0;

  virtual QOVANetworkResponse Head(const std::string& uri, const Properties& params,
                                   const Properties& headers) = 0;
  virtual QOVANetworkResponse Head(const std::string& uri, const std::string& paramList,
                                   const std::string& headerList) = 0;
  virtual QOVANetworkResponse Head(const std::string& uri) = 0;

  // `progress` (may be null) runs on a thread of the HTTP layer with `context`.
  virtual QOVANetworkResponse Upload(const std::string& localPath, const std::string& uri,
                                     const Properties& params, const Properties& headers,
                                     QOVAProgressCallback progress, void* context) = 0;
  virtual QOVANetworkResponse Upload(const std::string& localPath, const std::string& uri,
                                     const Properties& params, const Properties& headers) = 0;
  virtual QOVANetworkResponse Upload(const std::string& localPath, const std::string& uri) = 0;

  virtual QOVANetworkResponse Download(const std::string& uri, const std::string& localPath,
                                       const Properties& params, const Properties& headers,
                                       QOVAProgressCallback progress, void* context) = 0;
  virtual QOVANetworkResponse Download(const std::string& uri, const std::string& localPath,
                                       const Properties& params, const Properties& headers) = 0;
  virtual QOVANetworkResponse Download(const std::string& uri, const std::string& localPath) = 0;

  virtual QOVANetworkResponse UploadFromMemory(const std::string& body, const std::string& uri,
                                               const Properties& params, const Properties& headers,
                                               QOVAProgressCallback progress, void* context) = 0;
  virtual QOVANetworkResponse UploadFromMemory(const std::string& body, const std::string& uri,
                                               const Properties& params,
                                               const Properties& headers) = 0;
  virtual QOVANetworkResponse UploadFromMemory(const std::string& body, const std::string& uri) = 0;

  // A POSIX shell command line that repeats a request, for diagnostics:
  // "curl -i <first> -H '<name>: <value>' ... <second>", headers in name
  // order and every argument single-quoted so no value can run as shell code.
  // `ignored` plays no part. The library itself never calls this.
  static std::string EmitCurl(const std::string& first, const std::string& second,
                              const Properties& ignored, const Properties& headers);
};

}  // namespace TavroQOVA
