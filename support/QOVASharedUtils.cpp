#include "support/QOVASharedUtils.h"

#include <openssl/evp.h>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "mondrix/ByteStream.h"
#include "mondrix/Dir.h"
#include "mondrix/File.h"
#include "mondrix/FileErrors.h"
#include "mondrix/Unicode.h"
#include "qova/QOVAFilePath.h"
#include "qova/QOVALogger.h"

namespace TavroQOVA {
namespace {

const char kPathModeSet[] = "\"<>%\\^[]`+$,@:;!#?=&";
const char kFullModeSet[] = "\"<>%\\^[]`+$,@:;/!#?=&";

struct EvpMdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `count` decimal digits at `pos` into `value`; false when any is not a digit.
bool ReadNumber(const std::string& text, size_t pos, size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (!IsDigit(text[i])) return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// time_from_string reads a time of day as a duration, so "25:00" or "10:75"
// silently become the next day or hour and "-01:00" an hour earlier. A service
// time stamp is never like that, so such text is refused rather than misread:
// hours:minutes[:seconds[.fraction]], hours below 24, minutes below 60,
// seconds up to 60 (a leap second rolls into the next minute).
bool IsPlainTimeOfDay(const std::string& tod) {
  const size_t colon = tod.find(':');
  if (colon != 1 && colon != 2) return false;
  int hours, minutes, seconds;
  if (!ReadNumber(tod, 0, colon, hours) || hours > 23) return false;
  if (!ReadNumber(tod, colon + 1, 2, minutes) || minutes > 59) return false;
  size_t pos = colon + 3;
  if (pos == tod.size()) return true;
  if (tod[pos] != ':' || !ReadNumber(tod, pos + 1, 2, seconds) || seconds > 60) return false;
  pos += 3;
  if (pos == tod.size()) return true;
  if (tod[pos] != '.' && tod[pos] != ',') return false;
  ++pos;
  return pos < tod.size() &&
         std::all_of(tod.begin() + static_cast<std::ptrdiff_t>(pos), tod.end(), IsDigit);
}

void LogTimeError(const std::string& text) {
  QOVALogger::LogAlways("QOVASharedUtils", QOVA_LOG_ERROR, text);
}

}  // namespace

bool QOVASharedUtils::GetMD5DigestForFile(const QOVAFilePath& file, std::string& out, bool encoded,
                                          std::uint32_t blockSize) {
  return GetMD5DigestForFile(file, out, encoded, blockSize, nullptr);
}

bool QOVASharedUtils::GetMD5DigestForFile(const QOVAFilePath& file, std::string& out, bool encoded,
                                          std::uint32_t blockSize, const std::atomic<bool>* stop) {
  namespace fsup = mondrix::filesupport;
  // A zero block would never advance through a non-empty file; it can only be
  // a caller's mistake, so it is refused instead of guessed at.
  if (blockSize == 0) return false;
  try {
    std::vector<unsigned char> buffer(blockSize);
    const fsup::File source(file.GetHostFilePath());
    if (!source.Exists()) return true;

    std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return false;

    std::uint64_t length;
    {
      fsup::IPlatformByteStream probe(source, fsup::kStreamSequential);
      length = probe.Length();
    }
    for (std::uint64_t offset = 0; offset < length;) {
      if (stop && stop->load()) return false;
      const size_t count = static_cast<size_t>(std::min<std::uint64_t>(length - offset, blockSize));
      // Each block gets a stream of its own so the file is not held open while
      // the caller's upload or listing runs. The read always starts at
      // `offset`: a file that shrank below it must end in eof_error, not be
      // read again from its start and yield a wrong digest.
      fsup::IPlatformByteStream stream(source, fsup::kStreamSequential);
      stream.CurPos(offset);
      stream.ReadBlock(buffer.data(), count);
      if (EVP_DigestUpdate(ctx.get(), buffer.data(), count) != 1) return false;
      offset += count;
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &digestLength) != 1 || digestLength != 16)
      return false;

    if (encoded) {
      std::string text;
      if (!mondrix::utility::EncodeBinaryDataToUTF8String(digest, digestLength, text)) return false;
      out = text;
    } else {
      static const char kHex[] = "0123456789abcdef";
      for (unsigned i = 0; i < digestLength; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0F]);
      }
    }
    return true;
  } catch (const fsup::eof_error&) {
    QOVALogger::LogAlways("qova.sharedutils", QOVA_LOG_ERROR, std::string("eof_error"));
    return false;
  } catch (...) {
    return false;
  }
}

