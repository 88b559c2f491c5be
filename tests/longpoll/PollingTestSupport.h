#pragma once
// Test support for the long-poll worker and registry.
//
// FakeClock: installed with InstallLongPollClock, it records every pause a
// worker asks for and returns at once (after an interruption point), or, while
// held, blocks in an interruptible wait so a test can stop a sleeping worker.
// OnPause runs on the worker thread with the pause's index.
//
// ParkingSyncAPI: a ScriptedSyncAPI whose DoLongPoll lets a long poll through
// only when the test allowed one (AllowPolls) and otherwise waits in an
// interruptible wait, as a real long poll waits for the service. A test thus
// drives the worker one cycle at a time: WaitParked(n) returns once n polls
// have completed and the worker waits for the next, i.e. everything that
// follows poll n (pause, journal read, callbacks) has happened.
//
// Recorder: what the application's change and notification callbacks saw,
// and how the change callback answers. Pass its address as user data.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/ScriptedSyncAPI.h"
#include "longpoll/LongPollWorker.h"
#include "mondrix/Unicode.h"
#include "qova/QOVANotification.h"

namespace qovatest {

class FakeClock : public TavroQOVA::LongPollClock {
 public:
  void SleepInterruptible(int seconds) override {
    std::function<void(size_t)> hook;
    size_t index = 0;
    {
      boost::unique_lock<boost::mutex> lock(mutex_);
      index = pauses_.size();
      pauses_.push_back(seconds);
      hook = onPause_;
      if (hold_) {
        ++held_;
        changed_.notify_all();
        struct Leave {
          int& held;
          ~Leave() { --held; }
        } leave{held_};
        while (hold_) changed_.wait(lock);  // interruption point
      }
    }
    if (hook) hook(index);
    boost::this_thread::interruption_point();
  }

  std::vector<int> Pauses() {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return pauses_;
  }
  void Clear() {
    boost::lock_guard<boost::mutex> lock(mutex_);
    pauses_.clear();
  }
  void OnPause(std::function<void(size_t)> hook) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    onPause_ = std::move(hook);
  }
  void Hold(bool hold) {
    {
      boost::lock_guard<boost::mutex> lock(mutex_);
      hold_ = hold;
    }
    changed_.notify_all();
  }
  bool WaitHeld(int count = 1) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    return changed_.timed_wait(lock, boost::posix_time::seconds(10),
                               [&] { return held_ >= count; });
  }
  int Held() {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return held_;
  }

 private:
  boost::mutex mutex_;
  boost::condition_variable changed_;
  std::vector<int> pauses_;
  std::function<void(size_t)> onPause_;
  bool hold_ = false;
  int held_ = 0;
};

class ParkingSyncAPI : public ScriptedSyncAPI {
 public:
  using ScriptedSyncAPI::ScriptedSyncAPI;

  void AllowPolls(int count) {
    {
      boost::lock_guard<boost::mutex> lock(mutex_);
      credits_ += count;
    }
    changed_.notify_all();
  }
  // True once `polls` long polls have completed and a worker waits for the
  // next one.
  bool WaitParked(int polls) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    return changed_.timed_wait(lock, boost::posix_time::seconds(10),
                               [&] { return completed_ >= polls && parked_ > 0; });
  }
  int Parked() {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return parked_;
  }
  int Completed() {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return completed_;
  }

  TavroQOVA::QOVAError DoLongPoll(TavroQOVA::QOVAAuthHandle auth, std::string& journalLink,
                                  std::string& nextLink) override {
    {
      boost::unique_lock<boost::mutex> lock(mutex_);
      ++parked_;
      changed_.notify_all();
      struct Leave {
        int& parked;
        ~Leave() { --parked; }
      } leave{parked_};
      while (credits_ == 0) changed_.wait(lock);  // interruption point
      --credits_;
    }
    TavroQOVA::QOVAError result;
    try {
      result = ScriptedSyncAPI::DoLongPoll(auth, journalLink, nextLink);
    } catch (...) {
      Completed(1);
      throw;
    }
    Completed(1);
    return result;
  }

 private:
  void Completed(int count) {
    {
      boost::lock_guard<boost::mutex> lock(mutex_);
      completed_ += count;
    }
    changed_.notify_all();
  }

  boost::mutex mutex_;
  boost::condition_variable changed_;
  int credits_ = 0;
  int parked_ = 0;
  int completed_ = 0;
};

struct Recorder {
  std::mutex mutex;
  std::vector<TavroQOVA::QOVANotification> notes;
  std::vector<TavroQOVA::QOVAFileObjList> pages;
  std::deque<TavroQOVA::QOVAErrorType> answers;  // of the change callback; QOVA_OK when empty
  int throwingPages = 0;                         // the next n pages throw
  bool notifyThrows = false;
  std::function<void()> onChange;  // set before the worker starts

  std::vector<int> NoteTypes() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int> types;
    for (const auto& note : notes) types.push_back(note.Type());
    return types;
  }
  std::vector<TavroQOVA::QOVANotification> Notes() {
    std::lock_guard<std::mutex> lock(mutex);
    return notes;
  }
  std::vector<TavroQOVA::QOVAFileObjList> Pages() {
    std::lock_guard<std::mutex> lock(mutex);
    return pages;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    notes.clear();
    pages.clear();
  }
};

inline TavroQOVA::QOVAError OnChanges(TavroQOVA::QOVAFileObjList& items, void* data);

// A second change callback with the same behaviour, for tests that must tell
// two registrations apart by their callback pointer.
inline TavroQOVA::QOVAError OtherChanges(TavroQOVA::QOVAFileObjList& items, void* data) {
  return OnChanges(items, data);
}

inline TavroQOVA::QOVAError OnChanges(TavroQOVA::QOVAFileObjList& items, void* data) {
  auto* recorder = static_cast<Recorder*>(data);
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(recorder->mutex);
    recorder->pages.push_back(items);
    hook = recorder->onChange;
    if (recorder->throwingPages > 0) {
      --recorder->throwingPages;
      throw std::runtime_error("application failure");
    }
  }
  if (hook) hook();
  std::lock_guard<std::mutex> lock(recorder->mutex);
  if (recorder->answers.empty()) return TavroQOVA::QOVAError(TavroQOVA::QOVA_OK);
  const TavroQOVA::QOVAErrorType answer = recorder->answers.front();
  recorder->answers.pop_front();
  return TavroQOVA::QOVAError(answer);
}

inline TavroQOVA::QOVAError OnNotification(TavroQOVA::QOVANotification note) {
  auto* recorder = static_cast<Recorder*>(note.UserData());
  std::lock_guard<std::mutex> lock(recorder->mutex);
  recorder->notes.push_back(note);
  if (recorder->notifyThrows) throw std::runtime_error("notification failure");
  return TavroQOVA::QOVAError(TavroQOVA::QOVA_OK);
}

// One journal item directly in the folder `root` ("/R/dromel.store").
inline TavroQOVA::QOVAFileObj Item(const std::string& root, const std::string& name) {
  TavroQOVA::QOVAFileObj item;
  item.ParentPath = mondrix::utility::UTF8to16(root + "/");
  item.Name = mondrix::utility::UTF8to16(name);
  return item;
}

}  // namespace qovatest
