#include "logging/QOVATraceHandler.h"

#include <boost/date_time/gregorian/gregorian.hpp>

#include <cstring>
#include <limits>

#include "mondrix/ConsoleLogFile.h"
#include "mondrix/Dir.h"
#include "mondrix/File.h"
#include "mondrix/FileUtils.h"
#include "mondrix/Unicode.h"

using mondrix::wstring16;
using mondrix::console::ConsoleLogFile;
using mondrix::filesupport::Dir;
using mondrix::filesupport::File;
using mondrix::utility::AsciiToUTF16;
using mondrix::utility::FileUtils;
using mondrix::utility::UTF16to8;

namespace {

// Empty when the folder cannot be had: the console log file then drops lines
// until the next day's attempt, which is better than failing the caller.
wstring16 DayLogFilePath() {
  const Dir pref = Dir::GlobalPrefDir();
  // Without a preferences folder the relative "Tavro/..." would land in
  // whatever the current folder happens to be.
  if (pref.FullPath().empty()) return wstring16();
  const Dir logs(Dir(Dir(pref, AsciiToUTF16("Tavro")), AsciiToUTF16("QOVA")), AsciiToUTF16("logs"));
  if (!logs.Exists()) {
    try {
      logs.Create(0700);  // log lines may name the user's files: keep them private
    } catch (...) {
    }
  }
  if (!logs.Exists()) return wstring16();
  wstring16 path;
  FileUtils::BuildPathSpec(logs.FullPath(),
                           ConsoleLogFile::GetTimestampedLogFileName(AsciiToUTF16("QOVA_Log")), path);
  return path;
}

}  // namespace

QOVATraceHandler::QOVATraceHandler(mondrix::debug::TraceHandler* wrapped, std::uint32_t maxFileSize,
                                   DayNumberFn today)
    : wrapped_(wrapped),
      today_(today ? std::move(today) : DayNumberFn(&LocalDayNumber)),
      maxFileSize_(maxFileSize > kMaxFileSizeCap ? kMaxFileSizeCap : maxFileSize),
      fileDay_(today_()) {}

QOVATraceHandler::~QOVATraceHandler() = default;

long QOVATraceHandler::LocalDayNumber() {
  return static_cast<long>(boost::gregorian::day_clock::local_day().day_number());
}

std::uint32_t QOVATraceHandler::MaxFileSize() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return maxFileSize_;
}

void QOVATraceHandler::Trace(const unsigned char* line) {
  if (!line) return;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (dailyRotation_) {
      const long today = today_();
      if (fileDay_ < today || !fileOpened_) OpenDayFile(today);
    }
    if (sizeRotation_ && bytesWritten_ > maxFileSize_) OpenRotatedFile();
    const size_t length = std::strlen(reinterpret_cast<const char*>(line));
    const std::uint32_t room = std::numeric_limits<std::uint32_t>::max() - bytesWritten_;
    bytesWritten_ += length > room ? room : static_cast<std::uint32_t>(length);
  }
  // Outside the lock: the wrapped handler may be slow (disk) and must not
  // serialise the switching decisions of other threads behind it.
  if (wrapped_) wrapped_->Trace(line);
}

void QOVATraceHandler::OpenDayFile(long today) {
  // The open result is deliberately not examined: a file that cannot be opened
  // still counts as the day's file, so a broken disk is not retried per line.
  ConsoleLogFile::GetInstance().OpenLogFile(UTF16to8(DayLogFilePath()));
  fileDay_ = today;
  bytesWritten_ = 0;
  rotationIndex_ = 0;
  fileOpened_ = true;
}

void QOVATraceHandler::OpenRotatedFile() {
  wstring16 rotated;
  wstring16 current;
  if (ConsoleLogFile::GetInstance().GetCurrentLogFilePath(current) && File(current).Exists()) {
    wstring16 title = File(current).GetTitle();
    // "QOVA_Log_<stamp>.0" and "QOVA_Log_<stamp>" both lead to the same series.
    const size_t dot = title.find_last_of('.');
    if (dot != wstring16::npos) title.erase(dot);
    title += AsciiToUTF16(("." + std::to_string(rotationIndex_) + ".txt").c_str());
    wstring16 parent;
    if (FileUtils::GetParentPath(current, parent)) FileUtils::BuildPathSpec(parent, title, rotated);
  }
  ConsoleLogFile::GetInstance().OpenLogFile(UTF16to8(rotated));
  ++rotationIndex_;
  bytesWritten_ = 0;
}

QOVATraceHandlerInstaller::QOVATraceHandlerInstaller() {
  ConsoleLogFile::SetDefaultLogFileNameFn(&ConsoleLogFile::GetTimestampedLogFileName);
  handler_ = std::make_shared<QOVATraceHandler>(mondrix::debug::GetMasterTraceHandler());
  mondrix::debug::InstallMasterTraceHandler(handler_.get());
  installed_ = true;
}

QOVATraceHandlerInstaller::~QOVATraceHandlerInstaller() {
  // Removal waits for trace calls in flight, so the handler can go right after.
  if (installed_) mondrix::debug::RemoveMasterTraceHandler();
  handler_.reset();
}
