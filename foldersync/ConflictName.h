#pragma once
// The name a conflict copy gets: "<name> (conflict <device> <YYYY-MM-DD HHMMSS>)<ext>"
// in the same folder as the original, the time in UTC. The extension is the
// last ".xxx" of the name unless the name starts with it (".profile" has
// none). A pure function, so that the planner stays one.
//
// Thread safety: none needed; the function touches only its arguments.

#include <cstdint>
#include <functional>
#include <string>

namespace TavroQOVA {
namespace foldersync {

// The copy's path for `path` (relative, '/'-separated). When `taken` says a
// candidate is in use, " 2", " 3"... go before the extension until one is
// free. Characters of `device` unusable in a name become '_'.
std::string ConflictName(const std::string& path, const std::string& device,
                         std::int64_t nowSeconds,
                         const std::function<bool(const std::string& path)>& taken);

}  // namespace foldersync
}  // namespace TavroQOVA
