#include "qova/QOVAHandle.h"

namespace TavroQOVA {

QOVAHandle::QOVAHandle() = default;
QOVAHandle::QOVAHandle(const QOVAHandle& other) = default;
QOVAHandle& QOVAHandle::operator=(const QOVAHandle& other) = default;
QOVAHandle::~QOVAHandle() = default;

bool operator==(const QOVAHandle& lhs, const QOVAHandle& rhs) { return lhs.Id() == rhs.Id(); }
bool operator!=(const QOVAHandle& lhs, const QOVAHandle& rhs) { return !(lhs == rhs); }

}  // namespace TavroQOVA

// ---------------------------------------------------------------------------
// Engine section: QOVAHandle::IsValid and the four QOVAHandle::SetCallData
// overloads are added below by the engine's connection registry work.
// ---------------------------------------------------------------------------

#include <mutex>

#include "engine/QOVACallData.h"
#include "engine/QOVAConnectionRegistry.h"
#include "qova/JsonValue.h"
#include "qova/QOVAEng.h"

namespace TavroQOVA {

bool QOVAHandle::IsValid() const {
  try {
    // Under the engine lock, so the answer cannot interleave with a creation
    // or removal of this connection that is half done.
    std::lock_guard<std::recursive_mutex> engine(QOVAEngineLock());
    QOVAHandle handle(*this);
    return QOVAEng::CheckHandle(handle);
  } catch (...) {
    return false;
  }
}

bool QOVAHandle::SetCallData(const std::string& name, const std::string& value) const {
  try {
    return TavroQOVA::SetCallData(name, JsonValue(value));
  } catch (...) {
    return false;
  }
}

bool QOVAHandle::SetCallData(const std::string& name, const JsonValue& value) const {
  return TavroQOVA::SetCallData(name, value);
}

bool QOVAHandle::SetCallData(const std::string& name, double value) const {
  try {
    return TavroQOVA::SetCallData(name, JsonValue(value));
  } catch (...) {
    return false;
  }
}

bool QOVAHandle::SetCallData(const std::string& name, bool value) const {
  try {
    return TavroQOVA::SetCallData(name, JsonValue(value));
  } catch (...) {
    return false;
  }
}

}  // namespace TavroQOVA
