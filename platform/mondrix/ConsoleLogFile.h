#pragma once
// The process-wide log file that trace lines end up in. Each line is written
// led by the local time ("YYYY-MM-DD HH:MM:SS.mmm ") in one write, so lines of
// concurrent threads never interleave. With no file open (an empty path was
// opened, or after Terminate) lines are dropped.
//
// Thread safety: every member may be called from any thread; one mutex guards
// the open file and its path.

#include <functional>
#include <mutex>

#include "mondrix/Unicode.h"

namespace mondrix {
namespace console {

class ConsoleLogFile {
 public:
  typedef std::function<wstring16(const wstring16&)> LogFileNameFn;

  static ConsoleLogFile& GetInstance();
  // Closes the current file; later lines are dropped until a file is opened.
  static void Terminate();

  // Closes the current file and opens (creating, 0600, appending) the one at
  // `path`. An empty path opens nothing and returns false.
  bool OpenLogFile(const bstring& path);
  // The path of the open file; false when none is open.
  bool GetCurrentLogFilePath(wstring16& path) const;

  void WriteLine(const unsigned char* line);

  // The naming rule for new log files; GetTimestampedLogFileName by default.
  static void SetDefaultLogFileNameFn(LogFileNameFn fn);
  static wstring16 DefaultLogFileName(const wstring16& base);
  // `base` + "_YYYY-MM-DD_HH-MM-SS.txt" in local time.
  static wstring16 GetTimestampedLogFileName(const wstring16& base);

 private:
  ConsoleLogFile() = default;
  void Close();

  mutable std::mutex mutex_;  // guards fd_ and path_
  int fd_ = -1;
  wstring16 path_;
};

}  // namespace console
}  // namespace mondrix
