#pragma once
// The MD5 of an open file, for the scanner and the checks before acting: both
// read through a descriptor opened without following links, so the bytes
// hashed are those of the item that was checked.
//
// Thread safety: stateless; any thread.

#include <string>

namespace TavroQOVA {
namespace foldersync {

// Reads `fd` from offset 0 to its end; `hex` gets 32 lower-case hex digits.
// False with `error` (an errno value) set when reading fails.
bool Md5OfOpenFile(int fd, std::string& hex, int& error);

// A 16-byte MD5 digest as 32 lower-case hex digits.
std::string Md5Hex(const unsigned char* digest);

}  // namespace foldersync
}  // namespace TavroQOVA
