#pragma once
// Exceptions raised by the JSON value accessors. Exported, so that an
// application catches them by type across the shared-library boundary.

#include <exception>

#include "qova/QOVAExport.h"

namespace ozmund {

// Base of the library's own exceptions. The text must have static storage
// duration (a literal): copying an exception then never allocates or throws.
class QOVA_EXPORT Exception : public std::exception {
 public:
  explicit Exception(const char* text) noexcept;
  ~Exception() override;
  const char* what() const noexcept override;

 private:
  const char* text_;
};

namespace serialize {

// A JsonValue accessor was called on a value of another type.
class QOVA_EXPORT MismatchedType : public Exception {
 public:
  MismatchedType() noexcept;
  ~MismatchedType() override;
};

}  // namespace serialize
}  // namespace ozmund
