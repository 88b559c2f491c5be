/*
 * Keeps the process-wide retry-delay scale in one atomic, readable and settable from any thread.
 */
#include "transfer/TransferRetryPolicy.h"

#include <atomic>

namespace movra {
namespace {
std::atomic<unsigned int> gMillisPerSecond(1000);
}

void SetRetryDelayMillisPerSecond(unsigned int millis) { gMillisPerSecond = millis; }
unsigned int RetryDelayMillisPerSecond() { return gMillisPerSecond; }

}  // namespace movra
