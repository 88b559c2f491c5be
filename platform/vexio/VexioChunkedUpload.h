#pragma once
// vexioUpload with transfer type 2: when the set-server-type callback answers
// 4 and the file is larger than one part (the creation record's suggested
// minimum chunk size), the file goes in parts through an upload session:
//
//   1. POST <url>, "X-Upload-Session: begin", "X-Upload-Length: <size>", the
//      plain headers and the kind-0 chunk headers (words: 0, part count).
//      A 2xx must carry "Location" (absolute, or relative to <url>) or the
//      transfer ends with 33; 300 and above end it with that status.
//   2. For each part in order: PUT <session>, "Content-Range: bytes
//      <first>-<last>/<size>", the plain headers and the kind-1 chunk headers
//      (words: part index, part count). A part that fails with 29 or 32 is
//      sent again while the chunk-error-retry callback agrees (kind 1, chunk
//      id = part index, word = attempts so far); then the transfer ends with
//      34. A status of 300 or more ends it with that status.
//   3. POST <session>, "X-Upload-Session: commit", the plain headers and the
//      kind-2 chunk headers (words: last part index, part count). Its answer
//      is the transfer's answer; it is never retried.
//
// Otherwise the file goes as one request; in the session mode a small file
// carries the plain, kind-0 and kind-2 headers (kind 2 wins on a clash).
//
// Thread safety: see VexioTransfer.

#include "vexio/VexioUpload.h"

namespace vexio {

class VexioChunkedUpload : public VexioUpload {
 public:
  using VexioUpload::VexioUpload;

 protected:
  const char* Name() const override { return "chunked upload"; }
  void Start() override;
  void LegDone(const std::shared_ptr<VexioLeg>& leg) override;

 private:
  enum class Phase { Single, Session, Part, Commit };

  EntryList ChunkHeaders(int kind, uint32_t word1, uint32_t word2);
  void LaunchPart();
  void LaunchCommit();
  bool ResolveSession(const std::string& location);

  Phase phase_ = Phase::Single;
  uint64_t partSize_ = 0;
  uint32_t parts_ = 0;
  uint32_t part_ = 0;
  uint32_t attempts_ = 0;  // failed tries of the current part
  std::string sessionUrl_;
};

}  // namespace vexio
