#pragma once
// The exception barrier of every exported entry point: nothing escapes to the
// application, and whatever tried to is logged once, on "qova.eng" at error
// level, with the entry point's qualified name and the exception's text (as
// text, never as a format). No state, no locks; any thread.

#include <exception>
#include <new>

#include "qova/QOVAError.h"
#include "qova/QOVALogger.h"

namespace TavroQOVA {

// Logs one line for an exception that reached an entry point. Never throws.
void LogEscapedException(const char* operation, const char* what) noexcept;

// Runs `body` and returns its result; an exception, std::bad_alloc included,
// is logged and answered with `onException`.
template <typename Result, typename Body>
Result GuardedOr(const char* operation, Result onException, Body&& body) noexcept {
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
  return onException;
}

// For entry points that answer with a QOVAError: an exception becomes
// QOVA_ERR_EXCEPTION.
template <typename Body>
QOVAError Guarded(const char* operation, Body&& body) noexcept {
  return GuardedOr(operation, QOVAError(QOVA_ERR_EXCEPTION), body);
}

}  // namespace TavroQOVA
