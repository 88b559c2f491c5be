#pragma once
// Small helpers shared by the engine, the service client and the journal
// reader: file digests, service time stamps, percent-encoding, a whole-file
// writer for debug dumps and a few text and folder conversions.
//
// Thread safety: every function here is stateless (the epoch constant is a
// function-local static, initialised once by the language) and may be called
// from any thread at once. None of them throws; failures are reported through
// the result.

#include <boost/date_time/posix_time/ptime.hpp>

#include <atomic>
#include <cstdint>
#include <string>

#include "qova/QOVAWString.h"

namespace TavroQOVA {

class QOVAFilePath;

class QOVASharedUtils {
 public:
  // MD5 of the file's content, read in blocks of `blockSize` bytes through one
  // buffer; the file is reopened for every block and not held open between
  // them. A missing file returns true and leaves `out` untouched. With
  // `encoded` the digest replaces `out` in Base64 (24 characters, the
  // "Content-MD5" form); otherwise 32 lower-case hex digits are appended.
  // False when the file ends early (logged as "eof_error" on
  // "qova.sharedutils"), cannot be read, or `blockSize` is 0.
  [[nodiscard]] static bool GetMD5DigestForFile(const QOVAFilePath& file, std::string& out,
                                                bool encoded, std::uint32_t blockSize);
  // The same, giving up (false) before the next block once `*stop` is true.
  [[nodiscard]] static bool GetMD5DigestForFile(const QOVAFilePath& file, std::string& out,
                                                bool encoded, std::uint32_t blockSize,
                                                const std::atomic<bool>* stop);

  // Milliseconds since 1970-01-01 00:00:00 of a service time stamp such as
  // "2013-05-06T14:22:10.5Z" (date, "T", time of day with optional fraction,
  // "Z"; the time is taken as UTC). 0 for an empty text, and 0 with one error
  // line on channel "QOVASharedUtils" for anything that is not such a time,
  // including a zone offset or a field out of range. Earlier times give
  // negative values.
  static std::int64_t StringTime2PTime(const std::string& timeText);
};

// Milliseconds from 1970-01-01 00:00:00 to `time`, rounded down (so times
// before 1970 are negative and each millisecond of the timeline maps to one
// value); 0 for the special values (not-a-date-time, infinities).
std::int64_t EpochMilliseconds(const boost::posix_time::ptime& time);

// Appends `input` percent-encoded to `output`. Bytes below 0x21, above 0x7A
// and those of the mode's reserved set become "%XX" (upper-case hex). The set
// is "\"<>%\\^[]`+$,@:;!#?=&", plus "/" when `pathMode` is false, so a path
// keeps its slashes and a single component or query value does not.
void UrlEncode(const std::string& input, std::string& output, bool pathMode);

// Replaces `output` with `input` percent-decoded. A decoded "%" is not decoded
// again; a "%" followed by fewer than two characters, or by two that are not
// both hex digits, is kept as it is.
void UrlDecode(const std::string& input, std::string& output);

// Replaces the content of an existing file (`path` in UTF-8) with `data`.
// False when no file exists there (it is never created here) or writing fails.
[[nodiscard]] bool WriteWholeFile(const std::string& path, const std::string& data);

// The user's home folder in UTF-8 ($HOME, else the password database entry);
// empty when neither is known.
std::string GetUserProfileFolder();

// UTF-16 to UTF-8; empty when the text holds an unpaired surrogate.
std::string WideToUtf8(const QOVAWString& text);

}  // namespace TavroQOVA
