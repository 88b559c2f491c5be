#pragma once
// QOVANetworkSettings on its own. Applications include QOVANetworkSettings.h;
// this part stands alone only because QOVAAuthHandle holds settings by value
// while QOVASyncNetworkSettings holds a whole QOVAHandle.
//
// Thread safety: a plain value with no lock. Distinct objects may be used
// from distinct threads; a shared object needs outside locking once any
// thread modifies it.

#include <list>

#include "qova/QOVACallbacks.h"
#include "qova/QOVAExport.h"

namespace movra {
class TransferEngine;
class TransferHeaderGenerator;
}  // namespace movra

namespace TavroQOVA {

// How requests are to be made.
class QOVA_EXPORT QOVANetworkSettings {
 public:
  // Handed unchanged to the transfer library; other values make a request fail.
  enum priority {
    PRIORITY_LOWEST = 0,
    PRIORITY_LOW = 1,
    PRIORITY_NORMAL = 2,
    PRIORITY_HIGH = 3,
    PRIORITY_HIGHEST = 4,
  };
  enum server_type {
    SERVER_TYPE_DEFAULT = 0,
    SERVER_TYPE_CHUNKED_UPLOAD = 1,  // chunked uploads carry their headers per chunk
  };

  QOVANetworkSettings();
  // Copies every field through Copy, then marks the copy Overridden: a network
  // object keeps such a copy and takes its time-out from it.
  QOVANetworkSettings(const QOVANetworkSettings& other);
  // Copies every field, Overridden included.
  QOVANetworkSettings& operator=(const QOVANetworkSettings& other);
  virtual ~QOVANetworkSettings();

  // Every field except Overridden from `source` to `target`; either may be
  // null (then nothing happens).
  static void Copy(const QOVANetworkSettings* source, QOVANetworkSettings* target);

  bool Overridden() const { return overridden_; }

  // Owned by the caller, who keeps it alive as long as any network object
  // made with these settings; null lets each network object make its own.
  movra::TransferEngine* Engine() const { return engine_; }
  void Engine(movra::TransferEngine* engine) { engine_ = engine; }

  // Seconds.
  unsigned Timeout() const { return timeout_; }
  void Timeout(unsigned seconds) { timeout_ = seconds; }

  // Milliseconds; carried for the application, never read by the library.
  unsigned WaitSleepTimeMilliSec() const { return waitSleepTimeMilliSec_; }
  void WaitSleepTimeMilliSec(unsigned value) { waitSleepTimeMilliSec_ = value; }

  unsigned DefaultRetryCnt() const { return defaultRetryCnt_; }
  void DefaultRetryCnt(unsigned value) { defaultRetryCnt_ = value; }

  unsigned DefaultChunkRetryCnt() const { return defaultChunkRetryCnt_; }
  void DefaultChunkRetryCnt(unsigned value) { defaultChunkRetryCnt_ = value; }

  // Seconds to wait before a retry when the server named none; 0 means 120.
  unsigned OverrideRetryInterval() const { return overrideRetryInterval_; }
  void OverrideRetryInterval(unsigned seconds) { overrideRetryInterval_ = seconds; }

  // When set, replaces the built-in retry decision entirely.
  QOVARetryHandler RetryHandler() const { return retryHandler_; }
  void RetryHandler(QOVARetryHandler handler) { retryHandler_ = handler; }

  // Statuses and transfer codes the built-in decision retries when the server
  // sent no "Retry-After"; by default 503, 29, 32.
  const std::list<int>& RetryHandlerErrorList() const { return retryHandlerErrorList_; }
  void RetryHandlerErrorList(const std::list<int>& codes) { retryHandlerErrorList_ = codes; }

  bool TryChunkingUploads() const { return tryChunkingUploads_; }
  void TryChunkingUploads(bool value) { tryChunkingUploads_ = value; }

  // The next five are passed into the transfer options; no transfer
  // behaviour depends on them.
  bool TryChunkingDownloads() const { return tryChunkingDownloads_; }
  void TryChunkingDownloads(bool value) { tryChunkingDownloads_ = value; }
  bool TryToCache() const { return tryToCache_; }
  void TryToCache(bool value) { tryToCache_ = value; }
  bool TryPersistentConnections() const { return tryPersistentConnections_; }
  void TryPersistentConnections(bool value) { tryPersistentConnections_ = value; }
  bool UseAdaptiveStrategy() const { return useAdaptiveStrategy_; }
  void UseAdaptiveStrategy(bool value) { useAdaptiveStrategy_ = value; }
  // Milliseconds.
  unsigned ProgressPeriod() const { return progressPeriod_; }
  void ProgressPeriod(unsigned value) { progressPeriod_ = value; }

  server_type ServerType() const { return serverType_; }
  void ServerType(server_type value) { serverType_ = value; }

  priority Priority() const { return priority_; }
  void Priority(priority value) { priority_ = value; }

  // Asks for a compressed response body (plain requests only).
  bool TryToCompressResponse() const { return tryToCompressResponse_; }
  void TryToCompressResponse(bool value) { tryToCompressResponse_ = value; }

 private:
  bool overridden_;
  movra::TransferEngine* engine_;
  unsigned timeout_;
  unsigned waitSleepTimeMilliSec_;
  unsigned defaultRetryCnt_;
  unsigned defaultChunkRetryCnt_;
  unsigned overrideRetryInterval_;
  QOVARetryHandler retryHandler_;
  std::list<int> retryHandlerErrorList_;
  bool tryChunkingUploads_;
  bool tryChunkingDownloads_;
  bool tryToCache_;
  bool tryPersistentConnections_;
  bool useAdaptiveStrategy_;
  unsigned progressPeriod_;
  server_type serverType_;
  priority priority_;
  bool tryToCompressResponse_;
};

}  // namespace TavroQOVA
