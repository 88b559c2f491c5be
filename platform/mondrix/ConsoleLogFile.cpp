/*
 * Writes timestamped lines to one log file shared by the process, all under the instance mutex.
 * Opening a new path first closes the old file, so an empty or failing path leaves logging off. A
 * separate, replaceable naming function picks default file names and falls back to a timestamped
 * name.
 */
#include "mondrix/ConsoleLogFile.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

namespace mondrix {
namespace console {
namespace {

// Allocated and never freed, so it stays usable during static destruction.
std::mutex& NameFnMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

ConsoleLogFile::LogFileNameFn& NameFn() {
  static ConsoleLogFile::LogFileNameFn* fn = new ConsoleLogFile::LogFileNameFn();
  return *fn;
}

}  // namespace

ConsoleLogFile& ConsoleLogFile::GetInstance() {
  // Never destroyed: lines may be traced from static destructors at exit.
  static ConsoleLogFile* instance = new ConsoleLogFile();
  return *instance;
}

void ConsoleLogFile::Terminate() {
  ConsoleLogFile& self = GetInstance();
  std::lock_guard<std::mutex> lock(self.mutex_);
  self.Close();
}

void ConsoleLogFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

bool ConsoleLogFile::OpenLogFile(const bstring& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  Close();
  if (path.empty()) return false;
  const std::string native(path.begin(), path.end());
  // O_APPEND places every write at the end of the file. O_NOFOLLOW refuses a link as the last path
  // component. Mode 0600 applies only when the file is created.
  fd_ = ::open(native.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return false;
  path_ = utility::UTF8to16(path);
  return true;
}

bool ConsoleLogFile::GetCurrentLogFilePath(wstring16& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return false;
  path = path_;
  return true;
}

void ConsoleLogFile::WriteLine(const unsigned char* line) {
  if (!line) return;
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // Gives the milliseconds within the current second, 0 to 999, printed as three digits after the
  // seconds.
  const long millis = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local;
  localtime_r(&secs, &local);
  char stamp[48];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(stamp + n, sizeof stamp - n, ".%03ld ", millis);

  // The record is built before the lock is taken, so formatting does not hold up other writers.
  std::string record(stamp);
  record.append(reinterpret_cast<const char*>(line));

  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return;
  const char* p = record.data();
  size_t left = record.size();
  // Loops because write may accept only part of the record.
  while (left > 0) {
    const ssize_t put = ::write(fd_, p, left);
    if (put < 0) {
      if (errno == EINTR) continue;
      return;  // a full disk drops the line; logging never fails its caller
    }
    p += put;
    left -= static_cast<size_t>(put);
  }
}

void ConsoleLogFile::SetDefaultLogFileNameFn(LogFileNameFn fn) {
  std::lock_guard<std::mutex> lock(NameFnMutex());
  NameFn() = std::move(fn);
}

wstring16 ConsoleLogFile::DefaultLogFileName(const wstring16& base) {
  LogFileNameFn fn;
  {
    std::lock_guard<std::mutex> lock(NameFnMutex());
    // The function is copied under the lock and called after it is released, so it may itself call
    // SetDefaultLogFileNameFn without deadlock.
    fn = NameFn();
  }
  return fn ? fn(base) : GetTimestampedLogFileName(base);
}

wstring16 ConsoleLogFile::GetTimestampedLogFileName(const wstring16& base) {
  const std::time_t secs = std::time(nullptr);
  std::tm local;
  localtime_r(&secs, &local);
  char stamp[32];
  // Appends _YYYY-MM-DD_HH-MM-SS.txt in local time to base.
  std::strftime(stamp, sizeof stamp, "_%Y-%m-%d_%H-%M-%S.txt", &local);
  return base + utility::AsciiToUTF16(stamp);
}

}  // namespace console
}  // namespace mondrix
