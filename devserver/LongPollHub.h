#pragma once
// Held long polls. A poll waits, without a thread of its own, until its
// user's journal passes the poll's threshold (answered with the journal
// link), until it is forced, or until its wait ends (answered with "next"
// only). One timer thread serves every deadline.
//
// Locking: mutex_ guards every member below it; answers (Respond calls) are
// always made after mutex_ is released, so a Respond may re-enter the hub.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "HttpExchange.h"

namespace devserver {

class LongPollHub {
 public:
  explicit LongPollHub(std::chrono::milliseconds wait);
  ~LongPollHub();
  LongPollHub(const LongPollHub&) = delete;
  LongPollHub& operator=(const LongPollHub&) = delete;

  // Answers at once when the user's journal already holds an entry after
  // `threshold` (`latest` is the newest sequence the caller saw in the store);
  // otherwise holds `respond` until Notify, Force, the wait's end or Shutdown.
  void Hold(const std::string& user, std::int64_t threshold, std::int64_t latest,
            const std::string& baseUrl, Respond respond);
  // The user's journal now reaches `sequence`.
  void Notify(const std::string& user, std::int64_t sequence);
  // Answers every held poll of the user with the journal link.
  void Force(const std::string& user);
  // Answers every held poll with "next" only and stops the timer thread.
  void Shutdown();
  std::size_t HeldCount();

 private:
  struct Poll {
    std::string user;
    std::int64_t threshold;
    std::chrono::steady_clock::time_point deadline;
    std::string baseUrl;
    Respond respond;
  };
  struct Answer {
    Respond respond;
    HttpResponse response;
  };

  static HttpResponse Build(const std::string& baseUrl, std::int64_t since, bool journal);
  void TakeLocked(std::uint64_t id, bool journal, std::vector<Answer>& out);
  void TimerLoop();

  const std::chrono::milliseconds wait_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::uint64_t nextId_ = 1;
  // Polls by id; with one fixed wait, id order is deadline order.
  std::map<std::uint64_t, Poll> polls_;
  std::unordered_map<std::string, std::set<std::uint64_t>> byUser_;
  std::unordered_map<std::string, std::int64_t> latest_;  // newest sequence notified per user
  std::thread timer_;
};

}  // namespace devserver
