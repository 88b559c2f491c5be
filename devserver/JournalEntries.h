#pragma once
// The JSON text of journal entries: a change of an item, a full-listing item,
// a rejected request. Pure; no lock.

#include <string>

#include "Node.h"

namespace devserver {

// The journal entry text of a change (or, with an empty modification, of a
// full-listing item).
std::string JournalEntryJson(const char* modification, const Node& node, const std::string& path,
                             const std::string& dest, const std::string& requestId,
                             const std::string& when);

// The entry of a rejected request about `path` (or the entity `entityId`).
std::string ErrorEntryJson(const std::string& path, const std::string& entityId,
                           const std::string& cause, const std::string& message,
                           const std::string& requestId, const std::string& when);

// The "cause" of an error entry for a failed item's status.
const char* StatusCause(int status);

}  // namespace devserver
