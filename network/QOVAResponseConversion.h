#pragma once
// The one conversion from the transfer kit's response to the network layer's:
// used for each retry decision and for a request's final outcome.
// Pure; callable from any thread.

#include "qova/QOVANetworkResponse.h"

namespace movra {
class TransferResponse;
}

namespace TavroQOVA {

// Fills `to` from `from`: status, body, headers (a later value of a repeated
// name wins), Succeeded, or else Error and Cancelled. Fields the kit does not
// know (URI, times) are left as they are.
void FillNetworkResponse(const movra::TransferResponse& from, QOVANetworkResponse& to);

}  // namespace TavroQOVA