namespace {

// "YYYY-MM-DD" in the first ten characters.
bool IsPlainDate(const std::string& text) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return false;
  for (const size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(int year, int month, int day) {
  year -= month <= 2;
  const int era = (year >= 0 ? year : year - 399) / 400;
  const int yearOfEra = year - era * 400;
  const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return static_cast<std::int64_t>(era) * 146097 + dayOfEra - 719468;
}

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Whether a field of the time of day is an unsigned number no larger than
// `max`, with an optional "+": the fields the time parser used to accept
// before judging the shape, so that the reason given for a refusal stays.
bool IsFieldNumber(const std::string& field, std::uint64_t max) {
  size_t pos = field.empty() || field[0] != '+' ? 0 : 1;
  if (pos == field.size()) return false;
  std::uint64_t value = 0;
  for (; pos < field.size(); ++pos) {
    if (!IsDigit(field[pos])) return false;
    value = value * 10 + static_cast<std::uint64_t>(field[pos] - '0');
    if (value > max) return false;
  }
  return true;
}

// Why the time of day cannot even be split into its numbers: its fields are
// the runs between "-", ":", "," and "."; the hours must fit an int, minutes
// and seconds an unsigned short, and the first six digits of the fraction a
// 64-bit integer.
const char* UnsplittableTimeOfDay(const std::string& tod) {
  if (tod.empty()) return "basic_string::at: __n (which is 0) >= this->size() (which is 0)";
  static const std::uint64_t kMax[] = {2147483647u, 65535u, 65535u, 9223372036854775807u};
  size_t index = 0;
  for (size_t start = 0; start < tod.size() && index < 4;) {
    const size_t end = tod.find_first_of("-:,.", start);
    const size_t stop = end == std::string::npos ? tod.size() : end;
    if (stop > start) {
      std::string field = tod.substr(start, stop - start);
      if (index == 3) field.resize(std::min<size_t>(field.size(), 6));
      if (!IsFieldNumber(field, kMax[index]))
        return "bad lexical cast: source type value could not be interpreted as target";
      ++index;
    }
    start = stop + 1;
  }
  return nullptr;
}

// Milliseconds since the epoch of a checked date and time of day.
std::int64_t StampMillis(int year, int month, int day, int hours, int minutes, int seconds,
                         std::int64_t micros) {
  micros += ((DaysFromCivil(year, month, day) * 24 + hours) * 60 + minutes) * 60000000LL +
            seconds * 1000000LL;
  // Rounded down, so that a time just before the epoch is -1, not 0.
  return micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
}

// Milliseconds since the epoch of `text` (a time stamp with "T" made a blank
// and "Z" removed) in `millis`, or the reason it is not a time stamp.
const char* ParseServiceTime(const std::string& text, std::int64_t& millis) {
  if (text.size() < 11 || text[10] != ' ' || !IsPlainDate(text))
    return "the date is not year-month-day";
  int year, month, day;
  ReadNumber(text, 0, 4, year);
  ReadNumber(text, 5, 2, month);
  ReadNumber(text, 8, 2, day);
  // Checked in this order, with these words, as the date library does.
  if (day < 1 || day > 31) return "Day of month value is out of range 1..31";
  if (month < 1 || month > 12) return "Month number is out of range 1..12";
  if (year < 1400 || year > 9999) return "Year is out of valid range: 1400..9999";
  if (day > DaysInMonth(year, month)) return "Day of month is not valid for year";
  // Kept between calls, like the caller's text: a listing reads a few time
  // stamps per entry.
  thread_local std::string tod;
  tod.assign(text, 11, std::string::npos);
  if (const char* unsplittable = UnsplittableTimeOfDay(tod)) return unsplittable;
  if (!IsPlainTimeOfDay(tod)) return "the time of day is not hours:minutes:seconds within range";

  const size_t colon = tod.find(':');
  int hours = 0, minutes = 0, seconds = 0;
  ReadNumber(tod, 0, colon, hours);
  ReadNumber(tod, colon + 1, 2, minutes);
  std::int64_t micros = 0;
  if (colon + 3 < tod.size()) {
    ReadNumber(tod, colon + 4, 2, seconds);
    // Microseconds: the first six digits of the fraction, the rest cut.
    std::int64_t scale = 100000;
    for (size_t i = colon + 7; i < tod.size() && scale > 0; ++i, scale /= 10)
      micros += (tod[i] - '0') * scale;
  }
  millis = StampMillis(year, month, day, hours, minutes, seconds, micros);
  return nullptr;
}

// Reads the stamps the service writes, "YYYY-MM-DDTHH:MM:SS[.fraction]Z",
// straight from the text, to the value ParseServiceTime gives them (a
// listing reads a few per entry). False for any other shape or a value out
// of range, which ParseServiceTime then reads or refuses with its reason.
bool ReadPlainStamp(const std::string& text, std::int64_t& millis) {
  const size_t size = text.size();
  if (size < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[size - 1] != 'Z')
    return false;
  const char* at = text.data();
  for (const size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (!IsDigit(at[i])) return false;
  std::int64_t micros = 0;
  if (size > 20) {
    // A fraction of one digit or more; the first six count, the rest are cut.
    if ((at[19] != '.' && at[19] != ',') || size == 21) return false;
    std::int64_t scale = 100000;
    for (size_t i = 20; i + 1 < size; ++i, scale /= 10) {
      if (!IsDigit(at[i])) return false;
      if (scale > 0) micros += (at[i] - '0') * scale;
    }
  }
  auto number = [at](size_t pos, size_t count) {
    int value = 0;
    for (size_t i = pos; i < pos + count; ++i) value = value * 10 + (at[i] - '0');
    return value;
  };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const int hours = number(11, 2), minutes = number(14, 2), seconds = number(17, 2);
  if (year < 1400 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hours > 23 || minutes > 59 || seconds > 60)
    return false;
  millis = StampMillis(year, month, day, hours, minutes, seconds, micros);
  return true;
}

}  // namespace

std::int64_t QOVASharedUtils::StringTime2PTime(const std::string& timeText) {
  if (timeText.empty()) return 0;
  std::int64_t plain = 0;
  if (ReadPlainStamp(timeText, plain)) return plain;
  thread_local std::string text;
  text.clear();
  for (const char c : timeText)
    if (c != 'Z') text.push_back(c == 'T' ? ' ' : c);
  std::int64_t millis = 0;
  const char* failure = ParseServiceTime(text, millis);
  if (!failure) return millis;
  LogTimeError("StringTime2PTime() -- exception thrown from time conversion -- input = " +
               timeText + ", " + failure);
  return 0;
}

std::int64_t EpochMilliseconds(const boost::posix_time::ptime& time) {
  static const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));
  if (time.is_special()) return 0;
  const std::int64_t micros = (time - kEpoch).total_microseconds();
  // Floor rather than truncate, so 0.5 ms before the epoch is -1, not 0.
  return micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
}

