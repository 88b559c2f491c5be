#pragma once
// What the facade's file, account and batch operations share: the exception
// barrier every exported operation runs inside, and the rules an application
// path must meet before it is turned into a server path. No state, no locks;
// any thread.

#include <string>

#include "logging/QOVAEntryGuard.h"
#include "qova/QOVAError.h"
#include "qova/QOVAWString.h"

namespace TavroQOVA {
namespace engframe {

// The facade's exception barrier, shared with every other exported entry
// point.
using ::TavroQOVA::Guarded;
using ::TavroQOVA::GuardedOr;
using ::TavroQOVA::LogEscapedException;

// The UTF-8 form of an application path or name. False when it cannot name
// one object safely: an unpaired surrogate (it would turn into U+FFFD and
// address some other object), or a "." or ".." component (the HTTP layer
// resolves those, so the request would leave the sync root and slip past the
// exclusion filter, which matches text).
[[nodiscard]] bool ToServerText(const QOVAWString& utf16, std::string& utf8);

// A "." or ".." component between "/" or "\" separators.
bool HasDotSegment(const std::string& path);

// Non-empty and nothing but "/" and "\": joined to a folder, such a name
// addresses the folder itself instead of an object in it.
bool IsSeparatorsOnly(const std::string& name);

}  // namespace engframe
}  // namespace TavroQOVA
