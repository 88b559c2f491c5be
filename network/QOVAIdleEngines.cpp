#include "network/QOVAIdleEngines.h"

#include <mutex>
#include <utility>
#include <vector>

#include "qova/QOVALogger.h"
#include "transfer/TransferEngineImpl.h"

namespace TavroQOVA {
namespace {

struct Idle {
  boost::shared_ptr<movra::TransferEngineImpl> engine;
  std::string folder;
};

std::mutex gIdleMutex;  // guards gIdle
// Never freed: an engine must not be destroyed by static destruction at exit,
// when the transfer library's threads may be gone.
std::vector<Idle>& IdleList() {
  static auto* idle = new std::vector<Idle>;
  return *idle;
}

// The kit's logger is enabled exactly while a log callback is installed.
bool LoggingInstalled() { return QOVALogger::GetLogCallback() != nullptr; }

}  // namespace

boost::shared_ptr<movra::TransferEngineImpl> QOVAIdleEngines::Take(const std::string& folder) {
  if (LoggingInstalled()) return nullptr;
  for (;;) {
    Idle idle;
    {
      std::lock_guard<std::mutex> lock(gIdleMutex);
      std::vector<Idle>& list = IdleList();
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (it->folder != folder) continue;
        idle = std::move(*it);
        list.erase(std::next(it).base());
        break;
      }
    }
    if (!idle.engine) return nullptr;
    if (idle.engine->anchorsCurrent()) return idle.engine;
    // Made before the anchors changed: it goes (outside the lock), and so do
    // the others of its time, one by one.
  }
}

void QOVAIdleEngines::Give(boost::shared_ptr<movra::TransferEngineImpl> engine,
                           const std::string& folder) {
  if (!engine || engine.use_count() != 1 || LoggingInstalled()) return;
  boost::shared_ptr<movra::TransferEngineImpl> oldest;  // destroyed after the lock is let go
  std::lock_guard<std::mutex> lock(gIdleMutex);
  std::vector<Idle>& list = IdleList();
  if (list.size() >= kMaxIdle) {
    oldest = std::move(list.front().engine);
    list.erase(list.begin());
  }
  list.push_back({std::move(engine), folder});
}

}  // namespace TavroQOVA
