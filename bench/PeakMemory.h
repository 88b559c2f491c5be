// Resident-memory peak of this process, for the benchmarks' memory figures.
#pragma once

#include <fstream>
#include <string>

namespace qova_bench {

// The resident peak in KiB (VmHWM), or -1 when /proc is unreadable.
inline long PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Writing "5" to clear_refs starts a new peak from the current resident size.
inline void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace qova_bench