void UrlEncode(const std::string& input, std::string& output, bool pathMode) {
  static const char kHex[] = "0123456789ABCDEF";
  const char* reserved = pathMode ? kPathModeSet : kFullModeSet;
  output.reserve(output.size() + input.size());
  for (const char c : input) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7A || std::strchr(reserved, c) != nullptr) {
      output.push_back('%');
      output.push_back(kHex[byte >> 4]);
      output.push_back(kHex[byte & 0x0F]);
    } else {
      output.push_back(c);
    }
  }
}

void UrlDecode(const std::string& input, std::string& output) {
  // One pass over the input: a decoded byte lands in the output and is never
  // looked at again, so "%2541" gives "%41", not "A".
  std::string decoded;
  decoded.reserve(input.size());
  size_t pos = 0;
  while (pos < input.size()) {
    const size_t percent = input.find('%', pos);
    if (percent == std::string::npos || input.size() - percent < 3) break;
    decoded.append(input, pos, percent - pos);
    const int high = HexValue(input[percent + 1]);
    const int low = HexValue(input[percent + 2]);
    if (high < 0 || low < 0) {
      // Not an escape: keep the "%" as written and look again just after it,
      // so "%%41" still decodes its second escape.
      decoded.push_back('%');
      pos = percent + 1;
    } else {
      decoded.push_back(static_cast<char>((high << 4) | low));
      pos = percent + 3;
    }
  }
  decoded.append(input, pos, std::string::npos);
  output.swap(decoded);
}

bool WriteWholeFile(const std::string& path, const std::string& data) {
  namespace fsup = mondrix::filesupport;
  try {
    const fsup::File file(mondrix::utility::UTF8to16(path));
    if (!file.Exists()) return false;
    fsup::OPlatformByteStream stream(file, fsup::kStreamCreateTruncate);
    stream.WriteBlock(data.data(), data.size());
    stream.Close();
    return true;
  } catch (...) {
    return false;
  }
}

std::string GetUserProfileFolder() {
  return WideToUtf8(mondrix::filesupport::Dir::UserProfileDir().FullPath());
}

std::string WideToUtf8(const QOVAWString& text) {
  mondrix::utility::UnicodeErrorCode error = mondrix::utility::kUnicodeNoError;
  std::string utf8 = mondrix::utility::UTF16toUTF8String(text, &error);
  return error == mondrix::utility::kUnicodeNoError ? utf8 : std::string();
}

}  // namespace TavroQOVA
