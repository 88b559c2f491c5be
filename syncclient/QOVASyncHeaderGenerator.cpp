#include "syncclient/QOVASyncHeaderGenerator.h"

#include <boost/algorithm/string/predicate.hpp>

#include "qova/QOVASyncAPI.h"

namespace TavroQOVA {
namespace {
const char kRequestIdHeader[] = "X-Request-Id";
}  // namespace

QOVASyncHeaderGenerator::QOVASyncHeaderGenerator(const Properties& headers, const std::string& seed,
                                                 QOVASyncAPI* owner)
    : mHeaders(headers), mSeed(seed), mOwner(owner) {}

QOVASyncHeaderGenerator::~QOVASyncHeaderGenerator() = default;

std::string QOVASyncHeaderGenerator::TakeSeed() {
  std::lock_guard<std::mutex> guard(Lock);
  std::string seed;
  if (mOwner) seed.swap(mSeed);
  return seed;
}

movra::TransferHeaderGenerator::HeaderMap QOVASyncHeaderGenerator::requestHeaders() {
  HeaderMap headers;
  const std::string seed = TakeSeed();
  if (!seed.empty()) headers[kRequestIdHeader] = mOwner->GetRequestID(seed);
  return headers;
}

movra::TransferHeaderGenerator::HeaderMap QOVASyncHeaderGenerator::HeldHeaders() {
  bool hasRequestId = false;
  {
    std::lock_guard<std::mutex> guard(Lock);
    hasRequestId = mHeaders.has(kRequestIdHeader, true);
  }
  // The seed stays pending when there is no identifier to replace, so a later
  // call that has one still gets it.
  const std::string seed = hasRequestId ? TakeSeed() : std::string();
  const std::string fresh = seed.empty() ? std::string() : mOwner->GetRequestID(seed);
  std::lock_guard<std::mutex> guard(Lock);
  if (!fresh.empty()) {
    for (const auto& entry : mHeaders.get()) {
      if (boost::algorithm::iequals(entry.first, kRequestIdHeader)) {
        mHeaders.set(entry.first, fresh);
        break;
      }
    }
  }
  return mHeaders.get();
}

movra::TransferHeaderGenerator::HeaderMap QOVASyncHeaderGenerator::chunkHeaders0() {
  return HeldHeaders();
}

movra::TransferHeaderGenerator::HeaderMap QOVASyncHeaderGenerator::chunkHeaders2() {
  return HeldHeaders();
}

void QOVASyncHeaderGenerator::setHeader(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> guard(Lock);
  mHeaders.set(name, value);
}

void QOVASyncHeaderGenerator::setRequestIdSeed(const std::string& seed) {
  std::lock_guard<std::mutex> guard(Lock);
  mSeed = seed;
}

}  // namespace TavroQOVA
