#pragma once
// Which names can be written on the local disk, and which local names are the
// engine's own. One rule for the sync engine and the `mirror` command, so
// that both agree on what they skip.
//
// Thread safety: pure functions; any thread.

#include <string>

namespace TavroQOVA {
namespace foldersync {

// The prefix of the part files that downloads are written to before they
// are renamed into place.
inline constexpr char kPartFilePrefix[] = ".qova-part-";

// False for a name that must not become a local file or folder name: empty,
// "." or "..", holding '/', '\\', a control character (below 0x20, or 0x7F),
// or longer than the file system's name limit (NAME_MAX bytes).
bool IsUsableLocalName(const std::string& name);

// True for a part file (".qova-part-...") and for the transfer layer's
// temporary file beside one ("..qova-part-..."): never synced, and removed
// when a killed run left them behind.
bool IsPartFileName(const std::string& name);

}  // namespace foldersync
}  // namespace TavroQOVA
