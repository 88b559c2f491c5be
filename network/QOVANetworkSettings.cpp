#include "qova/QOVANetworkSettings.h"

#include "vexio/vexio.h"

namespace TavroQOVA {

QOVANetworkSettings::QOVANetworkSettings()
    : mOverridden(false),
      mEngine(nullptr),
      mTimeout(120),
      mWaitSleepTimeMilliSec(125),
      mDefaultRetryCnt(1),
      mDefaultChunkRetryCnt(3),
      mOverrideRetryInterval(0),
      mRetryHandler(nullptr),
      // HTTP 503, and the transfer layer's time-out and transient codes.
      mRetryHandlerErrorList{503, VEXIO_E_TIMED_OUT, VEXIO_E_CONNECTION},
      mTryChunkingUploads(false),
      mTryChunkingDownloads(true),
      mTryToCache(true),
      mTryPersistentConnections(false),
      mUseAdaptiveStrategy(true),
      mProgressPeriod(2000),
      mServerType(SERVER_TYPE_DEFAULT),
      mPriority(PRIORITY_NORMAL),
      mTryToCompressResponse(false) {}

QOVANetworkSettings::QOVANetworkSettings(const QOVANetworkSettings& other)
    : QOVANetworkSettings() {
  mRetryHandlerErrorList.clear();
  Copy(&other, this);
  // A network object keeps a copy of the settings it was given; the flag is
  // what tells it those settings came from a caller.
  mOverridden = true;
}

QOVANetworkSettings& QOVANetworkSettings::operator=(const QOVANetworkSettings& other) {
  Copy(&other, this);
  mOverridden = other.mOverridden;
  return *this;
}

QOVANetworkSettings::~QOVANetworkSettings() = default;

void QOVANetworkSettings::Copy(const QOVANetworkSettings* source, QOVANetworkSettings* target) {
  if (source == nullptr || target == nullptr) return;
  target->mEngine = source->mEngine;
  target->mTimeout = source->mTimeout;
  target->mWaitSleepTimeMilliSec = source->mWaitSleepTimeMilliSec;
  target->mDefaultRetryCnt = source->mDefaultRetryCnt;
  target->mDefaultChunkRetryCnt = source->mDefaultChunkRetryCnt;
  target->mOverrideRetryInterval = source->mOverrideRetryInterval;
  target->mRetryHandler = source->mRetryHandler;
  if (source != target) target->mRetryHandlerErrorList = source->mRetryHandlerErrorList;
  target->mTryChunkingUploads = source->mTryChunkingUploads;
  target->mTryChunkingDownloads = source->mTryChunkingDownloads;
  target->mTryToCache = source->mTryToCache;
  target->mTryPersistentConnections = source->mTryPersistentConnections;
  target->mUseAdaptiveStrategy = source->mUseAdaptiveStrategy;
  target->mProgressPeriod = source->mProgressPeriod;
  target->mServerType = source->mServerType;
  target->mPriority = source->mPriority;
  target->mTryToCompressResponse = source->mTryToCompressResponse;
}

QOVASyncNetworkSettings::QOVASyncNetworkSettings() = default;

QOVASyncNetworkSettings::QOVASyncNetworkSettings(const QOVANetworkSettings& settings)
    : QOVANetworkSettings(settings) {}

QOVASyncNetworkSettings::QOVASyncNetworkSettings(const QOVASyncNetworkSettings& other) = default;
QOVASyncNetworkSettings& QOVASyncNetworkSettings::operator=(const QOVASyncNetworkSettings& other) =
    default;
QOVASyncNetworkSettings::~QOVASyncNetworkSettings() = default;

}  // namespace TavroQOVA
