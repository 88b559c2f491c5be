/*
 * A mutable TransferResponse: the transfer layer fills it through the setters, then hands it out
 * read-only through the base interface.
 */
#pragma once
// The kit's TransferResponse with its setters. Thread safety: as TransferResponse.

#include "transfer/TransferResponse.h"

namespace movra {

class TransferResponseImpl : public TransferResponse {
 public:
  // Starts with length, status and retry count at 0 and not cancelled, so an unfilled response
  // reports failure.
  TransferResponseImpl();

  // Returns a copy of the tag, while headers, body and error message return references that stay
  // valid only as long as this object.
  std::string tag() const override { return tag_; }
  boost::optional<std::string> property(const std::string& name) const override;
  uint64_t contentLength() const override { return contentLength_; }
  const HeaderList& headers() const override { return headers_; }
  const std::string& body() const override { return body_; }
  bool succeeded() const override;
  int statusCode() const override { return statusCode_; }
  const std::string& errorMessage() const override { return errorMessage_; }
  bool cancelled() const override { return cancelled_; }
  uint16_t retryCount() const override { return retryCount_; }

  void setTag(const std::string& tag) { tag_ = tag; }
  void setProperties(const PropertyMap& properties) { properties_ = properties; }
  void setContentLength(uint64_t length) { contentLength_ = length; }
  // Headers and body are taken by value and moved in, so a caller passing a temporary or std::move
  // avoids a second copy of a large body.
  void setHeaders(HeaderList headers) { headers_ = std::move(headers); }
  void setBody(std::string body) { body_ = std::move(body); }
  void setStatusCode(int status) { statusCode_ = status; }
  void setErrorMessage(const std::string& message) { errorMessage_ = message; }
  void setRetryCount(uint16_t count) { retryCount_ = count; }
  void setCancelled(bool cancelled) { cancelled_ = cancelled; }

 private:
  std::string tag_;
  PropertyMap properties_;
  uint64_t contentLength_;
  HeaderList headers_;
  std::string body_;
  int statusCode_;
  std::string errorMessage_;
  uint16_t retryCount_;
  bool cancelled_;
};

}  // namespace movra
