#pragma once
// The outcome of one HTTP request: status, body, headers, error text and
// times. Network operations report every transport and HTTP failure here
// instead of throwing.
//
// Thread safety: a plain value with no lock. Distinct objects may be used
// from distinct threads; a shared object needs outside locking once any
// thread modifies it.

#include <cstdint>
#include <string>

#include "qova/Properties.h"
#include "qova/QOVAExport.h"

namespace TavroQOVA {

class QOVA_EXPORT QOVANetworkResponse {
 public:
  QOVANetworkResponse();
  QOVANetworkResponse(const QOVANetworkResponse& other);
  QOVANetworkResponse(QOVANetworkResponse&& other) noexcept;
  QOVANetworkResponse& operator=(const QOVANetworkResponse& other);
  QOVANetworkResponse& operator=(QOVANetworkResponse&& other) noexcept;
  virtual ~QOVANetworkResponse();

  // Flags false, status 0, strings and headers empty, times 0.
  void clear();

  // The transfer completed uncancelled with a status from 200 to 299.
  bool Succeeded() const { return mSucceeded; }
  void Succeeded(bool value) { mSucceeded = value; }

  bool WasCancelled() const { return mCancelled; }
  void Cancelled(bool value) { mCancelled = value; }

  // The HTTP status, or the transfer layer's own code (below 100) when no
  // HTTP status exists.
  unsigned StatusCode() const { return mStatusCode; }
  void StatusCode(unsigned value) { mStatusCode = value; }

  const std::string& Response() const { return mResponse; }
  void Response(const std::string& body) { mResponse = body; }

  // Empty when the request did not fail.
  const std::string& Error() const { return mError; }
  void Error(const std::string& message) { mError = message; }

  const Properties& Header() const { return mHeader; }
  void Header(const Properties& headers) { mHeader = headers; }

  // Milliseconds of QOVALogTimer::GetTime.
  std::int64_t StartTime() const { return mStartTime; }
  void StartTime(std::int64_t value) { mStartTime = value; }
  std::int64_t EndTime() const { return mEndTime; }
  void EndTime(std::int64_t value) { mEndTime = value; }

  std::string RequestURI() const { return mRequestURI; }
  void RequestURI(const std::string& uri) { mRequestURI = uri; }

  // True exactly when the error text is not empty; a failed request whose
  // layer left no message is therefore not an error by this test.
  bool IsError() const { return !mError.empty(); }
  // Whole seconds from start to end, truncated toward zero.
  std::int64_t ElapsedSeconds() const;

 private:
  bool mSucceeded;
  bool mCancelled;
  unsigned mStatusCode;
  std::string mResponse;
  std::string mError;
  Properties mHeader;
  std::int64_t mStartTime;
  std::int64_t mEndTime;
  std::string mRequestURI;
};

}  // namespace TavroQOVA
