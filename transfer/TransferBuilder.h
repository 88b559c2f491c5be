#pragma once
// Builders describe a transfer and build its request. Every operation except
// build returns the builder itself so calls chain; the three kinds repeat the
// common operations with their own type.
//
// Thread safety: a builder belongs to one thread.

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <string>

#include "vexio/vexio.h"

namespace movra {

class TransferHeaderGenerator;
class TransferRequest;
class TransferRetryPolicy;

class TransferBuilder {
 public:
  virtual ~TransferBuilder() {}
  virtual TransferBuilder& setUrl(const std::string& url) = 0;
  // One value per name; a later call replaces the value.
  virtual TransferBuilder& addHeader(const std::string& name, const std::string& value) = 0;
  virtual TransferBuilder& setHeaderGenerator(
      const boost::shared_ptr<TransferHeaderGenerator>& generator) = 0;
  // Order and duplicates are kept.
  virtual TransferBuilder& addParameter(const std::string& name, const std::string& value) = 0;
  virtual TransferBuilder& setTimeout(int seconds) = 0;
  virtual TransferBuilder& setTag(const std::string& tag) = 0;
  virtual TransferBuilder& setProperty(const std::string& name, const std::string& value) = 0;
  virtual TransferBuilder& setRetryPolicy(const boost::shared_ptr<TransferRetryPolicy>& policy) = 0;
  virtual TransferBuilder& setPriority(vexio_priority priority) = 0;
  // Throws std::runtime_error("Missing URL!") when no url was set.
  virtual boost::shared_ptr<TransferRequest> build() = 0;
};

#define MOVRA_BUILDER_COMMON(Self, Suffix)                                                    \
  Self& setUrl(const std::string& url) override Suffix;                                       \
  Self& addHeader(const std::string& name, const std::string& value) override Suffix;         \
  Self& setHeaderGenerator(const boost::shared_ptr<TransferHeaderGenerator>& generator)       \
      override Suffix;                                                                        \
  Self& addParameter(const std::string& name, const std::string& value) override Suffix;      \
  Self& setTimeout(int seconds) override Suffix;                                              \
  Self& setTag(const std::string& tag) override Suffix;                                       \
  Self& setProperty(const std::string& name, const std::string& value) override Suffix;       \
  Self& setRetryPolicy(const boost::shared_ptr<TransferRetryPolicy>& policy) override Suffix; \
  Self& setPriority(vexio_priority priority) override Suffix;

// Plain request: any verb, body in memory, response body in memory.
class TransferRequestBuilder : public virtual TransferBuilder {
 public:
  // Anything with `void operator()(TransferRequestBuilder&)`.
  typedef boost::function<void(TransferRequestBuilder&)> Configurator;

  MOVRA_BUILDER_COMMON(TransferRequestBuilder, = 0)
  virtual TransferRequestBuilder& setMethod(vexio_http_verb verb) = 0;  // default get
  virtual TransferRequestBuilder& setBody(const std::string& body) = 0;
  virtual TransferRequestBuilder& apply(const Configurator& configurator) = 0;
  virtual TransferRequestBuilder& setCompressResponse(int compress) = 0;
};

// Download: the response body goes to a local file.
class TransferDownloadBuilder : public virtual TransferBuilder {
 public:
  MOVRA_BUILDER_COMMON(TransferDownloadBuilder, = 0)
  virtual TransferDownloadBuilder& setDestination(const std::string& path) = 0;
  virtual TransferDownloadBuilder& setTransferType(vexio_transfer_type type) = 0;
};

// Upload: the request body comes from a local file, optionally in chunks.
class TransferUploadBuilder : public virtual TransferBuilder {
 public:
  MOVRA_BUILDER_COMMON(TransferUploadBuilder, = 0)
  virtual TransferUploadBuilder& setSource(const std::string& path) = 0;
  virtual TransferUploadBuilder& setMethod(vexio_http_verb verb) = 0;  // default put
  virtual TransferUploadBuilder& setTransferType(vexio_transfer_type type) = 0;
  virtual TransferUploadBuilder& setServerType(int serverType) = 0;
  // Extra headers of the session request (kind 0) and the commit (kind 2).
  virtual TransferUploadBuilder& addChunkHeader0(const std::string& name,
                                                 const std::string& value) = 0;
  virtual TransferUploadBuilder& addChunkHeader2(const std::string& name,
                                                 const std::string& value) = 0;
};

}  // namespace movra
