#pragma once
// vexioUpload: the body of one request streamed from a local file (read in
// place, never held in memory). Parameters go to the query. The file must
// keep its size while it is sent (code 35 otherwise); a file that cannot be
// opened fails with 18.
//
// Thread safety: see VexioTransfer.

#include "vexio/VexioBodies.h"
#include "vexio/VexioTransfer.h"

namespace vexio {

class VexioUpload : public VexioTransfer {
 public:
  VexioUpload(std::shared_ptr<VexioHandle> handle, int priority, void* context, int verb,
              std::string url, std::string path, int type);

 protected:
  const char* Name() const override { return "upload"; }
  void Start() override;
  void LegDone(const std::shared_ptr<VexioLeg>& leg) override;
  void Cleanup() override { file_.reset(); }

  // Checks the arguments, opens the file and asks the basics; false when
  // the transfer has already failed.
  bool Prepare();
  // Sends the whole file as one request with these headers.
  void StartSingle(const EntryList& headers);
  // A leg whose body is bytes [first, first + length) of the file; progress
  // counts those bytes on top of `first`, out of the file size, unless
  // `progress` maps them otherwise.
  std::shared_ptr<VexioLeg> MakeFileLeg(int verb, const std::string& url, EntryList headers,
                                        uint64_t first, uint64_t length,
                                        VexioLeg::ProgressFn progress = nullptr);
  std::shared_ptr<VexioLeg> MakeEmptyLeg(int verb, const std::string& url, EntryList headers);

  const int verb_;
  const std::string url_;
  const std::string path_;
  const int type_;
  std::shared_ptr<VexioSourceFile> file_;
};

}  // namespace vexio
