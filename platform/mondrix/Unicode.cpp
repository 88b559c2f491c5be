/*
 * Converts between UTF-8 and UTF-16 by decoding the input into code points and re-encoding them,
 * with U+FFFD standing in for each ill-formed part and a flag recording that one was seen. The
 * public functions only adapt string types onto the two templated loops. Base64 is left to
 * OpenSSL's EVP_EncodeBlock.
 */
#include "mondrix/Unicode.h"

#include <openssl/evp.h>

#include <vector>

namespace mondrix {
namespace utility {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Expects a code point up to U+10FFFF. U+1F600 becomes 0xF600 after the subtraction, then the
// units 0xD83D and 0xDE00.
void AppendUtf16(wstring16& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<unsigned short>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<unsigned short>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<unsigned short>(0xDC00 + (cp & 0x3FF)));
  }
}

template <typename Out>
void AppendUtf8(Out& out, char32_t cp) {
  using C = typename Out::value_type;
  // U+00E9 takes the two-byte form: 0xC0|0x03 = 0xC3, then 0x80|0x29 = 0xA9.
  if (cp < 0x80) {
    out.push_back(static_cast<C>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<C>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<C>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<C>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<C>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<C>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<C>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<C>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<C>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<C>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at `p` (strictly, as Unicode 6 section 3.9 defines
// well-formed sequences: no overlongs, no surrogates, nothing above U+10FFFF).
// On an ill-formed sequence it consumes the maximal valid prefix (at least one
// byte) and yields U+FFFD, so each bad subpart gets one replacement character.
char32_t DecodeUtf8(const unsigned char* p, size_t n, size_t& used, bool& bad) {
  const unsigned char b0 = p[0];
  bad = false;
  used = 1;
  if (b0 < 0x80) return b0;
  size_t len;
  char32_t cp;
  // The second byte's bounds narrow after four lead bytes: after E0 it must be A0..BF (no
  // overlong), after ED 80..9F (no surrogate), after F0 90..BF (no overlong), and after F4 80..8F
  // (nothing above U+10FFFF). Lead bytes 80..C1 and F5..FF fail at once, using one byte.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = true;
    return kReplacement;
  }
  for (size_t i = 1; i < len; ++i) {
    if (i >= n) {
      bad = true;
      return kReplacement;
    }
    const unsigned char b = p[i];
    const unsigned char l = (i == 1) ? lo : 0x80;
    const unsigned char h = (i == 1) ? hi : 0xBF;
    if (b < l || b > h) {
      bad = true;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
    // `used` grows only after a byte passes, so on failure it counts the valid prefix. E2 82 41
    // yields one U+FFFD for E2 82, and decoding resumes at 41.
    used = i + 1;
  }
  return cp;
}

wstring16 Utf8To16Impl(const unsigned char* p, size_t n, UnicodeErrorCode* error,
                       unsigned* errorOffset) {
  wstring16 out;
  // Each UTF-8 byte yields at most one UTF-16 unit (a four-byte sequence gives two), so n units
  // always suffice.
  out.reserve(n);
  bool anyBad = false;
  for (size_t i = 0; i < n;) {
    size_t used;
    bool bad;
    const char32_t cp = DecodeUtf8(p + i, n - i, used, bad);
    if (bad && !anyBad) {
      anyBad = true;
      // Only the first bad offset is kept; when there is none, *errorOffset is left untouched.
      if (errorOffset) *errorOffset = static_cast<unsigned>(i);
    }
    AppendUtf16(out, cp);
    i += used;
  }
  if (error) *error = anyBad ? kUnicodeInvalidSequence : kUnicodeNoError;
  return out;
}

template <typename Out>
Out Utf16To8Impl(const unsigned short* p, size_t n, UnicodeErrorCode* error) {
  Out out;
  out.reserve(n);
  bool anyBad = false;
  for (size_t i = 0; i < n; ++i) {
    char32_t cp = p[i];
    // A high surrogate followed by a low one forms one code point: D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = U+1F600. Any other surrogate becomes U+FFFD, written as EF BF BD.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (p[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
      anyBad = true;
    }
    AppendUtf8(out, cp);
  }
  if (error) *error = anyBad ? kUnicodeInvalidSequence : kUnicodeNoError;
  return out;
}

}  // namespace

wstring16 UTF8to16(const bstring& utf8, UnicodeErrorCode* error, unsigned* errorOffset) {
  return Utf8To16Impl(utf8.data(), utf8.size(), error, errorOffset);
}

wstring16 UTF8to16(const std::string& utf8, UnicodeErrorCode* error, unsigned* errorOffset) {
  return Utf8To16Impl(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(), error,
                      errorOffset);
}

bstring UTF16to8(const wstring16& utf16, UnicodeErrorCode* error) {
  return Utf16To8Impl<bstring>(utf16.data(), utf16.size(), error);
}

bstring UTF16to8(const unsigned short* utf16) {
  if (!utf16) return bstring();
  size_t n = 0;
  while (utf16[n]) ++n;
  return Utf16To8Impl<bstring>(utf16, n, nullptr);
}

std::string UTF16toUTF8String(const wstring16& utf16, UnicodeErrorCode* error) {
  return Utf16To8Impl<std::string>(utf16.data(), utf16.size(), error);
}

wstring16 AsciiToUTF16(const char* ascii, unsigned length) {
  wstring16 out;
  if (!ascii) return out;
  out.reserve(length);
  // Each byte widens through unsigned char, so bytes 0x80..0xFF become U+0080..U+00FF rather than
  // negative values.
  for (unsigned i = 0; i < length; ++i) out.push_back(static_cast<unsigned char>(ascii[i]));
  return out;
}

wstring16 AsciiToUTF16(const char* ascii) {
  return ascii ? AsciiToUTF16(ascii, static_cast<unsigned>(std::char_traits<char>::length(ascii)))
               : wstring16();
}

bool EncodeBinaryDataToUTF8String(const unsigned char* data, unsigned length, std::string& out) {
  if (!data && length) return false;
  // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes, plus a NUL that the
  // returned count excludes. For example, 5 bytes need 8 characters and a 9-byte buffer, and a
  // zero length gives an empty string.
  std::vector<unsigned char> buf(4 * ((length + 2) / 3) + 1);
  const int written = EVP_EncodeBlock(buf.data(), data, static_cast<int>(length));
  if (written < 0) return false;
  out.assign(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(written));
  return true;
}

}  // namespace utility
}  // namespace mondrix
