#pragma once
// vexioDownload: a GET whose 2xx body goes to a temporary file beside the
// destination (created exclusively, readable by the user alone), renamed over
// the destination only when the transfer succeeds. Any other end removes the
// temporary file and leaves the destination as it was.
//
// Resume: when a leg that had received body bytes fails with 29 or 32, the
// chunk-error-retry callback is asked (kind 1, chunk id = index of this
// resume, word = bytes received so far, capped at 2^32-1). If it agrees, the
// next leg asks for the rest with "Range" and "If-Range" (the ETag, else the
// Last-Modified date); a 200 instead of 206 starts the file over. Without
// either validator the rest cannot be asked for safely and the file starts
// over. Each resume follows a leg that made progress, so resumes end. A
// download completed through resumes reports 200, the status of the answer
// whose entity the file now holds, not the 206 of its last piece.
//
// Thread safety: see VexioTransfer; the file belongs to the running leg.

#include "vexio/VexioTransfer.h"

namespace vexio {

class VexioDownloadFile;

class VexioDownload : public VexioTransfer {
 public:
  VexioDownload(std::shared_ptr<VexioHandle> handle, int priority, void* context, std::string url,
                std::string path, int type);
  ~VexioDownload() override;

 protected:
  const char* Name() const override { return "download"; }
  void Start() override;
  void LegDone(const std::shared_ptr<VexioLeg>& leg) override;
  void Cleanup() override;

 private:
  bool LaunchLeg(bool resume);
  bool Replace(int* code);

  const std::string url_;
  const std::string path_;
  const int type_;
  std::shared_ptr<VexioDownloadFile> file_;
  uint32_t resumes_ = 0;
};

}  // namespace vexio
