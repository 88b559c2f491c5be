#include "qova/QOVALogger.h"

#include <boost/format.hpp>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "logging/QOVATraceHandler.h"
#include "mondrix/ConsoleLogFile.h"
#include "mondrix/Trace.h"

// The process-wide implementation. Created once by QOVALogger::Init (or the
// first callback access), destroyed at process exit by its holder.
//
// Thread safety: callback_ is read and written from any thread without a lock;
// the installer is set up in the constructor and only released in the
// destructor.
class _QOVALogger : public QOVALogger {
 public:
  _QOVALogger() : installer_(std::make_shared<QOVATraceHandlerInstaller>()) {}
  ~_QOVALogger() override { installer_.reset(); }

  QOVALogCallback Callback() const { return callback_.load(std::memory_order_acquire); }
  void SetCallback(QOVALogCallback callback) {
    callback_.store(callback, std::memory_order_release);
  }

 private:
  std::shared_ptr<QOVATraceHandlerInstaller> installer_;
  std::atomic<QOVALogCallback> callback_{nullptr};
};

namespace {

// Constant-initialised and trivially destructible, so they stay usable while
// other static objects are destroyed at exit and still log.
std::atomic<_QOVALogger*> g_current{nullptr};
std::atomic<bool> g_tornDown{false};

// Trace gate: the last TraceChangeCount seen and whether tracing was ever
// found active. Relaxed is enough: they only decide whether to trace.
std::atomic<long> g_lastTraceChange{-1};
std::atomic<bool> g_traceActive{false};

// Serialises creation of the logger. Never destroyed (see above).
std::mutex& CreationMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

// Owns the logger; the function-local static is constructed exactly once, on
// the first creation, and its destructor runs at process exit.
struct LoggerHolder {
  std::unique_ptr<_QOVALogger> logger;
  ~LoggerHolder() {
    std::lock_guard<std::mutex> lock(CreationMutex());
    g_tornDown.store(true);
    g_current.store(nullptr, std::memory_order_release);
    logger.reset();
  }
};

LoggerHolder& Holder() {
  static LoggerHolder holder;
  return holder;
}

const char* LevelName(_QOVALogLevel level) {
  switch (static_cast<int>(level)) {
    case QOVA_LOG_ALWAYS:
      return "ALWAYS";
    case QOVA_LOG_CRITICAL:
      return "CRITICAL";
    case QOVA_LOG_ERROR:
      return "ERROR";
    case QOVA_LOG_WARN:
      return "WARN";
    case QOVA_LOG_INFO:
      return "INFO";
    case QOVA_LOG_DEBUG:
      return "DEBUG";
    case QOVA_LOG_TRACE:
      return "TRACE";
    default:
      return "UNDEFINED";
  }
}

std::string CallbackLine(const std::string& channel, _QOVALogLevel level, const std::string& text) {
  std::string line;
  line.reserve(channel.size() + text.size() + 20);
  line.append("[").append(channel).append("]\t[").append(LevelName(level)).append("]\t");
  line.append(text).append("\r\n");
  return line;
}

bool TraceGateOpen() {
  const long count = mondrix::debug::TraceChangeCount();
  if (count != g_lastTraceChange.load(std::memory_order_relaxed)) {
    g_lastTraceChange.store(count, std::memory_order_relaxed);
    g_traceActive.store(true, std::memory_order_relaxed);
    return true;
  }
  return g_traceActive.load(std::memory_order_relaxed);
}

void TraceFileLine(const std::string& channel, _QOVALogLevel level, const std::string& text) {
  std::string line = "[" + std::to_string(mondrix::threads::GetCurrentThreadID()) + "]\t";
  line.append(CallbackLine(channel, level, text));
  mondrix::debug::Trace(reinterpret_cast<const unsigned char*>(line.c_str()));
}

// For a message that already passed the gate (or goes to a callback).
// `callback` is read once per message by the caller, so a concurrent
// SetLogCallback cannot split one message between the two sides.
void Send(QOVALogCallback callback, const std::string& channel, _QOVALogLevel level,
          const std::string& text) {
  if (callback)
    callback(level, CallbackLine(channel, level, text));
  else
    TraceFileLine(channel, level, text);
}

}  // namespace

