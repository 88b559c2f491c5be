// The network layer's "name:value" list splitting, as used for parameter and
// header lists given as one string.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "network/QOVANetworkImpl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the separator the callers use.
  const char separator = (data[0] & 1) ? ';' : ',';
  const std::string list(reinterpret_cast<const char*>(data) + 1, size - 1);
  const TavroQOVA::Properties result = TavroQOVA::_QOVANetwork::SplitList(list, separator);
  for (const auto& entry : result.get()) {
    // Every kept piece is exactly two non-empty parts around one ":".
    if (entry.first.empty() || entry.second.empty()) std::abort();
    if (entry.first.find(':') != std::string::npos || entry.second.find(':') != std::string::npos)
      std::abort();
    if (entry.first.find(separator) != std::string::npos ||
        entry.second.find(separator) != std::string::npos)
      std::abort();
    if (list.find(entry.first + ":" + entry.second) == std::string::npos) std::abort();
  }
  return 0;
}
