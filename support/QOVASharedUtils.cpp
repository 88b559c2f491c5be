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
}  // namespace

std::int64_t QOVASharedUtils::StringTime2PTime(const std::string& timeText) {
  if (timeText.empty()) return 0;
  try {
    std::string text = timeText;
    std::replace(text.begin(), text.end(), 'T', ' ');
    text.erase(std::remove(text.begin(), text.end(), 'Z'), text.end());
    // Boost's date parser overflows (undefined behaviour) on some malformed
    // fields, so only a plain year-month-day reaches it.
    const size_t blank = text.find(' ');
    if (blank != 10 || !IsPlainDate(text))
      throw std::invalid_argument("the date is not year-month-day");
    const boost::posix_time::ptime time = boost::posix_time::time_from_string(text);
    if (!IsPlainTimeOfDay(text.substr(blank + 1)))
      throw std::invalid_argument("the time of day is not hours:minutes:seconds within range");
    return EpochMilliseconds(time);
  } catch (const std::exception& e) {
    LogTimeError("StringTime2PTime() -- exception thrown from time conversion -- input = " +
                 timeText + ", " + e.what());
  } catch (...) {
    LogTimeError("StringTime2PTime() -- unknown error in time conversion -- input = " + timeText);
  }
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
