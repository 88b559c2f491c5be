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
  bool Succeeded() const { return succeeded_; }
  void Succeeded(bool value) { succeeded_ = value; }

  bool WasCancelled() const { return cancelled_; }
  void Cancelled(bool value) { cancelled_ = value; }

  // The HTTP status, or the transfer layer's own code (below 100) when no
  // HTTP status exists.
  unsigned StatusCode() const { return statusCode_; }
  void StatusCode(unsigned value) { statusCode_ = value; }

  const std::string& Response() const { return response_; }
  void Response(const std::string& body) { response_ = body; }

  // Empty when the request did not fail.
  const std::string& Error() const { return error_; }
  void Error(const std::string& message) { error_ = message; }

  const Properties& Header() const { return header_; }
  void Header(const Properties& headers) { header_ = headers; }

  // Milliseconds of QOVALogTimer::GetTime.
  std::int64_t StartTime() const { return startTime_; }
  void StartTime(std::int64_t value) { startTime_ = value; }
  std::int64_t EndTime() const { return endTime_; }
  void EndTime(std::int64_t value) { endTime_ = value; }

  std::string RequestURI() const { return requestURI_; }
  void RequestURI(const std::string& uri) { requestURI_ = uri; }

  // True exactly when the error text is not empty; a failed request whose
  // layer left no message is therefore not an error by this test.
  bool IsError() const { return !error_.empty(); }
  // Whole seconds from start to end, truncated toward zero.
  std::int64_t ElapsedSeconds() const;

 private:
  bool succeeded_;
  bool cancelled_;
  unsigned statusCode_;
  std::string response_;
  std::string error_;
  Properties header_;
  std::int64_t startTime_;
  std::int64_t endTime_;
  std::string requestURI_;
};

}  // namespace TavroQOVA
