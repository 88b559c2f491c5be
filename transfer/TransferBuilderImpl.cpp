/*
 * Implements the builders: TransferBuilderImpl's setters write into fields_, and the three kind
 * classes forward the common setters to it while returning their own type. Each build first checks
 * the url and then constructs its request object from fields_ plus the kind's own members. Nothing
 * is sent or validated until build, so setters may be called in any order and any number of times
 * before it.
 */
#include "transfer/TransferBuilderImpl.h"

#include <stdexcept>

#include "transfer/TransferDownloadImpl.h"
#include "transfer/TransferRequestImpl.h"
#include "transfer/TransferUploadImpl.h"

namespace movra {

// Only the engine is set here; every other field keeps the TransferBuilderFields defaults, such as
// timeout 0 and priority vexio_priority_2.
TransferBuilderImpl::TransferBuilderImpl(const boost::weak_ptr<TransferEngine>& engine) {
  fields_.engine = engine;
}

// Only an empty string is rejected; any non-empty text passes, and the check runs at build time
// rather than in setUrl.
void TransferBuilderImpl::checkUrl() const {
  if (fields_.url.empty()) throw std::runtime_error("Missing URL!");
}

TransferBuilderImpl& TransferBuilderImpl::setUrl(const std::string& url) {
  fields_.url = url;
  return *this;
}

TransferBuilderImpl& TransferBuilderImpl::addHeader(const std::string& name,
                                                    const std::string& value) {
  // operator[] overwrites, so addHeader("A","1") followed by addHeader("A","2") leaves A mapped to
  // "2".
  fields_.headers[name] = value;
  return *this;
}

TransferBuilderImpl& TransferBuilderImpl::setHeaderGenerator(
    const boost::shared_ptr<TransferHeaderGenerator>& generator) {
  // Stores the caller's pointer; passing an empty pointer clears a generator set earlier.
  fields_.generator = generator;
  return *this;
}

TransferBuilderImpl& TransferBuilderImpl::addParameter(const std::string& name,
                                                       const std::string& value) {
  // Appends, so two calls with the same name keep both pairs in call order.
  fields_.parameters.emplace_back(name, value);
  return *this;
}

TransferBuilderImpl& TransferBuilderImpl::setTimeout(int seconds) {
  // The value is stored as given; zero or negative seconds are not checked here.
  fields_.timeout = seconds;
  return *this;
}

TransferBuilderImpl& TransferBuilderImpl::setTag(const std::string& tag) {
  fields_.tag = tag;
  return *this;
}

TransferBuilderImpl& TransferBuilderImpl::setProperty(const std::string& name,
                                                      const std::string& value) {
  // Same overwrite rule as addHeader: the last value set for a name wins.
  fields_.properties[name] = value;
  return *this;
}

TransferBuilderImpl& TransferBuilderImpl::setRetryPolicy(
    const boost::shared_ptr<TransferRetryPolicy>& policy) {
  // As with the generator, an empty pointer clears a policy set earlier.
  fields_.retryPolicy = policy;
  return *this;
}

TransferBuilderImpl& TransferBuilderImpl::setPriority(vexio_priority priority) {
  // Replaces the vexio_priority_2 default from TransferBuilderFields.
  fields_.priority = priority;
  return *this;
}

// TransferRequestBuilderImpl: the common operations, returning its own type.
TransferRequestBuilderImpl& TransferRequestBuilderImpl::setUrl(const std::string& url) {
  // Forwards to the base so all kinds share one storage path; the override exists only to return
  // TransferRequestBuilderImpl&, keeping a chain such as setUrl(u).setBody(b) on the request
  // interface.
  TransferBuilderImpl::setUrl(url);
  return *this;
}
TransferRequestBuilderImpl& TransferRequestBuilderImpl::addHeader(const std::string& name,
                                                                  const std::string& value) {
  TransferBuilderImpl::addHeader(name, value);
  return *this;
}
TransferRequestBuilderImpl& TransferRequestBuilderImpl::setHeaderGenerator(
    const boost::shared_ptr<TransferHeaderGenerator>& generator) {
  TransferBuilderImpl::setHeaderGenerator(generator);
  return *this;
}
TransferRequestBuilderImpl& TransferRequestBuilderImpl::addParameter(const std::string& name,
                                                                     const std::string& value) {
  TransferBuilderImpl::addParameter(name, value);
  return *this;
}
TransferRequestBuilderImpl& TransferRequestBuilderImpl::setTimeout(int seconds) {
  TransferBuilderImpl::setTimeout(seconds);
  return *this;
}
TransferRequestBuilderImpl& TransferRequestBuilderImpl::setTag(const std::string& tag) {
  TransferBuilderImpl::setTag(tag);
  return *this;
}
TransferRequestBuilderImpl& TransferRequestBuilderImpl::setProperty(const std::string& name,
                                                                    const std::string& value) {
  TransferBuilderImpl::setProperty(name, value);
  return *this;
}
TransferRequestBuilderImpl& TransferRequestBuilderImpl::setRetryPolicy(
    const boost::shared_ptr<TransferRetryPolicy>& policy) {
  TransferBuilderImpl::setRetryPolicy(policy);
  return *this;
}
TransferRequestBuilderImpl& TransferRequestBuilderImpl::setPriority(vexio_priority priority) {
  TransferBuilderImpl::setPriority(priority);
  return *this;
}

// TransferDownloadBuilderImpl: the common operations, returning its own type.
TransferDownloadBuilderImpl& TransferDownloadBuilderImpl::setUrl(const std::string& url) {
  // Returns the download type so setDestination and setTransferType stay reachable after a common
  // setter in a chain.
  TransferBuilderImpl::setUrl(url);
  return *this;
}
TransferDownloadBuilderImpl& TransferDownloadBuilderImpl::addHeader(const std::string& name,
                                                                    const std::string& value) {
  TransferBuilderImpl::addHeader(name, value);
  return *this;
}
TransferDownloadBuilderImpl& TransferDownloadBuilderImpl::setHeaderGenerator(
    const boost::shared_ptr<TransferHeaderGenerator>& generator) {
  TransferBuilderImpl::setHeaderGenerator(generator);
  return *this;
}
TransferDownloadBuilderImpl& TransferDownloadBuilderImpl::addParameter(const std::string& name,
                                                                       const std::string& value) {
  TransferBuilderImpl::addParameter(name, value);
  return *this;
}
TransferDownloadBuilderImpl& TransferDownloadBuilderImpl::setTimeout(int seconds) {
  TransferBuilderImpl::setTimeout(seconds);
  return *this;
}
TransferDownloadBuilderImpl& TransferDownloadBuilderImpl::setTag(const std::string& tag) {
  TransferBuilderImpl::setTag(tag);
  return *this;
}
TransferDownloadBuilderImpl& TransferDownloadBuilderImpl::setProperty(const std::string& name,
                                                                      const std::string& value) {
  TransferBuilderImpl::setProperty(name, value);
  return *this;
}
TransferDownloadBuilderImpl& TransferDownloadBuilderImpl::setRetryPolicy(
    const boost::shared_ptr<TransferRetryPolicy>& policy) {
  TransferBuilderImpl::setRetryPolicy(policy);
  return *this;
}
TransferDownloadBuilderImpl& TransferDownloadBuilderImpl::setPriority(vexio_priority priority) {
  TransferBuilderImpl::setPriority(priority);
  return *this;
}

// TransferUploadBuilderImpl: the common operations, returning its own type.
TransferUploadBuilderImpl& TransferUploadBuilderImpl::setUrl(const std::string& url) {
  // Returns the upload type so setSource, setMethod and the chunk header setters stay reachable
  // after a common setter in a chain.
  TransferBuilderImpl::setUrl(url);
  return *this;
}
TransferUploadBuilderImpl& TransferUploadBuilderImpl::addHeader(const std::string& name,
                                                                const std::string& value) {
  TransferBuilderImpl::addHeader(name, value);
  return *this;
}
TransferUploadBuilderImpl& TransferUploadBuilderImpl::setHeaderGenerator(
    const boost::shared_ptr<TransferHeaderGenerator>& generator) {
  TransferBuilderImpl::setHeaderGenerator(generator);
  return *this;
}
TransferUploadBuilderImpl& TransferUploadBuilderImpl::addParameter(const std::string& name,
                                                                   const std::string& value) {
  TransferBuilderImpl::addParameter(name, value);
  return *this;
}
TransferUploadBuilderImpl& TransferUploadBuilderImpl::setTimeout(int seconds) {
  TransferBuilderImpl::setTimeout(seconds);
  return *this;
}
TransferUploadBuilderImpl& TransferUploadBuilderImpl::setTag(const std::string& tag) {
  TransferBuilderImpl::setTag(tag);
  return *this;
}
TransferUploadBuilderImpl& TransferUploadBuilderImpl::setProperty(const std::string& name,
                                                                  const std::string& value) {
  TransferBuilderImpl::setProperty(name, value);
  return *this;
}
TransferUploadBuilderImpl& TransferUploadBuilderImpl::setRetryPolicy(
    const boost::shared_ptr<TransferRetryPolicy>& policy) {
  TransferBuilderImpl::setRetryPolicy(policy);
  return *this;
}
TransferUploadBuilderImpl& TransferUploadBuilderImpl::setPriority(vexio_priority priority) {
  TransferBuilderImpl::setPriority(priority);
  return *this;
}

// Defaults: GET verb, empty body and no response compression.
TransferRequestBuilderImpl::TransferRequestBuilderImpl(
    const boost::weak_ptr<TransferEngine>& engine)
    : TransferBuilderImpl(engine), verb_(vexio_get), compress_(0) {}

TransferRequestBuilderImpl& TransferRequestBuilderImpl::setMethod(vexio_http_verb verb) {
  verb_ = verb;
  return *this;
}
TransferRequestBuilderImpl& TransferRequestBuilderImpl::setBody(const std::string& body) {
  body_ = body;
  return *this;
}
TransferRequestBuilderImpl& TransferRequestBuilderImpl::apply(const Configurator& configurator) {
  // An empty boost::function is skipped, since calling one would throw boost::bad_function_call;
  // otherwise the configurator runs at once on this builder, so its settings are in place before
  // build.
  if (configurator) configurator(*this);
  return *this;
}
TransferRequestBuilderImpl& TransferRequestBuilderImpl::setCompressResponse(int compress) {
  // Any nonzero value asks for compression; build turns it into compress_ != 0, so both 2 and -1
  // give true.
  compress_ = compress;
  return *this;
}
boost::shared_ptr<TransferRequest> TransferRequestBuilderImpl::build() {
  // checkUrl throws before any request object is allocated, so a failed build leaves nothing to
  // release.
  checkUrl();
  return boost::shared_ptr<TransferRequest>(
      new TransferRequestImpl(fields_, verb_, body_, compress_ != 0));
}

// Default transfer type is vexio_transfer_default; the destination stays empty unless set.
TransferDownloadBuilderImpl::TransferDownloadBuilderImpl(
    const boost::weak_ptr<TransferEngine>& engine)
    : TransferBuilderImpl(engine), type_(vexio_transfer_default) {}

TransferDownloadBuilderImpl& TransferDownloadBuilderImpl::setDestination(const std::string& path) {
  // No path check: build passes an empty destination on as it is.
  destination_ = path;
  return *this;
}
TransferDownloadBuilderImpl& TransferDownloadBuilderImpl::setTransferType(
    vexio_transfer_type type) {
  type_ = type;
  return *this;
}
// Only the url is checked, not the destination.
boost::shared_ptr<TransferRequest> TransferDownloadBuilderImpl::build() {
  checkUrl();
  // The new object goes straight into a shared_ptr constructed from the TransferDownloadImpl
  // pointer, which is what lets its startOn later call shared_from_this.
  return boost::shared_ptr<TransferRequest>(new TransferDownloadImpl(fields_, destination_, type_));
}

// Defaults: PUT verb, vexio_transfer_default and server type 0.
TransferUploadBuilderImpl::TransferUploadBuilderImpl(const boost::weak_ptr<TransferEngine>& engine)
    : TransferBuilderImpl(engine),
      verb_(vexio_put),
      type_(vexio_transfer_default),
      serverType_(0) {}

TransferUploadBuilderImpl& TransferUploadBuilderImpl::setSource(const std::string& path) {
  source_ = path;
  return *this;
}
TransferUploadBuilderImpl& TransferUploadBuilderImpl::setMethod(vexio_http_verb verb) {
  verb_ = verb;
  return *this;
}
TransferUploadBuilderImpl& TransferUploadBuilderImpl::setTransferType(vexio_transfer_type type) {
  type_ = type;
  return *this;
}
TransferUploadBuilderImpl& TransferUploadBuilderImpl::setServerType(int serverType) {
  // Stored as given; no range check on serverType.
  serverType_ = serverType;
  return *this;
}
TransferUploadBuilderImpl& TransferUploadBuilderImpl::addChunkHeader0(const std::string& name,
                                                                      const std::string& value) {
  // Same overwrite rule as addHeader, kept in its own map separate from the common headers.
  chunkHeaders0_[name] = value;
  return *this;
}
TransferUploadBuilderImpl& TransferUploadBuilderImpl::addChunkHeader2(const std::string& name,
                                                                      const std::string& value) {
  // Kept apart from chunkHeaders0_, so the same name may carry different values for the two kinds.
  chunkHeaders2_[name] = value;
  return *this;
}
boost::shared_ptr<TransferRequest> TransferUploadBuilderImpl::build() {
  // Only the url is checked; an empty source path still builds.
  checkUrl();
  // The two chunk header maps go to the request alongside fields_, not merged into its headers.
  return boost::shared_ptr<TransferRequest>(new TransferUploadImpl(
      fields_, verb_, source_, type_, serverType_, chunkHeaders0_, chunkHeaders2_));
}

}  // namespace movra
