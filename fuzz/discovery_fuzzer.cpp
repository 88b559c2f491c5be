// The discovery document, fetched afresh for every input (a new token makes
// the process-wide cache miss), then read through the lookups built on it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzServiceClient.h"
#include "qova/QOVASCSSConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qova_fuzz::Fixture fixture;
  static std::uint64_t count = 0;
  fixture.auth->token = "fuzz-token-" + std::to_string(++count);
  fixture.client.discovery.assign(reinterpret_cast<const char*>(data), size);

  TavroQOVA::QOVASyncServerInf::LinkMap links;
  TavroQOVA::QOVASCSSConfig config;
  fixture.client.GetSyncInfs(fixture.handle, links, config);
  std::string url;
  fixture.client.GetSyncResourceURL(fixture.handle, "journal", url);
  long limit = 0;
  fixture.client.GetBatchDeleteSizeLimit(fixture.handle, limit);
  return 0;
}
