#pragma once
// Text conversions between UTF-8 and UTF-16, and the binary-to-text form of
// digests. Conversions never throw: an ill-formed sequence becomes U+FFFD and
// is reported through the optional error code.

#include <cstddef>
#include <string>

namespace mondrix {

typedef std::basic_string<unsigned short> wstring16;  // UTF-16 code units
typedef std::basic_string<unsigned char> bstring;     // UTF-8 bytes

namespace utility {

enum UnicodeErrorCode {
  kUnicodeNoError = 0,
  kUnicodeInvalidSequence = 1,  // ill-formed input was replaced by U+FFFD
};

// UTF-8 to UTF-16. When `error` is given it receives kUnicodeInvalidSequence if
// any replacement happened; `errorOffset` then holds the byte offset of the first one.
wstring16 UTF8to16(const bstring& utf8, UnicodeErrorCode* error = nullptr,
                   unsigned* errorOffset = nullptr);
wstring16 UTF8to16(const std::string& utf8, UnicodeErrorCode* error = nullptr,
                   unsigned* errorOffset = nullptr);

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD and sets `error`.
bstring UTF16to8(const wstring16& utf16, UnicodeErrorCode* error = nullptr);
bstring UTF16to8(const unsigned short* utf16);  // NUL-terminated; null gives ""

// The same as std::string, which is what the rest of the library passes around.
std::string UTF16toUTF8String(const wstring16& utf16, UnicodeErrorCode* error = nullptr);

// Widens ASCII byte by byte (for the program's own literal names).
wstring16 AsciiToUTF16(const char* ascii, unsigned length);
wstring16 AsciiToUTF16(const char* ascii);

// Standard Base64 with padding (the RFC 1864 form of "Content-MD5").
// Returns false only when `data` is null with a non-zero length.
bool EncodeBinaryDataToUTF8String(const unsigned char* data, unsigned length, std::string& out);

}  // namespace utility
}  // namespace mondrix
