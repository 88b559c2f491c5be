#include "vexio/VexioDriver.h"

#include <curl/curl.h>

#include <vector>

#include "vexio/VexioLeg.h"
#include "vexio/VexioLog.h"

namespace vexio {

namespace {

thread_local bool tOnDriverThread = false;

// Locks for the share object, one per kind of shared data. Easy handles are
// set up on callback threads while the driver uses the caches.
std::mutex gShareLocks[CURL_LOCK_DATA_LAST];

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void*) { gShareLocks[data].lock(); }
void UnlockShare(CURL*, curl_lock_data data, void*) { gShareLocks[data].unlock(); }

}  // namespace

VexioDriver& VexioDriver::Instance() {
  // Never destroyed: its thread runs until the process ends.
  static VexioDriver* driver = new VexioDriver;
  return *driver;
}

bool VexioDriver::OnDriverThread() { return tOnDriverThread; }

VexioDriver::VexioDriver() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLSH* share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, LockShare);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  share_ = share;
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  // Idle connections kept for reuse, whatever the number of running legs.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 64L);
  multi_ = multi;
  thread_ = std::thread([this] { Run(); });
  thread_.detach();
}

void VexioDriver::Start(const std::shared_ptr<VexioLeg>& leg) {
  {
    std::lock_guard<std::mutex> lock(commandMutex_);
    commands_.push_back({leg, false});
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void VexioDriver::Cancel(const std::shared_ptr<VexioLeg>& leg) {
  {
    std::lock_guard<std::mutex> lock(commandMutex_);
    commands_.push_back({leg, true});
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void VexioDriver::Finish(const std::shared_ptr<VexioLeg>& leg, int curlCode, bool cancelled) {
  leg->Conclude(curlCode, cancelled);  // reads what it needs, frees the easy handle
  leg->Done();
}

void VexioDriver::Run() {
  tOnDriverThread = true;
  CURLM* multi = static_cast<CURLM*>(multi_);
  std::deque<Command> commands;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(commandMutex_);
      commands.swap(commands_);
    }
    for (Command& command : commands) {
      CURL* easy = static_cast<CURL*>(command.leg->Easy());
      if (!command.cancel) {
        if (command.leg->Concluded()) continue;  // cancelled before it ran
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
          Finish(command.leg, CURLE_OUT_OF_MEMORY, false);
          continue;
        }
        running_.emplace(easy, command.leg);
      } else if (!command.leg->Concluded()) {
        auto found = running_.find(easy);
        if (found != running_.end()) {
          curl_multi_remove_handle(multi, easy);
          running_.erase(found);
        }
        Finish(command.leg, CURLE_ABORTED_BY_CALLBACK, true);
      }
    }
    commands.clear();

    int stillRunning = 0;
    curl_multi_perform(multi, &stillRunning);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode result = message->data.result;
      auto found = running_.find(easy);
      curl_multi_remove_handle(multi, easy);
      if (found == running_.end()) continue;
      std::shared_ptr<VexioLeg> leg = std::move(found->second);
      running_.erase(found);
      Finish(leg, result, false);
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

}  // namespace vexio
