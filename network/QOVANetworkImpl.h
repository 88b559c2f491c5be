#pragma once
// The network interface over the transfer kit: each operation describes its
// request, runs it as one transfer, waits for it and returns the outcome. It
// writes a JSON record of every request and response (credentials masked)
// through QOVALogger::Log and reports progress to the application.
//
// Thread safety: one operation at a time per object (see QOVANetwork.h).
// KillOutstandingRequests may run on any thread during an operation;
// requestLock_ guards current_ for it. The progress path runs on transfer
// threads and owns its state through a shared ProgressSink with its own lock,
// so a transfer that outlives this object never reaches it.

#include <boost/shared_ptr.hpp>
#include <mutex>
#include <memory>

#include "qova/QOVAHandle.h"
#include "qova/QOVANetwork.h"
#include "qova/QOVANetworkSettings.h"
#include "transfer/VexioOptions.h"

namespace movra {
class TransferBuilder;
class TransferEngine;
class TransferEngineImpl;
class TransferHeaderGenerator;
class TransferRequest;
}  // namespace movra

namespace TavroQOVA {

class _QOVANetwork : public QOVANetwork {
 public:
  // Null settings: defaults and a 30-second time-out. A QOVASyncNetworkSettings
  // also supplies the header generator and the connection.
  explicit _QOVANetwork(QOVANetworkSettings* settings);
  ~_QOVANetwork() override;

  void KillOutstandingRequests() override;

  QOVANetworkResponse Get(const std::string& uri, const Properties& params,
                          const Properties& headers) override;
  QOVANetworkResponse Get(const std::string& uri, const std::string& paramList,
                          const std::string& headerList) override;
  QOVANetworkResponse Get(const std::string& uri) override;
  QOVANetworkResponse Post(const std::string& body, const std::string& uri,
                           const Properties& params, const Properties& headers) override;
  QOVANetworkResponse Post(const std::string& uri, const Properties& params,
                           const Properties& headers) override;
  QOVANetworkResponse Post(const std::string& uri, const std::string& paramList,
                           const std::string& headerList) override;
  QOVANetworkResponse Post(const std::string& uri) override;
  QOVANetworkResponse Put(const std::string& uri, const Properties& params,
                          const Properties& headers) override;
  QOVANetworkResponse Put(const std::string& uri, const std::string& paramList,
                          const std::string& headerList) override;
  QOVANetworkResponse Put(const std::string& uri) override;
  QOVANetworkResponse Delete(const std::string& uri, const Properties& params,
                             const Properties& headers) override;
  QOVANetworkResponse Delete(const std::string& uri, const std::string& paramList,
                             const std::string& headerList) override;
  QOVANetworkResponse Delete(const std::string& uri) override;
  QOVANetworkResponse Head(const std::string& uri, const Properties& params,
                           const Properties& headers) override;
  QOVANetworkResponse Head(const std::string& uri, const std::string& paramList,
                           const std::string& headerList) override;
  QOVANetworkResponse Head(const std::string& uri) override;
  QOVANetworkResponse Upload(const std::string& localPath, const std::string& uri,
                             const Properties& params, const Properties& headers,
                             QOVAProgressCallback progress, void* context) override;
  QOVANetworkResponse Upload(const std::string& localPath, const std::string& uri,
                             const Properties& params, const Properties& headers) override;
  QOVANetworkResponse Upload(const std::string& localPath, const std::string& uri) override;
  QOVANetworkResponse Download(const std::string& uri, const std::string& localPath,
                               const Properties& params, const Properties& headers,
                               QOVAProgressCallback progress, void* context) override;
  QOVANetworkResponse Download(const std::string& uri, const std::string& localPath,
                               const Properties& params, const Properties& headers) override;
  QOVANetworkResponse Download(const std::string& uri, const std::string& localPath) override;
  QOVANetworkResponse UploadFromMemory(const std::string& body, const std::string& uri,
                                       const Properties& params, const Properties& headers,
                                       QOVAProgressCallback progress, void* context) override;
  QOVANetworkResponse UploadFromMemory(const std::string& body, const std::string& uri,
                                       const Properties& params,
                                       const Properties& headers) override;
  QOVANetworkResponse UploadFromMemory(const std::string& body, const std::string& uri) override;

  // "name:value" pieces joined by `separator`; a piece that is not exactly two
  // non-empty parts around one ":" is dropped. Nothing is trimmed.
  static Properties SplitList(const std::string& list, char separator);
  const movra::VexioOptions& Options() const { return options_; }
  const QOVANetworkSettings& Settings() const { return settings_; }

 private:
  struct ProgressSink;

  void createEngine();
  QOVANetworkResponse Send(const char* method, const std::string& uri, const Properties& params,
                           const Properties& headers, const std::string& body = std::string());
  QOVANetworkResponse Finish(const Properties& description, const Properties& params,
                             const Properties& headers);
  QOVANetworkResponse WithProgress(QOVAProgressCallback progress, void* context,
                                   const std::function<QOVANetworkResponse()>& operation);
  void performRequest(const Properties& description, const Properties& params,
                      const Properties& headers);
  void addCommonToBuilder(movra::TransferBuilder& builder, const Properties& description,
                          const Properties& params, const Properties& headers);
  void writeRequestRecord(const Properties& description, const Properties& params,
                          const Properties& headers) const;
  void writeResponseRecord(bool maskBody) const;

  movra::VexioOptions options_;
  QOVANetworkResponse response_;
  QOVANetworkSettings settings_;
  boost::shared_ptr<movra::TransferHeaderGenerator> headerGenerator_;
  QOVAHandle connection_;
  boost::shared_ptr<ProgressSink> progress_;

  std::mutex requestLock_;
  boost::shared_ptr<movra::TransferRequest> current_;

  // Last, so it goes first: destroying an owned engine ends its transfers'
  // callbacks before the members above disappear. An owned engine that is
  // kept for the next network object (QOVAIdleEngines) has no transfer of
  // this object left.
  bool ownsEngine_;
  movra::TransferEngine* engine_;
  boost::shared_ptr<movra::TransferEngineImpl> ownedEngine_;
};

}  // namespace TavroQOVA
