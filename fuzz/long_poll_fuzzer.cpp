// The long-poll answer on the notifications resource.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzServiceClient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qova_fuzz::Fixture fixture;
  const std::string body(reinterpret_cast<const char*>(data), size);
  fixture.client.answer = [&body](const std::string&) { return qova_fuzz::Answer(200, body); };
  std::string journal, next;
  fixture.client.DoLongPoll(fixture.handle, journal, next);
  // The next poll goes to the link the answer gave, when it gave one.
  if (!next.empty()) fixture.client.DoLongPoll(fixture.handle, journal, next);
  return 0;
}
