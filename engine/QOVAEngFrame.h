#pragma once
// What the facade's file, account and batch operations share: the exception
// barrier every exported operation runs inside, and the rules an application
// path must meet before it is turned into a server path. No state, no locks;
// any thread.

#include <exception>
#include <new>
#include <string>

#include "qova/QOVAError.h"
#include "qova/QOVAExport.h"
#include "qova/QOVALogger.h"

namespace TavroQOVA {
namespace engframe {

// Logs one error line on "qova.eng" for an exception that reached the facade.
// Never throws.
void LogEscapedException(const char* operation, const char* what) noexcept;

// Runs `body` (a callable returning QOVAError) so that nothing escapes: any
// exception, std::bad_alloc included, becomes QOVA_ERR_EXCEPTION.
template <typename Body>
QOVAError Guarded(const char* operation, Body&& body) noexcept {
  try {
    QOVALogScoper scope("qova.eng", QOVA_LOG_TRACE, operation);
    return body();
  } catch (const std::bad_alloc&) {
    LogEscapedException(operation, "out of memory");
  } catch (const std::exception& e) {
    LogEscapedException(operation, e.what());
  } catch (...) {
    LogEscapedException(operation, "unknown exception");
  }
  return QOVAError(QOVA_ERR_EXCEPTION);
}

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
