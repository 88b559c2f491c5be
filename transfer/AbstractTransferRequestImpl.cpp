#include "transfer/AbstractTransferRequestImpl.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstring>

#include "transfer/TransferHeaderGenerator.h"
#include "transfer/TransferResponseImpl.h"
#include "transfer/TransferRetryPolicy.h"
#include "vexio/vexio.h"

namespace movra {
namespace {

bool Fits(const std::string& name, const std::string& value) {
  return name.size() < VEXIO_ENTRY_NAME_SIZE && value.size() < VEXIO_ENTRY_VALUE_SIZE;
}

void WriteSlot(char* slot, const std::string& name, const std::string& value) {
  std::memcpy(slot, name.c_str(), name.size() + 1);
  std::memcpy(slot + VEXIO_ENTRY_NAME_SIZE, value.c_str(), value.size() + 1);
}

}  // namespace

AbstractTransferRequestImpl::AbstractTransferRequestImpl(const TransferBuilderFields& fields)
    : mFields(fields),
      mStarted(false),
      mAttempt(0),
      mTransferId(0),
      mSynchronous(false),
      mDone(false),
      mResponse(nullptr),
      mRetryCount(0),
      mCancelled(false) {}

AbstractTransferRequestImpl::~AbstractTransferRequestImpl() { delete mResponse; }

void AbstractTransferRequestImpl::writeEntries(const std::map<std::string, std::string>& entries,
                                               char* buffer, unsigned int slotCount,
                                               unsigned int* outCount) {
  if (!outCount) return;
  *outCount = 0;
  if (!buffer || entries.size() > slotCount) return;
  unsigned int written = 0;
  for (const auto& entry : entries) {
    if (!Fits(entry.first, entry.second)) continue;
    WriteSlot(buffer + static_cast<size_t>(written) * VEXIO_ENTRY_SLOT_SIZE, entry.first,
              entry.second);
    ++written;
  }
  *outCount = written;
}

std::map<std::string, std::string> AbstractTransferRequestImpl::merge(
    std::map<std::string, std::string> own, const std::map<std::string, std::string>& generated) {
  for (const auto& entry : generated) {
    for (auto it = own.begin(); it != own.end();) {
      if (boost::algorithm::iequals(it->first, entry.first))
        it = own.erase(it);
      else
        ++it;
    }
    own[entry.first] = entry.second;
  }
  return own;
}

bool AbstractTransferRequestImpl::start() {
  boost::shared_ptr<TransferEngine> engine = mFields.engine.lock();
  if (!engine) return false;
  unsigned long attempt;
  {
    // Started before the call: the attempt's final callback may run before
    // the engine returns, and an error must not be dropped as "not started".
    boost::mutex::scoped_lock lock(mStartedLock);
    mStarted = true;
    mTransferId = 0;
    attempt = ++mAttempt;
  }
  const unsigned long id = startOn(*engine);
  bool started;
  {
    boost::mutex::scoped_lock lock(mStartedLock);
    // A retry started from inside this call owns the state now.
    if (attempt != mAttempt) return true;
    if (id == 0) mStarted = false;
    mTransferId = id;
    started = mStarted;
  }
  // A cancel that came while the id was unknown could not reach the transfer.
  if (started && cancelRequested()) engine->cancel(id);
  return started;
}

bool AbstractTransferRequestImpl::cancelRequested() {
  boost::mutex::scoped_lock lock(mCancelLock);
  return mCancelled;
}

TransferResponse* AbstractTransferRequestImpl::getResponse() {
  {
    boost::mutex::scoped_lock lock(mStartedLock);
    if (mStarted) return nullptr;
  }
  {
    boost::mutex::scoped_lock lock(mCompletionLock);
    mSynchronous = true;
  }
  if (!start()) return nullptr;
  boost::unique_lock<boost::mutex> lock(mCompletionLock);
  while (!mDone) mCompletionCond.wait(lock);  // interruption point
  TransferResponse* response = mResponse;
  mResponse = nullptr;
  return response;
}

bool AbstractTransferRequestImpl::cancel() {
  try {
    {
      boost::mutex::scoped_lock lock(mCancelLock);
      if (mCancelled) return true;
      mCancelled = true;
    }
    mCancelCond.notify_all();
    unsigned long id = 0;
    {
      boost::mutex::scoped_lock lock(mStartedLock);
      if (mStarted) id = mTransferId;
    }
    if (id != 0) {
      if (boost::shared_ptr<TransferEngine> engine = mFields.engine.lock()) engine->cancel(id);
    }
    return true;
  } catch (...) {
    return false;
  }
}

void AbstractTransferRequestImpl::setCompletionHandler(const ResponseHandler& handler) {
  boost::mutex::scoped_lock lock(mHandlerLock);
  mCompletionHandler = handler;
}
void AbstractTransferRequestImpl::setErrorHandler(const ResponseHandler& handler) {
  boost::mutex::scoped_lock lock(mHandlerLock);
  mErrorHandler = handler;
}
void AbstractTransferRequestImpl::setCancelHandler(const CancelHandler& handler) {
  boost::mutex::scoped_lock lock(mHandlerLock);
  mCancelHandler = handler;
}
void AbstractTransferRequestImpl::setProgressHandler(const TransferProgressHandler& handler) {
  boost::mutex::scoped_lock lock(mHandlerLock);
  mProgressHandler = handler;
}
void AbstractTransferRequestImpl::clearHandlers() {
  boost::mutex::scoped_lock lock(mHandlerLock);
  mCompletionHandler.clear();
  mErrorHandler.clear();
  mCancelHandler.clear();
}

TransferResponseImpl* AbstractTransferRequestImpl::buildResponse(int status) {
  TransferResponseImpl* response = new TransferResponseImpl;
  {
    boost::mutex::scoped_lock lock(mDataLock);
    response->setHeaders(mReceivedHeaders);
    response->setBody(mReceivedBody);
    response->setContentLength(mReceivedBody.size());
  }
  response->setTag(mFields.tag);
  response->setProperties(mFields.properties);
  response->setRetryCount(mRetryCount);
  response->setStatusCode(status);
  return response;
}

void AbstractTransferRequestImpl::deliver(TransferResponseImpl* response, bool isError) {
  {
    boost::mutex::scoped_lock lock(mCompletionLock);
    if (mSynchronous) {
      delete mResponse;  // never more than one final response per request
      mResponse = response;
      mDone = true;
      mCompletionCond.notify_all();
      return;
    }
  }
  ResponseHandler handler;
  {
    boost::mutex::scoped_lock lock(mHandlerLock);
    handler = isError ? mErrorHandler : mCompletionHandler;
  }
  try {
    if (handler) handler(response);
  } catch (...) {
  }
  delete response;
}

void AbstractTransferRequestImpl::onComplete(int httpStatus) {
  deliver(buildResponse(httpStatus), false);
}

void AbstractTransferRequestImpl::onCancel() {
  bool synchronous;
  {
    boost::mutex::scoped_lock lock(mCompletionLock);
    synchronous = mSynchronous;
  }
  if (synchronous) {
    TransferResponseImpl* response = buildResponse(VEXIO_E_CANCELLED);
    response->setCancelled(true);
    deliver(response, false);
    return;
  }
  CancelHandler handler;
  {
    boost::mutex::scoped_lock lock(mHandlerLock);
    handler = mCancelHandler;
  }
  try {
    if (handler) handler();
  } catch (...) {
  }
}

void AbstractTransferRequestImpl::onError(int code, const char* textA, const char* textB) {
  {
    boost::mutex::scoped_lock lock(mStartedLock);
    if (!mStarted) return;
  }
  TransferResponseImpl* response = buildResponse(code);
  response->setBody(textB ? textB : "");
  response->setErrorMessage(textA ? textA : "");
  if (mFields.retryPolicy) {
    unsigned int wait = 120;
    bool retry = false;
    try {
      retry = mFields.retryPolicy->shouldRetry(response, &wait);
    } catch (...) {
      // A throwing decision must not unwind into the transfer layer's thread.
      retry = false;
    }
    if (retry) {
      if (wait != 0) {
        const boost::posix_time::milliseconds delay(
            static_cast<int64_t>(wait) * RetryDelayMillisPerSecond());
        boost::unique_lock<boost::mutex> lock(mCancelLock);
        mCancelCond.timed_wait(lock, delay, [this] { return mCancelled; });
      }
      if (!cancelRequested()) {
        reset();
        ++mRetryCount;
        if (start()) {
          delete response;
          return;
        }
      }
    }
  }
  deliver(response, true);
}

void AbstractTransferRequestImpl::onRead(int kind, uint64_t offset, const char* data,
                                         uint64_t length) {
  if (kind != VEXIO_READ_BODY || (!data && length)) return;
  boost::mutex::scoped_lock lock(mDataLock);
  // Bytes come in order; a gap (never expected) is filled with NULs so every
  // byte still lands at its offset.
  if (offset + length > mReceivedBody.size()) mReceivedBody.resize(offset + length);
  if (length) std::memcpy(&mReceivedBody[offset], data, length);
}

void AbstractTransferRequestImpl::addHeaders(char* buffer, unsigned int slotCount,
                                             unsigned int* outCount) {
  std::map<std::string, std::string> headers = mFields.headers;
  if (mFields.generator) headers = merge(headers, mFields.generator->requestHeaders());
  writeEntries(headers, buffer, slotCount, outCount);
}

void AbstractTransferRequestImpl::addParameters(char* buffer, unsigned int slotCount,
                                                unsigned int* outCount) {
  if (!outCount) return;
  *outCount = 0;
  if (!buffer) return;
  unsigned int written = 0;
  const size_t taken = std::min<size_t>(slotCount, mFields.parameters.size());
  for (size_t i = 0; i < taken; ++i) {
    const auto& parameter = mFields.parameters[i];
    if (!Fits(parameter.first, parameter.second)) continue;
    WriteSlot(buffer + static_cast<size_t>(written) * VEXIO_ENTRY_SLOT_SIZE, parameter.first,
              parameter.second);
    ++written;
  }
  *outCount = written;
}

void AbstractTransferRequestImpl::onWrite(int kind, char* buffer, uint64_t capacity,
                                          uint64_t* outLength) {
  if (outLength) *outLength = 0;
}

void AbstractTransferRequestImpl::onResponseHeaders(const vexio_header_pair* pairs,
                                                    unsigned int count) {
  if (!pairs) return;
  boost::mutex::scoped_lock lock(mDataLock);
  for (unsigned int i = 0; i < count; ++i)
    mReceivedHeaders.emplace_back(pairs[i].name ? pairs[i].name : "",
                                  pairs[i].value ? pairs[i].value : "");
}

void AbstractTransferRequestImpl::onProgress(uint64_t done, uint64_t total) {
  TransferProgressHandler handler;
  {
    boost::mutex::scoped_lock lock(mHandlerLock);
    handler = mProgressHandler;
  }
  if (handler) handler(done, total);
}

void AbstractTransferRequestImpl::getTimeout(int* out) {
  if (out) *out = mFields.timeout;
}

void AbstractTransferRequestImpl::addChunkHeaders(int kind, uint32_t word1, uint32_t word2,
                                                  char* buffer, unsigned int slotCount,
                                                  unsigned int* outCount) {
  if (outCount) *outCount = 0;
}

void AbstractTransferRequestImpl::getServerType(int* out) {
  if (out) *out = 0;
}

bool AbstractTransferRequestImpl::shouldRetryChunk(int kind, uint32_t chunkId, int code,
                                                   uint32_t word) {
  return false;
}

bool AbstractTransferRequestImpl::askChunkRetry(std::map<uint32_t, uint32_t>& attempts, int kind,
                                                uint32_t chunkId, int code, uint32_t word) {
  if (!mFields.retryPolicy) return false;
  uint32_t sofar;
  {
    boost::mutex::scoped_lock lock(mDataLock);
    sofar = attempts[chunkId];
  }
  const bool retry = mFields.retryPolicy->shouldRetryChunk(kind, chunkId, code, sofar, word);
  if (retry) {
    boost::mutex::scoped_lock lock(mDataLock);
    ++attempts[chunkId];
  }
  return retry;
}

void AbstractTransferRequestImpl::reset() {
  {
    boost::mutex::scoped_lock lock(mStartedLock);
    mStarted = false;
  }
  boost::mutex::scoped_lock lock(mDataLock);
  mReceivedHeaders.clear();
  mReceivedBody.clear();
}

}  // namespace movra
