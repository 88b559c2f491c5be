#pragma once
// Exceptions of the file layer. Callers above this layer catch them; nothing
// outside the library sees them.

#include <stdexcept>
#include <string>

namespace mondrix {
namespace filesupport {

// Any failed file system call; what() names the call and the system's reason.
class io_error : public std::runtime_error {
 public:
  io_error(const std::string& what, int err) : std::runtime_error(what), errorNumber_(err) {}
  int ErrorNumber() const { return errorNumber_; }

 private:
  int errorNumber_;
};

// A read that found fewer bytes than asked for (the file shrank, or the caller
// read past its end).
class eof_error : public io_error {
 public:
  explicit eof_error(const std::string& what) : io_error(what, 0) {}
};

}  // namespace filesupport
}  // namespace mondrix
