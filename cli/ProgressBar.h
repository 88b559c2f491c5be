#pragma once
// A one-line progress display for a transfer on a terminal (stderr):
// percentage, bytes, rate and time left, redrawn at most ten times a second.
// Disabled (draws nothing) when stderr is not a terminal.
//
// Thread safety: Update runs on the library's HTTP threads while the main
// thread may call Finish; mutex_ guards every member below it.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace qovacli {

class ProgressBar {
 public:
  ProgressBar(const std::string& label, bool enabled);
  ~ProgressBar() { Finish(); }

  void Update(long long done, long long total);
  // Ends the line (once).
  void Finish();

  // The library's progress callback with a ProgressBar as context. Returns
  // false (cancelling the transfer) once SIGINT or SIGTERM arrived.
  static bool Callback(long long done, long long total, void* context);

  // "1.5 MiB"; exposed for the tests of the display.
  static std::string Bytes(double bytes);

 private:
  void Draw(bool force);

  const bool enabled_;
  std::mutex mutex_;
  std::string label_;
  long long done_ = 0;
  long long total_ = 0;
  bool drawn_ = false;
  bool finished_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace qovacli
