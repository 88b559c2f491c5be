#pragma once
// Decides whether a failed transfer, or a failed chunk of a chunked transfer,
// is tried again. Both operations run on the transfer layer's threads inside
// the request's error handling.

#include <cstdint>

namespace movra {

class TransferResponse;

class TransferRetryPolicy {
 public:
  virtual ~TransferRetryPolicy() {}
  // `waitSeconds` arrives preset to 120; the answer may change it.
  virtual bool shouldRetry(TransferResponse* response, unsigned int* waitSeconds) = 0;
  virtual bool shouldRetryChunk(int kind, uint32_t chunkId, int code, uint32_t attempts,
                                uint32_t word) = 0;
};

// Test seam: how many milliseconds a request waits per second of retry delay
// (1000 unless changed). Process-wide; tests set it small so that waits of
// "Retry-After" or 120 seconds pass in milliseconds, and set it back after.
void SetRetryDelayMillisPerSecond(unsigned int millis);
unsigned int RetryDelayMillisPerSecond();

}  // namespace movra
