#pragma once
// Channel-named logging. A message reaches the application's callback when one
// is installed, otherwise the library's daily, size-limited log file under the
// per-user preferences folder ("Tavro/QOVA/logs").
//
// Thread safety: every operation may be called from any thread. The callback
// is invoked on the logging thread with no logger lock held; it must be safe
// to call from several threads at once.

#include <boost/format/format_fwd.hpp>

#include <cstdint>
#include <string>

#include "qova/QOVAExport.h"

// Labels only; no level filters anything. The fixed underlying type makes
// every int a valid value: those outside 0..6 print as "UNDEFINED".
enum _QOVALogLevel : int {
  QOVA_LOG_ALWAYS = 0,
  QOVA_LOG_CRITICAL = 1,
  QOVA_LOG_ERROR = 2,
  QOVA_LOG_WARN = 3,
  QOVA_LOG_INFO = 4,
  QOVA_LOG_DEBUG = 5,
  QOVA_LOG_TRACE = 6,
};

// Receives the level and the formatted line. Null means "no callback".
typedef void (*QOVALogCallback)(_QOVALogLevel level, const std::string& line);

class _QOVALogger;

class QOVA_EXPORT QOVALogger {
 public:
  virtual ~QOVALogger();
  QOVALogger(const QOVALogger&);
  QOVALogger& operator=(const QOVALogger&);

  // Creates the process-wide logger (installing the file trace handler) once.
  static void Init();
  // Closes the log file; later lines go nowhere until the day or size changes.
  static void Term();

  static void SetLogCallback(QOVALogCallback callback);
  static QOVALogCallback GetLogCallback();

  // Reaches only an installed callback; returns at once without one.
  static void Log(const std::string& channel, _QOVALogLevel level, const std::string& text);
  // These two never do anything (kept so call sites may stay in place).
  static void Log(const std::string& channel, _QOVALogLevel level, const boost::format& text);
  static void Log(const std::string& channel, _QOVALogLevel level, const char* format, ...);

  // Delivers the message to the callback, or else to the log file.
  static void LogAlways(const std::string& channel, _QOVALogLevel level, const std::string& text);
  // Renders the format and appends "\r\n".
  static void LogAlways(const std::string& channel, _QOVALogLevel level, const boost::format& text);
  // printf-style; the result must fit in 2048 characters, else std::runtime_error.
  // Outside data goes in as an argument, never as the format.
  static void LogAlways(const std::string& channel, _QOVALogLevel level, const char* format, ...)
      __attribute__((format(printf, 3, 4)));

 protected:
  QOVALogger();

 private:
  static void SafeInitLogger();
  _QOVALogger* impl();
  const _QOVALogger* impl() const;
};

// Marks a scope by name; holds nothing and logs nothing.
class QOVA_EXPORT QOVALogScoper {
 public:
  QOVALogScoper(const std::string& /*channel*/, _QOVALogLevel /*level*/,
                const std::string& /*scope*/) {}
};

// Logs "Begin - <scope>" when constructed and "End - <scope> [<elapsed> elapsed]"
// when destroyed, both through LogAlways.
class QOVA_EXPORT QOVALogAlwaysScoper {
 public:
  QOVALogAlwaysScoper(const std::string& channel, _QOVALogLevel level, const std::string& scope);
  QOVALogAlwaysScoper(const QOVALogAlwaysScoper& other);
  QOVALogAlwaysScoper& operator=(const QOVALogAlwaysScoper& other);
  ~QOVALogAlwaysScoper();

 private:
  std::string channel_;
  std::string scope_;
  _QOVALogLevel level_;
  std::int64_t startMicros_;  // local wall-clock time, microseconds since the epoch
};

class QOVA_EXPORT QOVALogTimer {
 public:
  // The local time as "%Y-%m-%d.%X".
  static std::string GetDateTime();
  // Milliseconds since 1970-01-01 00:00:00 UTC.
  static std::int64_t GetTime();
};
