/*
 * Builds the path of a conflict copy. The stem is the original's folder and name plus the cleaned
 * device and the UTC time, and the extension goes after any counter. The `taken` callback is asked
 * about each candidate until one is free.
 */
#include "foldersync/ConflictName.h"

#include <cstdio>

namespace TavroQOVA {
namespace foldersync {
namespace {

// "YYYY-MM-DD HHMMSS" for UTC seconds, by the civil-from-days algorithm
// (proleptic Gregorian), so no time zone or locale is read.
std::string FormatUtc(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Division truncates toward zero, so a negative remainder is moved into the previous day. For -1
  // seconds this gives 1969-12-31 235959.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Counts days from 0000-03-01, so each computed year runs March to February and the leap day
  // comes last. For 0 seconds the steps give era 4, dayOfEra 135080, yearOfEra 369, dayOfYear 306
  // and monthIndex 10, which is 1970-01-01.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  const std::int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld%02lld%02lld",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return text;
}

std::string CleanDevice(const std::string& device) {
  std::string out;
  // Bytes of 0x80 and above are kept, so UTF-8 device names pass through whole.
  for (unsigned char c : device) out += (c < 0x20 || c == 0x7F || c == '/' || c == '\\') ? '_' : c;
  return out.empty() ? "device" : out;
}

}  // namespace

std::string ConflictName(const std::string& path, const std::string& device,
                         std::int64_t nowSeconds,
                         const std::function<bool(const std::string& path)>& taken) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // For example, "a.tar.gz" has the extension ".gz".
  const std::string ext = (dot == std::string::npos || dot == 0) ? "" : name.substr(dot);
  const std::string stem = folder + name.substr(0, name.size() - ext.size()) + " (conflict " +
                           CleanDevice(device) + " " + FormatUtc(nowSeconds) + ")";
  std::string candidate = stem + ext;
  // For "docs/a.txt" from device "pc" at 0 seconds, the first candidate is "docs/a (conflict pc
  // 1970-01-01 000000).txt". The next is "... 000000) 2.txt". The loop ends only when `taken`
  // returns false.
  for (int n = 2; taken(candidate); ++n) candidate = stem + " " + std::to_string(n) + ext;
  return candidate;
}

}  // namespace foldersync
}  // namespace TavroQOVA
