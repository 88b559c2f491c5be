/*
 * Holds a request's network settings with their defaults and copies them field by field through
 * Copy. The copy constructor starts from the defaults, takes every field from the source except
 * overridden_, and always sets that flag. Assignment takes the fields and the source's own
 * overridden_ flag. QOVASyncNetworkSettings adds no fields here and reuses both paths.
 */
#include "qova/QOVANetworkSettings.h"

#include "vexio/vexio.h"

namespace TavroQOVA {

// Defaults: one whole-request retry, three chunk retries, no override interval and no application
// retry handler.
QOVANetworkSettings::QOVANetworkSettings()
    : overridden_(false),
      engine_(nullptr),
      timeout_(120),
      waitSleepTimeMilliSec_(125),
      defaultRetryCnt_(1),
      defaultChunkRetryCnt_(3),
      overrideRetryInterval_(0),
      retryHandler_(nullptr),
      // HTTP 503, and the transfer layer's time-out and transient codes.
      retryHandlerErrorList_{503, VEXIO_E_TIMED_OUT, VEXIO_E_CONNECTION},
      tryChunkingUploads_(false),
      tryChunkingDownloads_(true),
      tryToCache_(true),
      tryPersistentConnections_(false),
      useAdaptiveStrategy_(true),
      progressPeriod_(2000),
      serverType_(SERVER_TYPE_DEFAULT),
      priority_(PRIORITY_NORMAL),
      tryToCompressResponse_(false) {}

QOVANetworkSettings::QOVANetworkSettings(const QOVANetworkSettings& other) : QOVANetworkSettings() {
  retryHandlerErrorList_.clear();
  Copy(&other, this);
  // A network object keeps a copy of the settings it was given; the flag is
  // what tells it those settings came from a caller.
  overridden_ = true;
}

QOVANetworkSettings& QOVANetworkSettings::operator=(const QOVANetworkSettings& other) {
  if (this == &other) return *this;
  Copy(&other, this);
  // Unlike the copy constructor, assignment keeps whatever flag the source had, so assigning a
  // default object over an overridden one clears the flag.
  overridden_ = other.overridden_;
  return *this;
}

QOVANetworkSettings::~QOVANetworkSettings() = default;

// If either pointer is null, nothing happens. overridden_ is never touched here, so each caller
// sets that flag itself.
void QOVANetworkSettings::Copy(const QOVANetworkSettings* source, QOVANetworkSettings* target) {
  if (source == nullptr || target == nullptr) return;
  target->engine_ = source->engine_;
  target->timeout_ = source->timeout_;
  target->waitSleepTimeMilliSec_ = source->waitSleepTimeMilliSec_;
  target->defaultRetryCnt_ = source->defaultRetryCnt_;
  target->defaultChunkRetryCnt_ = source->defaultChunkRetryCnt_;
  target->overrideRetryInterval_ = source->overrideRetryInterval_;
  target->retryHandler_ = source->retryHandler_;
  // Skipped on a self-copy so the list is not assigned to itself.
  if (source != target) target->retryHandlerErrorList_ = source->retryHandlerErrorList_;
  target->tryChunkingUploads_ = source->tryChunkingUploads_;
  target->tryChunkingDownloads_ = source->tryChunkingDownloads_;
  target->tryToCache_ = source->tryToCache_;
  target->tryPersistentConnections_ = source->tryPersistentConnections_;
  target->useAdaptiveStrategy_ = source->useAdaptiveStrategy_;
  target->progressPeriod_ = source->progressPeriod_;
  target->serverType_ = source->serverType_;
  target->priority_ = source->priority_;
  target->tryToCompressResponse_ = source->tryToCompressResponse_;
}

QOVASyncNetworkSettings::QOVASyncNetworkSettings() = default;

QOVASyncNetworkSettings::QOVASyncNetworkSettings(const QOVANetworkSettings& settings)
    : QOVANetworkSettings(settings) {}

// Defaulted, so it runs the base copy constructor, and the copy is marked overridden too.
QOVASyncNetworkSettings::QOVASyncNetworkSettings(const QOVASyncNetworkSettings& other) = default;
QOVASyncNetworkSettings& QOVASyncNetworkSettings::operator=(const QOVASyncNetworkSettings& other) =
    default;
QOVASyncNetworkSettings::~QOVASyncNetworkSettings() = default;

}  // namespace TavroQOVA
