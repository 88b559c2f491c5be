#include "qova/QOVASyncAPI.h"

#include <boost/regex.hpp>

#include <exception>

#include "qova/QOVALogger.h"

namespace TavroQOVA {

QOVASyncAPI::QOVASyncAPI(const std::string& syncBase)
    : syncBase_(syncBase),
      requestIdCallback_(nullptr),
      requestIdData_(nullptr),
      staticInstance_(true),
      exclusionFilterSet_(false) {}

QOVASyncAPI::QOVASyncAPI(const QOVASyncAPI& other)
    : requestIdCallback_(nullptr),
      requestIdData_(nullptr),
      staticInstance_(true),
      exclusionFilterSet_(false) {
  *this = other;
}

QOVASyncAPI& QOVASyncAPI::operator=(const QOVASyncAPI& other) {
  if (this == &other) return *this;
  // Never hold both locks: take a snapshot of `other`, then install it, so two
  // objects assigned to each other from two threads cannot deadlock.
  QOVAHandle connection;
  std::string deviceId, syncBase, userString;
  QOVARequestIdCallback callback;
  void* data;
  bool isStatic;
  boost::shared_ptr<const boost::regex> filter;
  bool filterSet;
  {
    std::lock_guard<std::mutex> guard(other.lock_);
    connection = other.connection_;
    deviceId = other.deviceId_;
    syncBase = other.syncBase_;
    userString = other.userString_;
    callback = other.requestIdCallback_;
    data = other.requestIdData_;
    isStatic = other.staticInstance_;
    filter = other.exclusionFilter_;
    filterSet = other.exclusionFilterSet_;
  }
  std::lock_guard<std::mutex> guard(lock_);
  connection_ = connection;
  deviceId_.swap(deviceId);
  syncBase_.swap(syncBase);
  userString_.swap(userString);
  requestIdCallback_ = callback;
  requestIdData_ = data;
  staticInstance_ = isStatic;
  exclusionFilter_.swap(filter);
  exclusionFilterSet_ = filterSet;
  return *this;
}

QOVASyncAPI::~QOVASyncAPI() = default;

QOVAHandle QOVASyncAPI::QOVAConnection() const {
  std::lock_guard<std::mutex> guard(lock_);
  return connection_;
}

void QOVASyncAPI::QOVAConnection(const QOVAHandle& connection) {
  std::lock_guard<std::mutex> guard(lock_);
  connection_ = connection;
}

std::string QOVASyncAPI::DeviceId() const {
  std::lock_guard<std::mutex> guard(lock_);
  return deviceId_;
}

void QOVASyncAPI::DeviceId(const std::string& deviceId) {
  std::lock_guard<std::mutex> guard(lock_);
  deviceId_ = deviceId;
}

std::string QOVASyncAPI::GetSyncBase() const {
  std::lock_guard<std::mutex> guard(lock_);
  return syncBase_;
}

void QOVASyncAPI::SetSyncBase(const std::string& syncBase) {
  std::lock_guard<std::mutex> guard(lock_);
  syncBase_ = syncBase;
}

std::string QOVASyncAPI::UserString() const {
  std::lock_guard<std::mutex> guard(lock_);
  return userString_;
}

void QOVASyncAPI::UserString(const std::string& userString) {
  std::lock_guard<std::mutex> guard(lock_);
  userString_ = userString;
}

void QOVASyncAPI::RequestIdCallback(QOVARequestIdCallback callback, void* data) {
  std::lock_guard<std::mutex> guard(lock_);
  requestIdCallback_ = callback;
  requestIdData_ = data;
}

void QOVASyncAPI::GetRequestIdCallback(QOVARequestIdCallback& callback, void*& data) const {
  std::lock_guard<std::mutex> guard(lock_);
  callback = requestIdCallback_;
  data = requestIdData_;
}

bool QOVASyncAPI::StaticInstance() const {
  std::lock_guard<std::mutex> guard(lock_);
  return staticInstance_;
}

void QOVASyncAPI::StaticInstance(bool isStatic) {
  std::lock_guard<std::mutex> guard(lock_);
  staticInstance_ = isStatic;
}

bool QOVASyncAPI::SetExclusionFilter(const std::string& pattern) {
  // Compiled before the lock is taken and installed in one step, so readers
  // see the old filter or the new one, never a moment with no filter at all
  // (which would let an excluded path through during a replacement).
  boost::shared_ptr<const boost::regex> compiled;
  std::string failure;
  try {
    compiled.reset(new boost::regex(pattern, boost::regex_constants::normal));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    exclusionFilter_ = compiled;
    exclusionFilterSet_ = static_cast<bool>(compiled);
  }
  if (compiled) return true;
  QOVALogger::LogAlways("QOVAEng", QOVA_LOG_ERROR, "Could not set exclusion filter: " + failure);
  return false;
}

bool QOVASyncAPI::HasExclusionFilter() const {
  std::lock_guard<std::mutex> guard(lock_);
  return exclusionFilterSet_;
}

bool QOVASyncAPI::AssetExcluded(const std::string& serverPath) const {
  boost::shared_ptr<const boost::regex> filter;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!exclusionFilterSet_) return false;
    filter = exclusionFilter_;
  }
  try {
    return boost::regex_search(
        serverPath, *filter,
        boost::regex_constants::match_continuous | boost::regex_constants::match_not_null);
  } catch (const std::exception& e) {
    // Boost gives up on expressions whose matching would take too long. The
    // path cannot be judged then; letting it through matches what a missing
    // filter does, and the log line tells the user the list needs fixing.
    QOVALogger::LogAlways(
        "QOVAEng", QOVA_LOG_ERROR,
        "Could not apply exclusion filter to \"" + serverPath + "\": " + e.what());
    return false;
  }
}

}  // namespace TavroQOVA
