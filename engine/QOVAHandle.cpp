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
#include "logging/QOVAEntryGuard.h"
#include "qova/JsonValue.h"
#include "qova/QOVAEng.h"

namespace TavroQOVA {

bool QOVAHandle::IsValid() const {
  return GuardedOr("TavroQOVA::QOVAHandle::IsValid", false, [this] {
    // Under the engine lock, so the answer cannot interleave with a creation
    // or removal of this connection that is half done.
    std::lock_guard<std::recursive_mutex> engine(QOVAEngineLock());
    QOVAHandle handle(*this);
    return QOVAEng::CheckHandle(handle);
  });
}

namespace {

template <typename T>
bool StoreCallData(const std::string& name, const T& value) {
  return GuardedOr("TavroQOVA::QOVAHandle::SetCallData", false,
                   [&] { return SetCallData(name, JsonValue(value)); });
}

}  // namespace

bool QOVAHandle::SetCallData(const std::string& name, const std::string& value) const {
  return StoreCallData(name, value);
}

bool QOVAHandle::SetCallData(const std::string& name, const JsonValue& value) const {
  return StoreCallData(name, value);
}

bool QOVAHandle::SetCallData(const std::string& name, double value) const {
  return StoreCallData(name, value);
}

bool QOVAHandle::SetCallData(const std::string& name, bool value) const {
  return StoreCallData(name, value);
}

}  // namespace TavroQOVA
