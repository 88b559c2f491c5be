#pragma once
// How a failed response becomes a QOVAErrorType. Pure; callable from any
// thread.

#include <string>

#include "qova/QOVAError.h"

namespace TavroQOVA {

// The type for an HTTP status, or for a transfer-layer code (below 100) when
// no HTTP status exists. 403 bodies are read for a finer reason: JSON
// "subStatus" 1 means the quota is exhausted, an XML error with Code
// "RequestTimeTooSkewed" a wrong local clock. Anything unlisted is
// QOVA_ERR_UNKNOWN. Never throws.
QOVAErrorType ClassifyResponse(unsigned statusCode, const std::string& body);

}  // namespace TavroQOVA
