/*
 * Implements the service's text codecs: strict percent-decoding and path splitting, path encoding,
 * query-parameter lookup, entity-tag list parsing, UTC time formatting and normalization, random
 * hex ids and bounded decimal parsing. DecodePath runs PercentDecode and then ValidName on each
 * component, and QueryValue is RawQueryValue followed by PercentDecode. NormalizeTime checks each
 * field with Digits, turns the civil date into an epoch day count with DaysFromCivil and prints
 * the result through FormatTime, so both functions emit the same text form. No state is kept
 * between calls. RandomHex throws when OpenSSL's generator fails.
 */
#include "PathCodec.h"

#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace devserver {

namespace {

// Gives -1 for anything that is not a hex digit in either case, which PercentDecode treats as a
// bad escape.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Requires exactly `count` ASCII digits starting at `pos`, so "2026" at 0 with count 4 gives 2026,
// while a position too near the end fails instead of reading past it.
bool Digits(const std::string& text, std::size_t pos, std::size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
  // January and February count as months 10 and 11 of the previous year, so the leap day falls at
  // the end of the shifted year.
  y -= m <= 2;
  // Floor division into 400-year eras, so negative years land in the era below instead of rounding
  // toward zero.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the shifted year, with March counting as 0. The first of March gives (153*0+2)/5 = 0,
  // and the first of January gives (153*10+2)/5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Traced for the epoch day itself: y = 1969, era = 4, yoe = 369, doy = 306, doe =
  // 134685+92-3+306 = 135080, and 4*146097 + 135080 = 719468, so the result is 0.
  return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// The output is built in a local string, so `decoded` stays untouched when decoding fails.
bool PathCodec::PercentDecode(const std::string& encoded, std::string& decoded) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      // Two characters must follow the "%". In "a%2" the "%" sits at 1 with size 3, and 1+2 >= 3
      // fails, while "%41" passes.
      if (i + 2 >= encoded.size()) return false;
      const int high = HexDigit(encoded[i + 1]);
      const int low = HexDigit(encoded[i + 2]);
      if (high < 0 || low < 0) return false;
      c = static_cast<char>((high << 4) | low);
      i += 2;
    }
    // This rejects a NUL whether it was written literally or came from "%00".
    if (c == '\0') return false;
    out.push_back(c);
  }
  decoded.swap(out);
  return true;
}

