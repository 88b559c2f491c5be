/*
 * Declares the builder implementations; each kind derives from both TransferBuilderImpl, which
 * holds the storage, and its kind interface, with both paths sharing one virtual TransferBuilder
 * base.
 */
#pragma once
// The builders: TransferBuilderImpl stores the common fields, the three kinds
// add their own and build their request objects. Builders keep only a weak
// reference to their engine.
//
// Thread safety: a builder belongs to one thread.

#include "transfer/TransferBuilder.h"
#include "transfer/TransferBuilderFields.h"

namespace movra {

// Virtual inheritance of TransferBuilder gives each kind class a single TransferBuilder subobject,
// reached both through this class and through the kind interface.
class TransferBuilderImpl : public virtual TransferBuilder {
 public:
  explicit TransferBuilderImpl(const boost::weak_ptr<TransferEngine>& engine);
  // The empty Suffix turns the macro into plain overrides, defined in the .cpp.
  MOVRA_BUILDER_COMMON(TransferBuilderImpl, )

 protected:
  // Throws "Missing URL!" when the url is empty.
  void checkUrl() const;
  // Protected so the kind subclasses can hand it to their request constructors in build.
  TransferBuilderFields fields_;
};

class TransferRequestBuilderImpl : public TransferBuilderImpl, public TransferRequestBuilder {
 public:
  explicit TransferRequestBuilderImpl(const boost::weak_ptr<TransferEngine>& engine);
  // Redeclaring the common operations is required: otherwise this class's TransferBuilderImpl
  // versions and TransferRequestBuilder's pure ones would both override the shared virtual base,
  // with no unique final overrider.
  MOVRA_BUILDER_COMMON(TransferRequestBuilderImpl, )
  TransferRequestBuilderImpl& setMethod(vexio_http_verb verb) override;
  TransferRequestBuilderImpl& setBody(const std::string& body) override;
  TransferRequestBuilderImpl& apply(const Configurator& configurator) override;
  TransferRequestBuilderImpl& setCompressResponse(int compress) override;
  boost::shared_ptr<TransferRequest> build() override;

 private:
  vexio_http_verb verb_;
  std::string body_;
  // Kept as the int given to setCompressResponse and reduced to a bool only in build.
  int compress_;
};

class TransferDownloadBuilderImpl : public TransferBuilderImpl, public TransferDownloadBuilder {
 public:
  explicit TransferDownloadBuilderImpl(const boost::weak_ptr<TransferEngine>& engine);
  // Redeclared for the same final-overrider reason as in TransferRequestBuilderImpl, and to return
  // the download type.
  MOVRA_BUILDER_COMMON(TransferDownloadBuilderImpl, )
  TransferDownloadBuilderImpl& setDestination(const std::string& path) override;
  TransferDownloadBuilderImpl& setTransferType(vexio_transfer_type type) override;
  boost::shared_ptr<TransferRequest> build() override;

 private:
  std::string destination_;
  vexio_transfer_type type_;
};

class TransferUploadBuilderImpl : public TransferBuilderImpl, public TransferUploadBuilder {
 public:
  explicit TransferUploadBuilderImpl(const boost::weak_ptr<TransferEngine>& engine);
  // Redeclared for the same final-overrider reason as in TransferRequestBuilderImpl, and to return
  // the upload type.
  MOVRA_BUILDER_COMMON(TransferUploadBuilderImpl, )
  TransferUploadBuilderImpl& setSource(const std::string& path) override;
  TransferUploadBuilderImpl& setMethod(vexio_http_verb verb) override;
  TransferUploadBuilderImpl& setTransferType(vexio_transfer_type type) override;
  TransferUploadBuilderImpl& setServerType(int serverType) override;
  TransferUploadBuilderImpl& addChunkHeader0(const std::string& name,
                                             const std::string& value) override;
  TransferUploadBuilderImpl& addChunkHeader2(const std::string& name,
                                             const std::string& value) override;
  boost::shared_ptr<TransferRequest> build() override;

 private:
  std::string source_;
  vexio_http_verb verb_;
  vexio_transfer_type type_;
  int serverType_;
  // One value per header name; the later call replaces the earlier one.
  std::map<std::string, std::string> chunkHeaders0_;
  std::map<std::string, std::string> chunkHeaders2_;
};

}  // namespace movra
