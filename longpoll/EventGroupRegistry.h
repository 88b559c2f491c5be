#pragma once
// Named integer signals: any number of slots may listen to a group, and
// firing the group calls each of them with one value. The long-poll workers
// listen to "LONGPOLLEVENTGROUP"; QOVAEng::ScheduleLongPollJournalRead fires
// it.
//
// Thread safety: every operation may be called from any thread. mutex_ guards
// groups_ and is held only to find or create a group's signal, never while
// slots run, so a slot may itself connect or fire. Slots run on the firing
// thread; a slot may still be running on that thread for a moment after its
// connection was released elsewhere, so a slot must own (share) whatever it
// touches rather than point into a frame that may end.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

namespace TavroQOVA {

class EventGroupRegistry {
 public:
  using Slot = std::function<void(std::int32_t)>;

  // Created on first use (thread-safe) and kept until process exit.
  static EventGroupRegistry& Instance();

  EventGroupRegistry();
  ~EventGroupRegistry();
  EventGroupRegistry(const EventGroupRegistry&) = delete;
  EventGroupRegistry& operator=(const EventGroupRegistry&) = delete;

  // Connects `slot` to `group`, creating the group on first use. The slot is
  // disconnected when the returned connection is destroyed; the connection
  // may outlive the registry.
  [[nodiscard]] boost::signals2::scoped_connection Connect(const std::string& group,
                                                           const Slot& slot);
  // Calls every slot connected to `group` with `value`, on this thread. False
  // when the group was never created (nobody ever connected to it).
  bool Fire(const std::string& group, std::int32_t value);

 private:
  using Signal = boost::signals2::signal<void(std::int32_t)>;
  std::mutex mutex_;
  std::map<std::string, boost::shared_ptr<Signal>> groups_;  // guarded by mutex_
};

}  // namespace TavroQOVA
