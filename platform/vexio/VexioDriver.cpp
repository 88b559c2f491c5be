#include "vexio/VexioDriver.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "vexio/VexioCallbackPool.h"
#include "vexio/VexioLeg.h"

namespace vexio {

namespace {

thread_local bool tOnDriverThread = false;

// Locks for the share object, one per kind of shared data. Easy handles are
// set up on callback threads while the driver uses the caches.
std::mutex gShareLocks[CURL_LOCK_DATA_LAST];

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void*) { gShareLocks[data].lock(); }
void UnlockShare(CURL*, curl_lock_data data, void*) { gShareLocks[data].unlock(); }

// Idle connections kept for reuse whatever the number of running legs; more
// while many legs run, so that ending one of many held polls does not close
// its connection.
constexpr long kMinConnects = 64;
// The longest sleep without news: a safety net only, commands and libcurl's
// timer wake the thread when there is work.
constexpr int kMaxWaitMs = 5000;
constexpr int kEventsPerWait = 64;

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

  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event wake{};
  // Edge-triggered: every write is an edge of its own, so the thread wakes
  // once per write without reading the counter back (a 64-bit count of
  // wake-ups never fills).
  wake.events = EPOLLIN | EPOLLET;
  wake.data.fd = wakeFd_;
  CURLM* multi = curl_multi_init();
  if (epoll_ < 0 || wakeFd_ < 0 || !multi ||
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &wake) != 0) {
    // No descriptors (or memory) left when the first handle was made: every
    // request fails with 27 rather than taking the application down.
    broken_ = true;
    return;
  }
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  maxConnects_ = kMinConnects;
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, maxConnects_);
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &VexioDriver::OnSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &VexioDriver::OnTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  multi_ = multi;
  thread_ = std::thread([this] { Run(); });
  thread_.detach();
}

void VexioDriver::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void VexioDriver::Start(const std::shared_ptr<VexioLeg>& leg) {
  if (broken_) {
    // Not here: the caller may hold its transfer's lock, which ending takes.
    VexioCallbackPool::Instance().Post([this, leg] { Finish(leg, CURLE_OUT_OF_MEMORY, false); });
    return;
  }
  {
    std::lock_guard<std::mutex> lock(commandMutex_);
    commands_.push_back({leg, false});
  }
  Wake();
}

void VexioDriver::Cancel(const std::shared_ptr<VexioLeg>& leg) {
  // A leg its caller runs was never in the driver's hands.
  if (leg->ByCaller()) return leg->StopByCaller();
  if (broken_) return;  // every leg ended when it was started
  {
    std::lock_guard<std::mutex> lock(commandMutex_);
    commands_.push_back({leg, true});
  }
  Wake();
}

int VexioDriver::OnSocket(void*, int socket, int what, void* self, void* socketData) {
  VexioDriver& driver = *static_cast<VexioDriver*>(self);
  if (what == CURL_POLL_REMOVE) {
    // Left in the set: the next request on a kept connection wants it again
    // at once, and an event before then takes it out (Run). A socket closed
    // meanwhile leaves the set by itself.
    driver.parked_.insert(socket);
    return 0;
  }
  epoll_event event{};
  event.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
  event.data.fd = socket;
  // A socket number may still be in the set under a closed predecessor's
  // registration, and a parked one may have left it with its socket: when
  // the likely call fails, the other one is right.
  const bool known = socketData != nullptr;
  const bool inSet = driver.parked_.erase(socket) > 0 || known;
  if (::epoll_ctl(driver.epoll_, inSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &event) != 0) {
    const int error = errno;
    if (error == (inSet ? ENOENT : EEXIST))
      ::epoll_ctl(driver.epoll_, inSet ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, socket, &event);
  }
  if (!known) curl_multi_assign(static_cast<CURLM*>(driver.multi_), socket, &driver);
  return 0;
}

int VexioDriver::OnTimer(void*, long timeoutMs, void* self) {
  VexioDriver& driver = *static_cast<VexioDriver*>(self);
  driver.timerSet_ = timeoutMs >= 0;
  if (driver.timerSet_)
    driver.timerDue_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  return 0;
}

void VexioDriver::Finish(const std::shared_ptr<VexioLeg>& leg, int curlCode, bool cancelled) {
  leg->Conclude(curlCode, cancelled);  // reads what it needs, lets the easy handle go
  leg->Done();
}

void VexioDriver::RunCommands() {
  CURLM* multi = static_cast<CURLM*>(multi_);
  std::deque<Command> commands;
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
  const long wanted = static_cast<long>(running_.size()) * 2;
  if (wanted > maxConnects_) {
    maxConnects_ = wanted;
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, maxConnects_);
  }
}

void VexioDriver::Act(int socket, int events) {
  int mask = 0;
  if (events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) mask |= CURL_CSELECT_IN;
  if (events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
  if (events & EPOLLERR) mask |= CURL_CSELECT_ERR;
  int stillRunning = 0;
  curl_multi_socket_action(static_cast<CURLM*>(multi_), socket, mask, &stillRunning);
}

void VexioDriver::ReadDone() {
  CURLM* multi = static_cast<CURLM*>(multi_);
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
}

void VexioDriver::Run() {
  tOnDriverThread = true;
  CURLM* multi = static_cast<CURLM*>(multi_);
  epoll_event events[kEventsPerWait];
  bool skippedWait = false;
  for (;;) {
    rounds_.fetch_add(1, std::memory_order_relaxed);
    RunCommands();
    int waitMs = kMaxWaitMs;
    if (timerSet_) {
      const auto left = timerDue_ - std::chrono::steady_clock::now();
      // Rounded up, so the timer has expired when the wait ends.
      const long long ms =
          (std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 999) / 1000;
      waitMs = ms <= 0 ? 0 : ms < kMaxWaitMs ? static_cast<int>(ms) : kMaxWaitMs;
    }
    // A timer already due (a leg was just added) is acted on at once; the
    // sockets are looked at in the next round, so never two rounds late.
    skippedWait = waitMs == 0 && !skippedWait;
    const int ready = skippedWait ? 0 : ::epoll_wait(epoll_, events, kEventsPerWait, waitMs);
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wakeFd_) continue;
      if (parked_.erase(fd)) {
        // News on a connection nobody uses (the server closed it, say):
        // libcurl sees it when it next looks at the connection.
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        continue;
      }
      Act(fd, static_cast<int>(events[i].events));
    }
    if (timerSet_ && std::chrono::steady_clock::now() >= timerDue_) {
      timerSet_ = false;  // libcurl sets it again if it still needs one
      int stillRunning = 0;
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &stillRunning);
    }
    ReadDone();
  }
}

}  // namespace vexio
