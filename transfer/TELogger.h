#pragma once
// The kit's logger bridged to QOVALogger: every line goes to QOVALogger::Log
// (the application's callback only) on channel "qova.transfer_engine", so it
// is enabled exactly while a log callback is installed; nothing is formatted
// otherwise. Stateless, so callable from any thread.

#include "transfer/TransferEngine.h"

namespace TavroQOVA {

class TELogger : public movra::Logger {
 public:
  void log(int level, const char* text) override;
  // Formatting failures are swallowed; a null format logs nothing.
  void logv(int level, const char* format, va_list args) override;
  void logf(int level, const char* format, ...) override;
  bool isEnabled(int level) override;
};

}  // namespace TavroQOVA
