#pragma once
// Text forms the sync service reads and writes: resource paths inside URLs,
// query values, entity-tag lists, time stamps and random identifiers.
// Stateless functions; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace devserver {

class PathCodec {
 public:
  // Strict percent-decoding: every "%" must start two hex digits, and no NUL
  // byte may result. "+" stays "+" (paths and our queries are not form data).
  static bool PercentDecode(const std::string& encoded, std::string& decoded);
  // A percent-encoded resource path ("Root/a%20b", one leading and one trailing
  // "/" allowed) split into decoded components. Fails on a bad escape, a NUL,
  // an empty component (so "a//b"), ".", "..", or a component holding "/" or "\"
  // after decoding. The empty path (the user's root) gives no component.
  static bool DecodePath(const std::string& encoded, std::vector<std::string>& components);
  // One decoded name: not empty, not "." or "..", no "/", "\" or NUL.
  static bool ValidName(const std::string& name);
  // Percent-encodes everything but RFC 3986 unreserved characters and "/".
  static std::string EncodePath(const std::string& path);
  static std::string Join(const std::vector<std::string>& components);  // "a/b/c"

  // The decoded value of the first `name=` parameter of a raw query; false
  // when absent or not decodable.
  static bool QueryValue(const std::string& query, const std::string& name, std::string& value);
  // The same value still encoded (for values that are themselves encoded paths).
  static bool RawQueryValue(const std::string& query, const std::string& name, std::string& value);

  // Entity tags of an If-Match / If-None-Match / If-Range value, quotes and a
  // weak prefix removed; "*" stays "*".
  static std::vector<std::string> EntityTags(const std::string& header);

  static std::int64_t NowSeconds();
  // ISO 8601 UTC with seconds: "2026-12-13T10:15:30Z".
  static std::string FormatTime(std::int64_t epochSeconds);
  // Accepts "YYYY-MM-DD[T ]HH:MM:SS[.fraction][Z|+HH:MM|-HH:MM]" and gives the
  // same instant in the form of FormatTime; false for anything else.
  static bool NormalizeTime(const std::string& text, std::string& utc);

  // Lower-case hex of `bytes` random bytes from OpenSSL's generator.
  static std::string RandomHex(std::size_t bytes);
  // Lower-case hex of raw bytes.
  static std::string Hex(const std::string& raw);
  // A decimal number of at most 19 digits and nothing else (no sign, no
  // blanks); false for anything else, `value` then untouched.
  static bool ParseDecimal(const std::string& text, std::uint64_t& value);
};

}  // namespace devserver
