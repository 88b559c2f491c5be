#pragma once
// The trust anchor that the settings name: the PEM file under the store key
// "QOVA.System.Network.CAFile", handed to the transfer layer once instead of
// being read for every transfer handle (QOVA_CA_FILE stays the transfer
// layer's own, read per handle).
//
// Thread safety: both functions may run on any thread at any time; the
// transfer layer guards what they install.

namespace TavroQOVA {

class QOVATrustAnchorSource {
 public:
  // Reads the store key and installs its file ("" installs none). Called when
  // the store is opened or replaced, so a changed store counts from then on.
  static void Install();
  // Install(), unless it already ran: the first request of an application
  // that never called QOVAInitialize.
  static void InstallOnce();
};

}  // namespace TavroQOVA
