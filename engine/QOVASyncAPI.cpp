#include "qova/QOVASyncAPI.h"

#include <boost/regex.hpp>

#include <exception>

#include "qova/QOVALogger.h"

namespace TavroQOVA {

QOVASyncAPI::QOVASyncAPI(const std::string& syncBase)
    : mSyncBase(syncBase),
      mRequestIdCallback(nullptr),
      mRequestIdData(nullptr),
      mStaticInstance(true),
      mExclusionFilterSet(false) {}

QOVASyncAPI::QOVASyncAPI(const QOVASyncAPI& other)
    : mRequestIdCallback(nullptr), mRequestIdData(nullptr), mStaticInstance(true), mExclusionFilterSet(false) {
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
    std::lock_guard<std::mutex> guard(other.Lock);
    connection = other.mConnection;
    deviceId = other.mDeviceId;
    syncBase = other.mSyncBase;
    userString = other.mUserString;
    callback = other.mRequestIdCallback;
    data = other.mRequestIdData;
    isStatic = other.mStaticInstance;
    filter = other.mExclusionFilter;
    filterSet = other.mExclusionFilterSet;
  }
  std::lock_guard<std::mutex> guard(Lock);
  mConnection = connection;
  mDeviceId.swap(deviceId);
  mSyncBase.swap(syncBase);
  mUserString.swap(userString);
  mRequestIdCallback = callback;
  mRequestIdData = data;
  mStaticInstance = isStatic;
  mExclusionFilter.swap(filter);
  mExclusionFilterSet = filterSet;
  return *this;
}

QOVASyncAPI::~QOVASyncAPI() = default;

QOVAHandle QOVASyncAPI::QOVAConnection() const {
  std::lock_guard<std::mutex> guard(Lock);
  return mConnection;
}

void QOVASyncAPI::QOVAConnection(const QOVAHandle& connection) {
  std::lock_guard<std::mutex> guard(Lock);
  mConnection = connection;
}

std::string QOVASyncAPI::DeviceId() const {
  std::lock_guard<std::mutex> guard(Lock);
  return mDeviceId;
}

void QOVASyncAPI::DeviceId(const std::string& deviceId) {
  std::lock_guard<std::mutex> guard(Lock);
  mDeviceId = deviceId;
}

std::string QOVASyncAPI::GetSyncBase() const {
  std::lock_guard<std::mutex> guard(Lock);
  return mSyncBase;
}

void QOVASyncAPI::SetSyncBase(const std::string& syncBase) {
  std::lock_guard<std::mutex> guard(Lock);
  mSyncBase = syncBase;
}

std::string QOVASyncAPI::UserString() const {
  std::lock_guard<std::mutex> guard(Lock);
  return mUserString;
}

void QOVASyncAPI::UserString(const std::string& userString) {
  std::lock_guard<std::mutex> guard(Lock);
  mUserString = userString;
}

void QOVASyncAPI::RequestIdCallback(QOVARequestIdCallback callback, void* data) {
  std::lock_guard<std::mutex> guard(Lock);
  mRequestIdCallback = callback;
  mRequestIdData = data;
}

void QOVASyncAPI::GetRequestIdCallback(QOVARequestIdCallback& callback, void*& data) const {
  std::lock_guard<std::mutex> guard(Lock);
  callback = mRequestIdCallback;
  data = mRequestIdData;
}

bool QOVASyncAPI::StaticInstance() const {
  std::lock_guard<std::mutex> guard(Lock);
  return mStaticInstance;
}

void QOVASyncAPI::StaticInstance(bool isStatic) {
  std::lock_guard<std::mutex> guard(Lock);
  mStaticInstance = isStatic;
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
    std::lock_guard<std::mutex> guard(Lock);
    mExclusionFilter = compiled;
    mExclusionFilterSet = static_cast<bool>(compiled);
  }
  if (compiled) return true;
  QOVALogger::LogAlways("QOVAEng", QOVA_LOG_ERROR, "Could not set exclusion filter: " + failure);
  return false;
}

bool QOVASyncAPI::AssetExcluded(const std::string& serverPath) const {
  boost::shared_ptr<const boost::regex> filter;
  {
    std::lock_guard<std::mutex> guard(Lock);
    if (!mExclusionFilterSet) return false;
    filter = mExclusionFilter;
  }
  try {
    return boost::regex_search(serverPath, *filter,
                               boost::regex_constants::match_continuous |
                                   boost::regex_constants::match_not_null);
  } catch (const std::exception& e) {
    // Boost gives up on expressions whose matching would take too long. The
    // path cannot be judged then; letting it through matches what a missing
    // filter does, and the log line tells the user the list needs fixing.
    QOVALogger::LogAlways("QOVAEng", QOVA_LOG_ERROR,
                          "Could not apply exclusion filter to \"" + serverPath + "\": " + e.what());
    return false;
  }
}

}  // namespace TavroQOVA
