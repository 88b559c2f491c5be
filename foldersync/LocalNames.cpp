#include "foldersync/LocalNames.h"

#include <climits>

namespace TavroQOVA {
namespace foldersync {

bool IsUsableLocalName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > NAME_MAX) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return true;
}

bool IsPartFileName(const std::string& name) {
  // The transfer layer downloads to ".<name>.vexio-XXXXXX" beside its
  // destination, which for a part file starts with "..qova-part-".
  return name.rfind(kPartFilePrefix, 0) == 0 ||
         name.rfind(std::string(".") + kPartFilePrefix, 0) == 0;
}

}  // namespace foldersync
}  // namespace TavroQOVA
