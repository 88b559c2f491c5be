/*
 * Keeps pending poll callbacks in a map by id, indexed per user, and answers each one once. Hold
 * either answers immediately or stores the poll with a deadline. Notify raises the user's known
 * sequence and answers polls whose threshold is below it. Force answers all of a user's polls,
 * TimerLoop sleeps until the oldest deadline and expires due polls, and Shutdown flushes them all.
 * Every path collects answers under mutex_ through TakeLocked and calls them after releasing it.
 */
#include "LongPollHub.h"

#include <algorithm>
#include <vector>

namespace devserver {

LongPollHub::LongPollHub(std::chrono::milliseconds wait) : wait_(wait) {
  // The thread starts in the constructor body, after every member has been constructed.
  timer_ = std::thread([this] { TimerLoop(); });
}

LongPollHub::~LongPollHub() { Shutdown(); }

// Example: since 7 gives a next href ending "/api/v1/notifications?since=7"; the journal link is
// added only when journal is true.
HttpResponse LongPollHub::Build(const std::string& baseUrl, std::int64_t since, bool journal) {
  HttpResponse response;
  response.status = 200;
  response.SetHeader("Content-Type", "application/hal+json");
  response.SetHeader("Cache-Control", "no-store");
  std::string body = "{\"_links\":{\"next\":{\"href\":\"" + baseUrl +
                     "/api/v1/notifications?since=" + std::to_string(since) + "\"}";
  if (journal) body += ",\"journal\":{\"href\":\"" + baseUrl + "/api/v1/journal\"}";
  body += "}}";
  response.body = std::move(body);
  return response;
}

void LongPollHub::Hold(const std::string& user, std::int64_t threshold, std::int64_t latest,
                       const std::string& baseUrl, Respond respond) {
  std::unique_lock<std::mutex> lock(mutex_);
  // latest_ keeps the highest of all notified and caller-seen sequences; a poll is due once this
  // exceeds its threshold.
  std::int64_t& known = latest_[user];
  known = std::max(known, latest);
  // While stopping, a poll is answered at once; it gets the journal link only if something newer
  // exists.
  if (stopping_ || known > threshold) {
    const std::int64_t since = known;
    const bool journal = known > threshold;
    lock.unlock();
    respond(Build(baseUrl, since, journal));
    return;
  }
  const std::uint64_t id = nextId_++;
  polls_.emplace(id, Poll{user, threshold, std::chrono::steady_clock::now() + wait_, baseUrl,
                          std::move(respond)});
  byUser_[user].insert(id);
  // The timer waits without deadline only when no poll is held; otherwise a new poll, with a later
  // id and deadline, cannot precede the one it waits on.
  if (polls_.size() == 1) wake_.notify_all();
}

void LongPollHub::TakeLocked(std::uint64_t id, bool journal, std::vector<Answer>& out) {
  auto found = polls_.find(id);
  if (found == polls_.end()) return;
  Poll& poll = found->second;
  auto user = byUser_.find(poll.user);
  if (user != byUser_.end()) {
    user->second.erase(id);
    if (user->second.empty()) byUser_.erase(user);
  }
  // since never drops below the threshold, so the client's next poll does not step backwards.
  const std::int64_t since = std::max(latest_[poll.user], poll.threshold);
  out.push_back({std::move(poll.respond), Build(poll.baseUrl, since, journal)});
  polls_.erase(found);
}

void LongPollHub::Notify(const std::string& user, std::int64_t sequence) {
  std::vector<Answer> answers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::int64_t& known = latest_[user];
    known = std::max(known, sequence);
    auto held = byUser_.find(user);
    if (held != byUser_.end()) {
      std::vector<std::uint64_t> due;
      // Ids are collected first because TakeLocked erases from the set being iterated.
      for (const std::uint64_t id : held->second)
        if (polls_.at(id).threshold < known) due.push_back(id);
      for (const std::uint64_t id : due) TakeLocked(id, true, answers);
    }
  }
  for (auto& answer : answers) answer.respond(std::move(answer.response));
}

void LongPollHub::Force(const std::string& user) {
  std::vector<Answer> answers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto held = byUser_.find(user);
    if (held != byUser_.end()) {
      const std::vector<std::uint64_t> ids(held->second.begin(), held->second.end());
      for (const std::uint64_t id : ids) TakeLocked(id, true, answers);
    }
  }
  for (auto& answer : answers) answer.respond(std::move(answer.response));
}

void LongPollHub::TimerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (polls_.empty()) {
      wake_.wait(lock);
      continue;
    }
    // With one fixed wait, the lowest id has the earliest deadline; early or spurious wakes just
    // loop and recheck.
    const auto deadline = polls_.begin()->second.deadline;
    if (std::chrono::steady_clock::now() < deadline) {
      wake_.wait_until(lock, deadline);
      continue;
    }
    std::vector<Answer> answers;
    const auto now = std::chrono::steady_clock::now();
    while (!polls_.empty() && polls_.begin()->second.deadline <= now)
      TakeLocked(polls_.begin()->first, false, answers);
    // Unlocked while responding, so a Respond may call back into the hub.
    lock.unlock();
    for (auto& answer : answers) answer.respond(std::move(answer.response));
    lock.lock();
  }
}

void LongPollHub::Shutdown() {
  std::vector<Answer> answers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    while (!polls_.empty()) TakeLocked(polls_.begin()->first, false, answers);
  }
  wake_.notify_all();
  // Not joined when Shutdown runs on the timer thread itself, which would deadlock; a second call
  // finds nothing held and a thread already joined.
  if (timer_.joinable() && timer_.get_id() != std::this_thread::get_id()) timer_.join();
  for (auto& answer : answers) answer.respond(std::move(answer.response));
}

std::size_t LongPollHub::HeldCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return polls_.size();
}

}  // namespace devserver
