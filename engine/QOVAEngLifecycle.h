#pragma once
// Pieces of connection creation that are rules rather than state: the user
// string and the network settings of an engine-created service client.
// Pure functions, callable from any thread, except ReadStoredRetrySettings,
// which opens an access block of the store it is given.

#include <cstdint>
#include <list>
#include <string>

namespace TavroQOVA {

class QOVAEngOverrides;
class QOVANetworkSettings;
class QOVAPropStore;
class QOVARemotePollInf;

// "<product>[/<version>][ (<info>)] <engine version>"; the product is always
// written, so an empty product with a version begins with "/", and with all
// three empty the result is the engine version string alone.
std::string BuildUserString(const std::string& product, const std::string& version,
                            const std::string& info);

// "QOVA.System.Network.RetryCnt" and "QOVA.System.Network.RetryErrorList",
// each with whether the store held it.
struct StoredRetrySettings {
  bool HasRetryCnt = false;
  std::uint32_t RetryCnt = 0;
  bool HasRetryErrorList = false;
  std::list<std::int32_t> RetryErrorList;
};
StoredRetrySettings ReadStoredRetrySettings(QOVAPropStore& store);

// The settings an engine-created client gets: the client's own, replaced by
// the overrides' settings when they carry some; then a stored retry count
// replaces DefaultRetryCnt and a stored error list replaces the whole
// RetryHandlerErrorList (defaults dropped, stored order kept).
QOVANetworkSettings ComposeClientNetworkSettings(const QOVANetworkSettings& clientSettings,
                                                 const QOVAEngOverrides* overrides,
                                                 const StoredRetrySettings& stored);

// The registry that serves connections whose overrides name none: the
// process-wide QOVASyncServerLongPoll, created on first use.
QOVARemotePollInf* DefaultLongPoll();

}  // namespace TavroQOVA