bool PathCodec::ValidName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; a plain literal would end at it and let NUL
  // through.
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool PathCodec::DecodePath(const std::string& encoded, std::vector<std::string>& components) {
  components.clear();
  std::string text = encoded;
  // One slash is stripped at each end, so "/" and "" both decode to the root with no components.
  if (!text.empty() && text.front() == '/') text.erase(0, 1);
  if (!text.empty() && text.back() == '/') text.pop_back();
  if (text.empty()) return true;
  std::size_t start = 0;
  while (true) {
    // An empty piece, as between the slashes of "a//b", fails ValidName and so fails the whole
    // path.
    const std::size_t slash = text.find('/', start);
    const std::string piece =
        text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    std::string name;
    if (!PercentDecode(piece, name) || !ValidName(name)) {
      // Clearing drops the components already decoded, so a failed path never leaves a partial
      // list behind.
      components.clear();
      return false;
    }
    components.push_back(name);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

std::string PathCodec::EncodePath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // The unsigned byte keeps isalnum away from negative values. A space becomes "%20", and each
    // byte of a multi-byte character gets its own escape.
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::string PathCodec::Join(const std::vector<std::string>& components) {
  std::string out;
  for (const auto& c : components) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

bool PathCodec::QueryValue(const std::string& query, const std::string& name, std::string& value) {
  std::string raw;
  return RawQueryValue(query, name, raw) && PercentDecode(raw, value);
}

bool PathCodec::RawQueryValue(const std::string& query, const std::string& name,
                              std::string& value) {
  std::size_t start = 0;
  // The <= lets an empty last pair be examined. In "a=1&b", "b" is found with an empty value. Keys
  // are compared still encoded, and the first match wins.
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    const std::string pair = query.substr(start, amp - start);
    const std::size_t eq = pair.find('=');
    const std::string key = pair.substr(0, eq);
    if (key == name) {
      // A key given without "=" counts as present with an empty value.
      value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
      return true;
    }
    start = amp + 1;
  }
  return false;
}

// `W/"x", "y"` gives {"x","y"}. An unquoted `*` goes through the else branch and stays "*".
std::vector<std::string> PathCodec::EntityTags(const std::string& header) {
  std::vector<std::string> tags;
  std::size_t pos = 0;
  while (pos < header.size()) {
    while (pos < header.size() && (header[pos] == ' ' || header[pos] == ',' || header[pos] == '\t'))
      ++pos;
    if (pos >= header.size()) break;
    // Dropping "W/" makes a weak tag equal to the strong one, which is why Content looks at the
    // raw If-Range text for a quote.
    if (header.compare(pos, 2, "W/") == 0) pos += 2;
    if (pos < header.size() && header[pos] == '"') {
      const std::size_t close = header.find('"', pos + 1);
      // An unclosed quote takes the rest of the header as the tag and ends the scan.
      if (close == std::string::npos) {
        tags.push_back(header.substr(pos + 1));
        break;
      }
      tags.push_back(header.substr(pos + 1, close - pos - 1));
      pos = close + 1;
    } else {
      // An unquoted token runs to the next comma, and its trailing blanks are trimmed.
      std::size_t end = header.find(',', pos);
      if (end == std::string::npos) end = header.size();
      std::string tag = header.substr(pos, end - pos);
      while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.pop_back();
      tags.push_back(tag);
      pos = end;
    }
  }
  return tags;
}

std::int64_t PathCodec::NowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string PathCodec::FormatTime(std::int64_t epochSeconds) {
  const std::time_t t = static_cast<std::time_t>(epochSeconds);
  std::tm tm{};
  // gmtime_r breaks the time down in UTC, so the local time zone never affects the text.
  gmtime_r(&t, &tm);
  char text[32];
  // The form is 20 characters for four-digit years, which fits the 32-byte buffer.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

bool PathCodec::NormalizeTime(const std::string& text, std::string& utc) {
  int year, month, day, hour, minute, second;
  if (text.size() < 19 || !Digits(text, 0, 4, year) || text[4] != '-' ||
      !Digits(text, 5, 2, month) || text[7] != '-' || !Digits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != ' ') || !Digits(text, 11, 2, hour) || text[13] != ':' ||
      !Digits(text, 14, 2, minute) || text[16] != ':' || !Digits(text, 17, 2, second))
    return false;
  // The month table allows day 29 in February without a leap-year check.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 ||
      second > 59)
    return false;
  // Fraction digits are skipped and do not count toward the instant, so the time is truncated to
  // whole seconds.
  std::size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t digits = pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
    // A "." with no digits after it is rejected.
    if (pos == digits) return false;
  }
  int offsetMinutes = 0;
  if (pos < text.size()) {
    // "Z" is accepted only as the very last character.
    if (text[pos] == 'Z' && pos + 1 == text.size()) {
      ++pos;
    } else if ((text[pos] == '+' || text[pos] == '-') && pos + 6 == text.size()) {
      int oh, om;
      if (!Digits(text, pos + 1, 2, oh) || text[pos + 3] != ':' || !Digits(text, pos + 4, 2, om) ||
          oh > 23 || om > 59)
        return false;
      offsetMinutes = (oh * 60 + om) * (text[pos] == '+' ? 1 : -1);
      pos = text.size();
    } else {
      return false;
    }
  }
  // The offset is subtracted to reach UTC. 01:00:00+01:00 gives 00:00:00Z on the same day, and
  // 23:30:00-01:00 moves to 00:30:00Z on the next day.
  const std::int64_t seconds =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offsetMinutes * 60;
  utc = FormatTime(seconds);
  return true;
}

// The result has two characters per byte, so 16 bytes give 32 characters. Any generator failure
// throws instead of returning weaker output.
std::string PathCodec::RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&raw[0]), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("the random generator failed");
  return Hex(raw);
}

std::string PathCodec::Hex(const std::string& raw) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : raw) {
    out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kHex[static_cast<unsigned char>(c) & 0x0F]);
  }
  return out;
}

// The 19-digit cap keeps every accepted value below 2^64, so strtoull cannot overflow. Each
// character is checked first, so signs, blanks and "0x" fail.
bool PathCodec::ParseDecimal(const std::string& text, std::uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  value = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

}  // namespace devserver
