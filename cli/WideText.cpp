/*
 * Converts between UTF-8 and the library's UTF-16 strings one code point at a time, writing U+FFFD
 * for any UTF-8 sequence that fails to decode and for any unpaired surrogate. ToWide reads and
 * checks each sequence, then writes one unit or a surrogate pair; ToUtf8 joins surrogate pairs and
 * hands each code point to AppendUtf8.
 */
#include "WideText.h"

namespace qovacli {

namespace {
constexpr char32_t kReplacement = 0xFFFD;

// Picks the 1- to 4-byte form by range; e.g. U+20AC is below 0x10000, so it becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}
}  // namespace

TavroQOVA::QOVAWString ToWide(const std::string& utf8) {
  TavroQOVA::QOVAWString out;
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    // Stays U+FFFD with len 1 for a stray continuation byte or a lead byte of 0xF8 and up.
    char32_t cp = kReplacement;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
    }
    if (len > 1) {
      bool ok = i + len <= n;
      // Keeps the lead byte's payload bits: 5 for len 2 (0xFF >> 3 = 0x1F), 4 for len 3, 3 for len
      // 4.
      char32_t value = c & (0xFF >> (len + 1));
      for (size_t k = 1; ok && k < len; ++k) {
        if ((s[i + k] & 0xC0) != 0x80)
          ok = false;
        else
          value = (value << 6) | (s[i + k] & 0x3F);
      }
      // Overlong forms, surrogates and values above U+10FFFF are invalid.
      static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (ok && value >= kMin[len] && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF)) {
        cp = value;
      } else {
        // Only the lead byte is consumed, so each following byte is decoded again on its own.
        len = 1;
      }
    }
    i += len;
    // E.g. U+1F600 minus 0x10000 is 0xF600, giving 0xD83D then 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<unsigned short>(0xD800 + (cp >> 10));
      out += static_cast<unsigned short>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<unsigned short>(cp);
    }
  }
  return out;
}

std::string ToUtf8(const TavroQOVA::QOVAWString& wide) {
  std::string out;
  for (size_t i = 0; i < wide.size(); ++i) {
    char32_t cp = wide[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

}  // namespace qovacli
