#include "logging/QOVAEntryGuard.h"

#include <string>

namespace TavroQOVA {

void LogEscapedException(const char* operation, const char* what) noexcept {
  try {
    // The text overload: no format to overflow, whatever the exception says.
    QOVALogger::LogAlways("qova.eng", QOVA_LOG_ERROR,
                          std::string(operation) + ": exception: " + (what ? what : ""));
  } catch (...) {
  }
}

}  // namespace TavroQOVA
