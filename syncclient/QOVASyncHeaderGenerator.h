#pragma once
// The service client's per-attempt headers: a retried request (or the session
// and commit requests of a chunked upload) gets a fresh "X-Request-Id"
// derived, through the client's GetRequestID, from the server's identifier of
// the failed attempt.
//
// An upload whose digest is still being computed hands it over with
// DeferDigest: the commit's headers (kind 2) wait for it.
//
// Thread safety: the transfer layer calls every operation from its own
// threads while the building thread may still call setHeader; lock_ guards
// the header set, the seed and the deferred digest (waited for outside it). GetRequestID of the
// client runs outside it. The back pointer is not owned: the client outlives the requests it makes
// (it waits for each one), so it outlives every use of the generator.

#include <memory>
#include <mutex>
#include <string>

#include "qova/Properties.h"
#include "transfer/TransferHeaderGenerator.h"

namespace TavroQOVA {

class QOVASyncAPI;
class QOVAUploadDigest;

class QOVASyncHeaderGenerator : public movra::TransferHeaderGenerator {
 public:
  QOVASyncHeaderGenerator(const Properties& headers, const std::string& seed, QOVASyncAPI* owner);
  ~QOVASyncHeaderGenerator() override;

  // Only "X-Request-Id", freshly generated, when a seed is pending; else empty.
  HeaderMap requestHeaders() override;
  // The held header set; its "X-Request-Id" (any case) is regenerated first
  // when a seed is pending.
  HeaderMap chunkHeaders0() override;
  HeaderMap chunkHeaders2() override;

  void setHeader(const std::string& name, const std::string& value) override;
  void setRequestIdSeed(const std::string& seed) override;

  // "Content-MD5" of the commit comes from `digest` (left out when it ends
  // empty) instead of the header set.
  void DeferDigest(const std::shared_ptr<QOVAUploadDigest>& digest);

 private:
  // The seed, taken and cleared under lock_; empty when none is pending.
  std::string TakeSeed();
  HeaderMap HeldHeaders();

  std::mutex lock_;
  Properties headers_;                        // guarded by lock_
  std::string seed_;                          // guarded by lock_
  std::shared_ptr<QOVAUploadDigest> digest_;  // guarded by lock_
  QOVASyncAPI* const owner_;
};

}  // namespace TavroQOVA
