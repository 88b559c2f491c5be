/*
 * Routes the library's log lines to an append-only file, to stderr, to both or to neither. Install
 * sets the two globals, opening the file first if one is named, and then registers OnLogLine.
 * OnLogLine normalises the line ending and writes to whichever targets are set.
 */
#include "LogSink.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <qova/QOVALogger.h>

namespace qovacli {

namespace {

std::atomic<int> gFileFd{-1};
std::atomic<bool> gToStderr{false};

void WriteLine(int fd, const std::string& text) {
  // One write per line keeps lines of concurrent threads whole.
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
}

void OnLogLine(_QOVALogLevel level, const std::string& line) {
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  text += '\n';
  const int fd = gFileFd.load();
  // A negative descriptor means no log file was opened.
  if (fd >= 0) WriteLine(fd, text);
  if (gToStderr.load()) WriteLine(STDERR_FILENO, "qova[lib] " + text);
}

}  // namespace

std::string LogSink::Install(const Options& options) {
  gToStderr = options.verbose;
  if (!options.logFile.empty()) {
    const int fd = ::open(options.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // On failure the callback is not registered, and the message carries the file name and
    // strerror text.
    if (fd < 0) return "cannot open the log file " + options.logFile + ": " + std::strerror(errno);
    gFileFd = fd;
  }
  QOVALogger::SetLogCallback(&OnLogLine);
  return "";
}

}  // namespace qovacli
