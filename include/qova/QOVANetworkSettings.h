#pragma once
// Network settings: QOVANetworkSettings (how requests are made) and
// QOVASyncNetworkSettings, the form the sync service client hands to the
// network layer so its requests carry the service's headers and can report
// retries to the application.
//
// Thread safety: plain values with no lock (see QOVANetworkSettingsBase.h).

#include <boost/shared_ptr.hpp>

#include "qova/QOVAExport.h"
#include "qova/QOVAHandle.h"
#include "qova/QOVANetworkSettingsBase.h"

namespace TavroQOVA {

class QOVA_EXPORT QOVASyncNetworkSettings : public QOVANetworkSettings {
 public:
  QOVASyncNetworkSettings();
  // Copy-constructs the base from `settings`, so the result is Overridden.
  explicit QOVASyncNetworkSettings(const QOVANetworkSettings& settings);
  QOVASyncNetworkSettings(const QOVASyncNetworkSettings& other);
  QOVASyncNetworkSettings& operator=(const QOVASyncNetworkSettings& other);
  ~QOVASyncNetworkSettings() override;

  // Shared with every request made with these settings; empty when none.
  boost::shared_ptr<movra::TransferHeaderGenerator> HeaderGenerator() const {
    return headerGenerator_;
  }
  void HeaderGenerator(const boost::shared_ptr<movra::TransferHeaderGenerator>& generator) {
    headerGenerator_ = generator;
  }

  // The connection on whose behalf requests run; it finds the application's
  // notification callback when a request is retried.
  QOVAHandle Connection() const { return connection_; }
  void Connection(const QOVAHandle& handle) { connection_ = handle; }

 private:
  boost::shared_ptr<movra::TransferHeaderGenerator> headerGenerator_;
  QOVAHandle connection_;
};

}  // namespace TavroQOVA
