#include "logging/QOVATraceHandler.h"

#include <boost/date_time/gregorian/gregorian.hpp>

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <limits>
#include <regex>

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

const char kLogBaseName[] = "QOVA_Log";

// The library's own log naming: the day file "QOVA_Log_<date>_<time>.txt"
// and its size-rotated successors "QOVA_Log_<date>_<time>.<n>.txt".
bool IsOwnLogFileName(const std::string& name) {
  static const std::regex own(std::string(kLogBaseName) +
                              R"(_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}(\.\d+)?\.txt)");
  return std::regex_match(name, own);
}

// <preferences>/Tavro/QOVA/logs, creating what is missing of the library's
// own three folders. The preferences folder itself is never created: it is
// the user's (a mistyped XDG_CONFIG_HOME must not appear on disk), and start-up
// reports it missing. Empty when the folder cannot be had.
std::string LogsFolder(bool create) {
  const Dir pref = Dir::GlobalPrefDir();
  // Without a preferences folder the relative "Tavro/..." would land in
  // whatever the current folder happens to be.
  if (pref.FullPath().empty() || !pref.Exists()) return std::string();
  std::string folder = pref.NativePath();
  for (const char* own : {"Tavro", "QOVA", "logs"}) {
    folder += '/';
    folder += own;
    // One level at a time, so nothing above it is ever made; private, as log
    // lines may name the user's files.
    if (create) ::mkdir(folder.c_str(), 0700);
  }
  struct stat st;
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? folder : std::string();
}

// Empty when the folder cannot be had: the console log file then drops lines
// until the next day's attempt, which is better than failing the caller.
wstring16 DayLogFilePath() {
  const std::string folder = LogsFolder(true);
  if (folder.empty()) return wstring16();
  wstring16 path;
  FileUtils::BuildPathSpec(mondrix::utility::UTF8to16(folder),
                           ConsoleLogFile::GetTimestampedLogFileName(AsciiToUTF16(kLogBaseName)),
                           path);
  return path;
}

}  // namespace

void QOVATraceHandler::RemoveOldLogFiles(int keepDays, std::time_t now) {
  if (keepDays <= 0) return;
  const std::string folder = LogsFolder(false);
  if (folder.empty()) return;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const std::time_t cutoff = now - static_cast<std::time_t>(keepDays) * 24 * 60 * 60;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!IsOwnLogFileName(name)) continue;
    const std::string path = folder + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime < cutoff)
      ::unlink(path.c_str());
  }
  ::closedir(dir);
}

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
