/*
 * Formats the kit's log messages and hands them to QOVALogger; logf and logv both end in log, and
 * each checks isEnabled first.
 */
#include "transfer/TELogger.h"

#include <cstdio>
#include <vector>

#include "qova/QOVALogger.h"

namespace TavroQOVA {

void TELogger::log(int level, const char* text) {
  if (!isEnabled(level)) return;
  QOVALogger::Log("qova.transfer_engine", static_cast<_QOVALogLevel>(level),
                  std::string(text ? text : ""));
}

bool TELogger::isEnabled(int) { return QOVALogger::GetLogCallback() != nullptr; }

void TELogger::logv(int level, const char* format, va_list args) {
  if (!format || !isEnabled(level)) return;
  try {
    va_list measure;
    // vsnprintf consumes a va_list, so the sizing pass runs on a copy and args stays usable for
    // the second pass.
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) return;
    // One extra byte holds the terminator: "%d" with 42 measures 2 and allocates 3.
    std::vector<char> text(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    log(level, text.data());
  } catch (...) {
  }
}

void TELogger::logf(int level, const char* format, ...) {
  try {
    va_list args;
    va_start(args, format);
    logv(level, format, args);
    va_end(args);
  } catch (...) {
  }
}

}  // namespace TavroQOVA
