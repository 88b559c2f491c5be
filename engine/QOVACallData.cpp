#include "engine/QOVACallData.h"

#include <map>
#include <memory>

#include "qova/JsonValue.h"

namespace TavroQOVA {
namespace {

typedef std::map<std::string, JsonValue> CallDataMap;

// Allocated lazily so that threads which never use call data (HTTP library
// threads, most workers) carry no map.
thread_local std::unique_ptr<CallDataMap> t_callData;

}  // namespace

bool SetCallData(const std::string& name, const JsonValue& value) {
  try {
    if (!t_callData) t_callData.reset(new CallDataMap());
    (*t_callData)[name] = value;
    return true;
  } catch (...) {
    return false;
  }
}

bool GetCallData(const std::string& name, JsonValue& value) {
  if (!t_callData) return false;
  auto found = t_callData->find(name);
  if (found == t_callData->end()) return false;
  value = found->second;
  return true;
}

bool EraseCallData(const std::string& name) {
  if (!t_callData) return false;
  if (t_callData->erase(name) == 0) return false;
  if (t_callData->empty()) t_callData.reset();
  return true;
}

}  // namespace TavroQOVA
