#pragma once
// Per-thread call data: named values that the application attaches to the
// next request made on its thread (QOVAHandle::SetCallData) and that the
// service client consumes while it builds that request ("requestid",
// "nettimeout", ...). Each thread has its own map, created on first use and
// destroyed with the thread, so no lock is involved and nothing set on one
// thread is seen by another.

#include <string>

namespace TavroQOVA {

class JsonValue;

// Stores a copy of `value` under `name`, replacing an earlier entry. False
// only when the thread's map could not be created.
bool SetCallData(const std::string& name, const JsonValue& value);
// Copies the entry into `value`; false (and `value` untouched) when absent.
bool GetCallData(const std::string& name, JsonValue& value);
// Removes the entry; false when absent. The thread's map is dropped once empty.
bool EraseCallData(const std::string& name);

}  // namespace TavroQOVA
