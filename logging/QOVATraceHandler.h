#pragma once
// The library's master trace handler: it keeps the core console log file on
// one file per local calendar day under <preferences>/Tavro/QOVA/logs, starts
// "<title>.<n>.txt" files when a day's file grows past the size limit, and
// passes every line on to the handler it replaced. Of the folders on that
// path it creates only its own three, never the preferences folder.
//
// Thread safety: Trace() may be called from any thread at once. mutex_ guards
// every field below it; it is the log-file lock of the lock order, held only
// inside Trace() and never while the wrapped handler runs. The console log
// file's own lock is taken inside it.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>

#include "mondrix/Trace.h"

class QOVATraceHandler : public mondrix::debug::TraceHandler {
 public:
  // Today's Gregorian day number of the local calendar date.
  typedef std::function<long()> DayNumberFn;

  static constexpr std::uint32_t kDefaultMaxFileSize = 100000000u;
  static constexpr std::uint32_t kMaxFileSizeCap = 200000000u;

  // `wrapped` (not owned) receives every line after it was counted; it must
  // outlive this handler. `maxFileSize` is lowered to kMaxFileSizeCap; `today`
  // is called under the lock for every line. The last two exist so that
  // rotation can be exercised without 100 MB of output or a wait for midnight.
  explicit QOVATraceHandler(mondrix::debug::TraceHandler* wrapped,
                            std::uint32_t maxFileSize = kDefaultMaxFileSize,
                            DayNumberFn today = &LocalDayNumber);
  ~QOVATraceHandler() override;

  QOVATraceHandler(const QOVATraceHandler&) = delete;
  QOVATraceHandler& operator=(const QOVATraceHandler&) = delete;

  void Trace(const unsigned char* line) override;

  std::uint32_t MaxFileSize() const;

  static long LocalDayNumber();

  // Removes the log files of the library's own naming in its log folder
  // whose last write is more than `keepDays` days before `now`; nothing when
  // `keepDays` is 0 or less. Other files in the folder stay. Any thread; the
  // file being written is recent, so it stays.
  static void RemoveOldLogFiles(int keepDays, std::time_t now);

 private:
  void OpenDayFile(long today);
  void OpenRotatedFile();

  mondrix::debug::TraceHandler* const wrapped_;
  const DayNumberFn today_;

  mutable std::recursive_mutex mutex_;  // guards everything below
  bool sizeRotation_ = true;
  std::uint32_t maxFileSize_;
  std::uint32_t bytesWritten_ = 0;
  std::uint32_t rotationIndex_ = 0;
  bool dailyRotation_ = true;
  long fileDay_;
  bool fileOpened_ = false;
};

// Installs a QOVATraceHandler in front of the current master handler for as
// long as it lives. Construct and destroy it on one thread with no trace line
// of this thread in progress; other threads may trace meanwhile (removal waits
// for calls into the handler to finish before the handler is freed).
class QOVATraceHandlerInstaller {
 public:
  QOVATraceHandlerInstaller();
  ~QOVATraceHandlerInstaller();

  QOVATraceHandlerInstaller(const QOVATraceHandlerInstaller&) = delete;
  QOVATraceHandlerInstaller& operator=(const QOVATraceHandlerInstaller&) = delete;

  QOVATraceHandler* Handler() const { return handler_.get(); }

 private:
  std::shared_ptr<QOVATraceHandler> handler_;
  bool installed_ = false;
};
