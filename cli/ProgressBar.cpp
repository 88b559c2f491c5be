/*
 * Draws a transfer's progress on one stderr line. The library calls Callback with the bar as
 * context, and Callback forwards to Update, which stores the counts under the mutex and calls
 * Draw. Draw rewrites the line in place after a carriage return, at most once per 100 ms unless
 * forced. Finish forces a last draw and ends the line, and after it Update draws nothing.
 */
#include "ProgressBar.h"

#include <unistd.h>

#include <cstdio>

#include "SignalWatcher.h"

namespace qovacli {

ProgressBar::ProgressBar(const std::string& label, bool enabled)
    : enabled_(enabled && ::isatty(STDERR_FILENO)),
      label_(label),
      start_(std::chrono::steady_clock::now()) {}

std::string ProgressBar::Bytes(double bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // Divides by 1024 until below 1024 or at TiB: 1572864 becomes 1536 and then 1.5 with unit 2,
  // printed "1.5 MiB". Plain bytes are printed without decimals.
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

bool ProgressBar::Callback(long long done, long long total, void* context) {
  if (context) static_cast<ProgressBar*>(context)->Update(done, total);
  // The result does not depend on context, so a null context still lets a signal cancel the
  // transfer.
  return !SignalWatcher::Instance().Interrupted();
}

void ProgressBar::Update(long long done, long long total) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_) return;
  done_ = done;
  total_ = total;
  Draw(false);
}

void ProgressBar::Finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_) return;
  finished_ = true;
  // A bar that never drew (disabled, or never updated) prints no newline, so it leaves no output
  // at all.
  if (drawn_) {
    Draw(true);
    std::fputs("\n", stderr);
  }
}

void ProgressBar::Draw(bool force) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // The first draw is never throttled, because drawn_ is still false.
  if (!force && drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDraw_ = now;
  drawn_ = true;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  // The rate stays 0 for the first 50 ms, so a tiny elapsed time cannot show a huge rate.
  const double rate = seconds > 0.05 ? done_ / seconds : 0;
  char percent[16] = "   ?%";
  if (total_ > 0)
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(100.0 * done_ / total_));
  std::string left = "--:--";
  if (total_ > 0 && rate > 0) {
    // With total 10 MiB, done 4 MiB and 1 MiB/s, 6 seconds remain, printed "0:06".
    const long long remaining = static_cast<long long>((total_ - done_) / rate);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", remaining / 60, remaining % 60);
    left = text;
  }
  // "\033[K" clears whatever a longer earlier line left to the right.
  std::fprintf(stderr, "\r%s %s %s / %s  %s/s  ETA %s\033[K", label_.c_str(), percent,
               Bytes(done_).c_str(), total_ > 0 ? Bytes(total_).c_str() : "?", Bytes(rate).c_str(),
               left.c_str());
  std::fflush(stderr);
}

}  // namespace qovacli