QOVALogger::QOVALogger() {}
QOVALogger::~QOVALogger() {}
QOVALogger::QOVALogger(const QOVALogger&) {}
QOVALogger& QOVALogger::operator=(const QOVALogger&) { return *this; }

_QOVALogger* QOVALogger::impl() { return static_cast<_QOVALogger*>(this); }
const _QOVALogger* QOVALogger::impl() const { return static_cast<const _QOVALogger*>(this); }

void QOVALogger::Init() {
  if (g_current.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(CreationMutex());
  // After exit teardown the logger stays gone; lines then reach the core
  // library's default handler directly.
  if (g_current.load(std::memory_order_relaxed) || g_tornDown.load()) return;
  SafeInitLogger();
}

// Called with the creation mutex held (creation is serialised so that racing
// first calls make one logger, not two handlers). The old logger goes first: its
// handler must leave the master slot before a new one wraps that slot, or the
// new handler would forward to a freed one. Readers never see a freed logger
// because Init only gets here while none exists.
void QOVALogger::SafeInitLogger() {
  LoggerHolder& holder = Holder();
  g_current.store(nullptr, std::memory_order_release);
  holder.logger.reset();
  holder.logger.reset(new _QOVALogger());
  g_current.store(holder.logger.get(), std::memory_order_release);
}

void QOVALogger::Term() { mondrix::console::ConsoleLogFile::Terminate(); }

void QOVALogger::SetLogCallback(QOVALogCallback callback) {
  Init();
  if (_QOVALogger* logger = g_current.load(std::memory_order_acquire))
    logger->SetCallback(callback);
}

QOVALogCallback QOVALogger::GetLogCallback() {
  Init();
  const _QOVALogger* logger = g_current.load(std::memory_order_acquire);
  return logger ? logger->Callback() : nullptr;
}

void QOVALogger::Log(const std::string& channel, _QOVALogLevel level, const std::string& text) {
  const QOVALogCallback callback = GetLogCallback();
  if (!callback) return;
  callback(level, CallbackLine(channel, level, text));
}

void QOVALogger::Log(const std::string&, _QOVALogLevel, const boost::format&) {}

void QOVALogger::Log(const std::string&, _QOVALogLevel, const char*, ...) {}

void QOVALogger::LogAlways(const std::string& channel, _QOVALogLevel level,
                           const std::string& text) {
  const QOVALogCallback callback = GetLogCallback();
  if (!callback && !TraceGateOpen()) return;
  Send(callback, channel, level, text);
}

void QOVALogger::LogAlways(const std::string& channel, _QOVALogLevel level,
                           const boost::format& text) {
  const QOVALogCallback callback = GetLogCallback();
  if (!callback && !TraceGateOpen()) return;
  Send(callback, channel, level, text.str() + "\r\n");
}

void QOVALogger::LogAlways(const std::string& channel, _QOVALogLevel level, const char* format,
                           ...) {
  const QOVALogCallback callback = GetLogCallback();
  // A message the gate drops is not worth formatting.
  if (!callback && !TraceGateOpen()) return;

  static constexpr int kMaxText = 2048;
  char buffer[kMaxText + 1];  // room for the NUL after a full-length text
  int written = -1;
  if (format) {
    va_list args;
    va_start(args, format);
    written = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
  }
  if (written < 0 || written > kMaxText) {
    throw std::runtime_error(
        std::string("Invalid format string; snprintf returned negative with format string:") +
        (format ? format : "") + "\r\n");
  }
  Send(callback, channel, level, std::string(buffer, static_cast<size_t>(written)));
}
