/*
 * Keeps one shared signal per group name, created on first Connect; Fire copies the group's signal
 * pointer under the mutex and calls the slots only after releasing it.
 */
#include "longpoll/EventGroupRegistry.h"

#include <boost/make_shared.hpp>

namespace TavroQOVA {

EventGroupRegistry& EventGroupRegistry::Instance() {
  static EventGroupRegistry registry;
  return registry;
}

EventGroupRegistry::EventGroupRegistry() = default;
EventGroupRegistry::~EventGroupRegistry() = default;

boost::signals2::scoped_connection EventGroupRegistry::Connect(const std::string& group,
                                                               const Slot& slot) {
  boost::shared_ptr<Signal> signal;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] inserts an empty pointer for a new name, so the null check creates the signal
    // once and later Connect calls to that name reuse it.
    boost::shared_ptr<Signal>& stored = groups_[group];
    if (!stored) stored = boost::make_shared<Signal>();
    signal = stored;
  }
  return boost::signals2::scoped_connection(signal->connect(slot));
}

bool EventGroupRegistry::Fire(const std::string& group, std::int32_t value) {
  boost::shared_ptr<Signal> signal;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = groups_.find(group);
    if (found == groups_.end()) return false;
    signal = found->second;
  }
  // Outside the mutex: a slot may connect to or fire another group.
  (*signal)(value);
  return true;
}

}  // namespace TavroQOVA
