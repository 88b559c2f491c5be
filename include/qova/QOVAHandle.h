#pragma once
// A connection handle: the registry key of an open connection and the user it
// belongs to. The application only passes it back to the engine.
//
// Thread safety: a plain value with no lock. Distinct objects may be used
// from distinct threads; a shared object needs outside locking once any
// thread modifies it. IsValid takes the engine lock; SetCallData touches only
// the calling thread's own data.

#include <string>

#include "qova/QOVAAuthHandle.h"
#include "qova/QOVAExport.h"

namespace TavroQOVA {

class JsonValue;

class QOVA_EXPORT QOVAHandle {
 public:
  QOVAHandle();
  QOVAHandle(const QOVAHandle& other);
  QOVAHandle& operator=(const QOVAHandle& other);
  ~QOVAHandle();

  // Whether the connection is still registered; takes the engine lock.
  bool IsValid() const;

  // Stores `value` under `name` in the calling thread's call data, replacing
  // an earlier entry; the next request of this thread consumes it. The
  // handle's contents are not used. False only when the thread's data could
  // not be obtained.
  bool SetCallData(const std::string& name, const std::string& value) const;
  bool SetCallData(const std::string& name, const JsonValue& value) const;
  bool SetCallData(const std::string& name, double value) const;
  bool SetCallData(const std::string& name, bool value) const;
  // A string literal would otherwise pick the bool overload (a pointer
  // converts to bool before it converts to std::string).
  bool SetCallData(const std::string& name, const char* value) const {
    return SetCallData(name, std::string(value ? value : ""));
  }

  // The registry key; empty in a default handle.
  const std::string& Id() const { return id_; }
  void Id(const std::string& id) { id_ = id; }

  QOVAAuthHandle& Auth() { return auth_; }
  const QOVAAuthHandle& Auth() const { return auth_; }
  void Auth(const QOVAAuthHandle& auth) { auth_ = auth; }

 private:
  std::string id_;
  QOVAAuthHandle auth_;
};

// Compare the registry keys only: the same connection, whoever holds it.
QOVA_EXPORT bool operator==(const QOVAHandle& lhs, const QOVAHandle& rhs);
QOVA_EXPORT bool operator!=(const QOVAHandle& lhs, const QOVAHandle& rhs);

}  // namespace TavroQOVA
