#pragma once
// The kit's TransferResponse with its setters. Thread safety: as TransferResponse.

#include "transfer/TransferResponse.h"

namespace movra {

class TransferResponseImpl : public TransferResponse {
 public:
  TransferResponseImpl();

  std::string tag() const override { return mTag; }
  boost::optional<std::string> property(const std::string& name) const override;
  uint64_t contentLength() const override { return mContentLength; }
  const HeaderList& headers() const override { return mHeaders; }
  const std::string& body() const override { return mBody; }
  bool succeeded() const override;
  int statusCode() const override { return mStatusCode; }
  const std::string& errorMessage() const override { return mErrorMessage; }
  bool cancelled() const override { return mCancelled; }
  uint16_t retryCount() const override { return mRetryCount; }

  void setTag(const std::string& tag) { mTag = tag; }
  void setProperties(const PropertyMap& properties) { mProperties = properties; }
  void setContentLength(uint64_t length) { mContentLength = length; }
  void setHeaders(const HeaderList& headers) { mHeaders = headers; }
  void setBody(const std::string& body) { mBody = body; }
  void setStatusCode(int status) { mStatusCode = status; }
  void setErrorMessage(const std::string& message) { mErrorMessage = message; }
  void setRetryCount(uint16_t count) { mRetryCount = count; }
  void setCancelled(bool cancelled) { mCancelled = cancelled; }

 private:
  std::string mTag;
  PropertyMap mProperties;
  uint64_t mContentLength;
  HeaderList mHeaders;
  std::string mBody;
  int mStatusCode;
  std::string mErrorMessage;
  uint16_t mRetryCount;
  bool mCancelled;
};

}  // namespace movra
