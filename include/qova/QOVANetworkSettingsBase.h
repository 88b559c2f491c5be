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

  bool Overridden() const { return mOverridden; }

  // Owned by the caller, who keeps it alive as long as any network object
  // made with these settings; null lets each network object make its own.
  movra::TransferEngine* Engine() const { return mEngine; }
  void Engine(movra::TransferEngine* engine) { mEngine = engine; }

  // Seconds.
  unsigned Timeout() const { return mTimeout; }
  void Timeout(unsigned seconds) { mTimeout = seconds; }

  // Milliseconds; carried for the application, never read by the library.
  unsigned WaitSleepTimeMilliSec() const { return mWaitSleepTimeMilliSec; }
  void WaitSleepTimeMilliSec(unsigned value) { mWaitSleepTimeMilliSec = value; }

  unsigned DefaultRetryCnt() const { return mDefaultRetryCnt; }
  void DefaultRetryCnt(unsigned value) { mDefaultRetryCnt = value; }

  unsigned DefaultChunkRetryCnt() const { return mDefaultChunkRetryCnt; }
  void DefaultChunkRetryCnt(unsigned value) { mDefaultChunkRetryCnt = value; }

  // Seconds to wait before a retry when the server named none; 0 means 120.
  unsigned OverrideRetryInterval() const { return mOverrideRetryInterval; }
  void OverrideRetryInterval(unsigned seconds) { mOverrideRetryInterval = seconds; }

  // When set, replaces the built-in retry decision entirely.
  QOVARetryHandler RetryHandler() const { return mRetryHandler; }
  void RetryHandler(QOVARetryHandler handler) { mRetryHandler = handler; }

  // Statuses and transfer codes the built-in decision retries when the server
  // sent no "Retry-After"; by default 503, 29, 32.
  const std::list<int>& RetryHandlerErrorList() const { return mRetryHandlerErrorList; }
  void RetryHandlerErrorList(const std::list<int>& codes) { mRetryHandlerErrorList = codes; }

  bool TryChunkingUploads() const { return mTryChunkingUploads; }
  void TryChunkingUploads(bool value) { mTryChunkingUploads = value; }

  // The next five are passed into the transfer options; no transfer
  // behaviour depends on them.
  bool TryChunkingDownloads() const { return mTryChunkingDownloads; }
  void TryChunkingDownloads(bool value) { mTryChunkingDownloads = value; }
  bool TryToCache() const { return mTryToCache; }
  void TryToCache(bool value) { mTryToCache = value; }
  bool TryPersistentConnections() const { return mTryPersistentConnections; }
  void TryPersistentConnections(bool value) { mTryPersistentConnections = value; }
  bool UseAdaptiveStrategy() const { return mUseAdaptiveStrategy; }
  void UseAdaptiveStrategy(bool value) { mUseAdaptiveStrategy = value; }
  // Milliseconds.
  unsigned ProgressPeriod() const { return mProgressPeriod; }
  void ProgressPeriod(unsigned value) { mProgressPeriod = value; }

  server_type ServerType() const { return mServerType; }
  void ServerType(server_type value) { mServerType = value; }

  priority Priority() const { return mPriority; }
  void Priority(priority value) { mPriority = value; }

  // Asks for a compressed response body (plain requests only).
  bool TryToCompressResponse() const { return mTryToCompressResponse; }
  void TryToCompressResponse(bool value) { mTryToCompressResponse = value; }

 private:
  bool mOverridden;
  movra::TransferEngine* mEngine;
  unsigned mTimeout;
  unsigned mWaitSleepTimeMilliSec;
  unsigned mDefaultRetryCnt;
  unsigned mDefaultChunkRetryCnt;
  unsigned mOverrideRetryInterval;
  QOVARetryHandler mRetryHandler;
  std::list<int> mRetryHandlerErrorList;
  bool mTryChunkingUploads;
  bool mTryChunkingDownloads;
  bool mTryToCache;
  bool mTryPersistentConnections;
  bool mUseAdaptiveStrategy;
  unsigned mProgressPeriod;
  server_type mServerType;
  priority mPriority;
  bool mTryToCompressResponse;
};

}  // namespace TavroQOVA
