#pragma once
// What the sync service says about itself in its discovery document: the API
// version and the limits a client must respect.
//
// Thread safety: a plain value with no lock. Distinct objects may be used
// from distinct threads; a shared object needs outside locking once any
// thread modifies it.

#include <cstdint>
#include <string>

#include "qova/QOVAExport.h"

namespace TavroQOVA {

class QOVA_EXPORT QOVASCSSConfig {
 public:
  QOVASCSSConfig() { reset(); }

  // The values a client assumes when the service named none: no version, 25
  // items per batch deletion, 5 GiB per upload.
  void reset() {
    componentName.clear();
    major = 0;
    minor = 0;
    micro = 0;
    qualifier.clear();
    maxBatchDelete = 25;
    maxBatchOther = 25;
    multipartUploadThreshold = 0;
    maxUploadSize = 5368709120ULL;
  }

  std::string componentName;
  std::int32_t major;
  std::int32_t minor;
  std::int32_t micro;
  std::string qualifier;
  std::int32_t maxBatchDelete;  // items per batch deletion
  std::int32_t maxBatchOther;   // a second batch limit; the service never sets it
  std::int32_t multipartUploadThreshold;
  std::uint64_t maxUploadSize;  // bytes
};

}  // namespace TavroQOVA
