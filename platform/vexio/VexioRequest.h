#pragma once
// vexioSendRequest: one request of any verb, the body (if any) pulled from
// the write callback, a 2xx response body pushed to the read callback.
//
// Parameters: GET, HEAD, DELETE and OPTIONS put them into the query; POST
// and PUT send them as an x-www-form-urlencoded body when the write callback
// reports no body, and into the query when it reports one.
//
// Thread safety: see VexioTransfer.

#include "vexio/VexioTransfer.h"

namespace vexio {

class VexioRequest : public VexioTransfer {
 public:
  VexioRequest(std::shared_ptr<VexioHandle> handle, int priority, void* context, int verb,
               std::string url, bool compress);

 protected:
  const char* Name() const override;
  void Start() override;
  void LegDone(const std::shared_ptr<VexioLeg>& leg) override;

 private:
  const int verb_;
  const std::string url_;
  const bool compress_;
};

}  // namespace vexio
