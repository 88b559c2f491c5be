/*
 * Supplies transfer request headers: a held set in `headers_`, an X-Request-Id made by the owner
 * from a one-shot seed, and a Content-MD5 from a digest attached later. TakeSeed hands the seed
 * out once under `lock_`, so only the first call that uses it gets a fresh identifier and later
 * calls send whatever is held. Every member touching `headers_`, `seed_` or `digest_` takes
 * `lock_`, while the owner's GetRequestID and the digest's Get run outside it.
 */
#include "syncclient/QOVASyncHeaderGenerator.h"

#include <boost/algorithm/string/predicate.hpp>

#include "qova/QOVASyncAPI.h"
#include "syncclient/QOVAUploadDigest.h"

namespace TavroQOVA {
namespace {
const char kRequestIdHeader[] = "X-Request-Id";
}  // namespace

QOVASyncHeaderGenerator::QOVASyncHeaderGenerator(const Properties& headers, const std::string& seed,
                                                 QOVASyncAPI* owner)
    : headers_(headers), seed_(seed), owner_(owner) {}

QOVASyncHeaderGenerator::~QOVASyncHeaderGenerator() = default;

std::string QOVASyncHeaderGenerator::TakeSeed() {
  std::lock_guard<std::mutex> guard(lock_);
  std::string seed;
  // Without an owner the seed stays stored and an empty one is returned, so callers never reach
  // GetRequestID through a null `owner_`.
  if (owner_) seed.swap(seed_);
  return seed;
}

movra::TransferHeaderGenerator::HeaderMap QOVASyncHeaderGenerator::requestHeaders() {
  HeaderMap headers;
  const std::string seed = TakeSeed();
  // Carries only the identifier, none of the held headers.
  if (!seed.empty()) headers[kRequestIdHeader] = owner_->GetRequestID(seed);
  return headers;
}

movra::TransferHeaderGenerator::HeaderMap QOVASyncHeaderGenerator::HeldHeaders() {
  bool hasRequestId = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    hasRequestId = headers_.has(kRequestIdHeader, true);
  }
  // The seed stays pending when there is no identifier to replace, so a later
  // call that has one still gets it.
  const std::string seed = hasRequestId ? TakeSeed() : std::string();
  const std::string fresh = seed.empty() ? std::string() : owner_->GetRequestID(seed);
  // The lock was released for GetRequestID, so the held headers are read again here under it.
  std::lock_guard<std::mutex> guard(lock_);
  if (!fresh.empty()) {
    for (const auto& entry : headers_.get()) {
      // The name is matched ignoring case and written back with the spelling already stored.
      if (boost::algorithm::iequals(entry.first, kRequestIdHeader)) {
        headers_.set(entry.first, fresh);
        break;
      }
    }
  }
  return headers_.get();
}

movra::TransferHeaderGenerator::HeaderMap QOVASyncHeaderGenerator::chunkHeaders0() {
  return HeldHeaders();
}

movra::TransferHeaderGenerator::HeaderMap QOVASyncHeaderGenerator::chunkHeaders2() {
  HeaderMap headers = HeldHeaders();
  std::shared_ptr<QOVAUploadDigest> digest;
  {
    std::lock_guard<std::mutex> guard(lock_);
    digest = digest_;
  }
  if (digest) {
    const std::string value = digest->Get();
    // An empty digest value adds no Content-MD5; chunkHeaders0 never adds one.
    if (!value.empty()) headers["Content-MD5"] = value;
  }
  return headers;
}

void QOVASyncHeaderGenerator::DeferDigest(const std::shared_ptr<QOVAUploadDigest>& digest) {
  std::lock_guard<std::mutex> guard(lock_);
  digest_ = digest;
}

void QOVASyncHeaderGenerator::setHeader(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> guard(lock_);
  headers_.set(name, value);
}

// A new seed makes the next call that uses it produce a fresh identifier again.
void QOVASyncHeaderGenerator::setRequestIdSeed(const std::string& seed) {
  std::lock_guard<std::mutex> guard(lock_);
  seed_ = seed;
}

}  // namespace TavroQOVA
