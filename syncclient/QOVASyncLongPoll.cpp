// The long-poll request on the notifications resource, and the service's
// hook that forces a notification.

#include <boost/thread/exceptions.hpp>

#include <exception>

#include "qova/JsonHandler.h"
#include "qova/Properties.h"
#include "qova/QOVANetwork.h"
#include "qova/QOVANetworkSettings.h"
#include "qova/QOVASyncServerInf.h"
#include "syncclient/QOVASyncSupport.h"

namespace TavroQOVA {
namespace {
// The description handed to every Required and LinkHref check of the poll's answer below.
const char kUnreadable[] = "unreadable long-poll answer";
}  // namespace

QOVAError QOVASyncServerInf::DoLongPoll(QOVAAuthHandle auth, std::string& journalLink,
                                        std::string& nextLink) {
  try {
    std::string token, unused;
    if (!ValidateAndAuthenticate(auth, token, unused)) return QOVAError(QOVA_ERR_UNAUTHORIZED);
    // A next link kept from the previous poll is used as is. Only when it is empty is the
    // notifications resource looked up, and with neither the poll reports QOVA_ERR_NOT_SUPPORTED.
    std::string url = nextLink;
    if (url.empty()) GetSyncResourceURL(auth, "notifications", url);
    if (url.empty()) return QOVAError(QOVA_ERR_NOT_SUPPORTED);

    Properties headers;
    headers.set("Accept", "application/hal+json");
    QOVANetworkSettings settings;
    // A fixed 60-second timeout at the highest priority. Send passes these settings to GetNetwork,
    // which fills in the client's engine when they have none and applies the thread's call-data
    // overrides to them.
    settings.Timeout(60);
    settings.Priority(QOVANetworkSettings::PRIORITY_HIGHEST);
    QOVAError result = Send(token, headers, &settings, [&](QOVANetwork& network) {
      return network.Get(url, Properties(), headers);
    });
    if (result.IsError()) return result;
    const JsonHandler json(result.Response());
    // An answer that is not JSON returns the successful result unchanged, leaving both links as
    // the caller passed them.
    if (!json.isValid()) return result;
    try {
      const JsonValue& links =
          syncclient::Required(json.GetValue(), "_links", JsonValue::ObjectType, kUnreadable);
      std::string href;
      // Each out parameter is written only when LinkHref reports its link, so a missing link keeps
      // the caller's previous value.
      if (syncclient::LinkHref(links, "next", href, kUnreadable)) nextLink = href;
      if (syncclient::LinkHref(links, "journal", href, kUnreadable)) journalLink = href;
    } catch (const std::exception&) {
      // A failed Required or LinkHref check arrives as an exception and turns the result into a
      // parse failure; a link already written before the failure stays written.
      result = syncclient::ParseFailure("Error parsing long poll response");
    }
    return result;
  } catch (const boost::thread_interrupted&) {
    // The poll's wait is how StopPolling reaches a worker; swallowing the
    // interruption would leave the worker polling and its joiner waiting.
    throw;
  } catch (...) {
    return QOVAError(QOVA_ERR_EXCEPTION);
  }
}

// GETs the "/test" path under the notifications resource and discards the answer; SendTestHook
// gives up silently on any failure.
void QOVASyncServerInf::ForceLongPoll(QOVAAuthHandle auth) {
  SendTestHook(auth, "notifications",
               [](QOVANetwork& network, const std::string& url, const Properties& headers) {
                 network.Get(url, Properties(), headers);
               });
}

}  // namespace TavroQOVA
