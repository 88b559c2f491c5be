#include "vexio/VexioChunkedUpload.h"

#include <curl/curl.h>

#include "vexio/VexioCodes.h"
#include "vexio/VexioHandle.h"
#include "vexio/VexioLog.h"

namespace vexio {

EntryList VexioChunkedUpload::ChunkHeaders(int kind, uint32_t word1, uint32_t word2) {
  vexio_chunk_header_callback fn = MayCall() ? Callbacks().addChunkHeaders.load() : nullptr;
  return VexioEntries::AskChunk(fn, HandleKey(), kind, word1, word2, kHeaderSlots, context_);
}

void VexioChunkedUpload::Start() {
  if (!Prepare()) return;
  int serverType = 0;
  if (auto fn = Callbacks().setServerType.load(); fn && MayCall())
    fn(HandleKey(), &serverType, context_);
  if (serverType != VEXIO_SERVER_TYPE_CHUNKED) return StartSingle(headers_);

  partSize_ = handle_->partSize;
  const uint64_t size = file_->Size();
  if (size <= partSize_) {
    EntryList headers = headers_;
    VexioEntries::Merge(headers, ChunkHeaders(VEXIO_CHUNK_SESSION, 0, 1));
    VexioEntries::Merge(headers, ChunkHeaders(VEXIO_CHUNK_COMMIT, 0, 1));
    return StartSingle(headers);
  }
  const uint64_t parts = (size + partSize_ - 1) / partSize_;
  if (parts > 0xffffffffULL) return Fail(kCodeBadArguments, "too many upload parts");
  parts_ = static_cast<uint32_t>(parts);
  phase_ = Phase::Session;
  EntryList headers = headers_;
  VexioEntries::Merge(headers, ChunkHeaders(VEXIO_CHUNK_SESSION, 0, parts_));
  VexioEntries::Merge(headers,
                      {{"X-Upload-Session", "begin"}, {"X-Upload-Length", std::to_string(size)}});
  Log(4, "upload session for " + std::to_string(size) + " bytes in " + std::to_string(parts_) +
             " parts");
  const std::string url = VexioEntries::AppendQuery(url_, VexioEntries::FormEncode(params_));
  if (std::shared_ptr<VexioLeg> leg = MakeEmptyLeg(vexio_post, url, std::move(headers)))
    Launch(leg);
}

bool VexioChunkedUpload::ResolveSession(const std::string& location) {
  CURLU* url = curl_url();
  if (!url) return false;
  // Setting the location over the request URL resolves a relative one.
  bool ok = curl_url_set(url, CURLUPART_URL, url_.c_str(), 0) == CURLUE_OK &&
            curl_url_set(url, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK;
  char* resolved = nullptr;
  ok = ok && curl_url_get(url, CURLUPART_URL, &resolved, 0) == CURLUE_OK;
  if (ok) sessionUrl_ = resolved;
  curl_free(resolved);
  curl_url_cleanup(url);
  return ok;
}

void VexioChunkedUpload::LaunchPart() {
  const uint64_t first = static_cast<uint64_t>(part_) * partSize_;
  const uint64_t size = file_->Size();
  const uint64_t length = std::min(partSize_, size - first);
  EntryList headers = headers_;
  VexioEntries::Merge(headers, ChunkHeaders(VEXIO_CHUNK_PART, part_, parts_));
  VexioEntries::Merge(headers, {{"Content-Range", "bytes " + std::to_string(first) + "-" +
                                                      std::to_string(first + length - 1) + "/" +
                                                      std::to_string(size)}});
  if (std::shared_ptr<VexioLeg> leg =
          MakeFileLeg(vexio_put, sessionUrl_, std::move(headers), first, length))
    Launch(leg);
}

void VexioChunkedUpload::LaunchCommit() {
  EntryList headers = headers_;
  VexioEntries::Merge(headers, ChunkHeaders(VEXIO_CHUNK_COMMIT, parts_ - 1, parts_));
  VexioEntries::Merge(headers, {{"X-Upload-Session", "commit"}});
  if (std::shared_ptr<VexioLeg> leg = MakeEmptyLeg(vexio_post, sessionUrl_, std::move(headers)))
    Launch(leg);
}

void VexioChunkedUpload::LegDone(const std::shared_ptr<VexioLeg>& leg) {
  const VexioLeg::Result& result = leg->GetResult();
  const bool answered =
      result.curlCode == 0 && !result.localCode && result.status >= 200 && result.status < 300;
  switch (phase_) {
    case Phase::Single:
    case Phase::Commit:
      return VexioUpload::LegDone(leg);
    case Phase::Session: {
      if (!answered) return EndWithLeg(*leg, 0);
      const std::string* location = VexioEntries::Find(result.headers, "Location");
      if (!location || location->empty() || !ResolveSession(*location))
        return Fail(kCodeNoSession,
                    "the server answered the upload session request without a session");
      phase_ = Phase::Part;
      part_ = 0;
      attempts_ = 0;
      return LaunchPart();
    }
    case Phase::Part: {
      if (answered) {
        ++part_;
        attempts_ = 0;
        if (part_ < parts_) return LaunchPart();
        phase_ = Phase::Commit;
        return LaunchCommit();
      }
      if (result.localCode || result.status >= 300) return EndWithLeg(*leg, 0);
      const int code = result.curlCode ? CodeFromCurl(result.curlCode) : kCodeConnection;
      if (code == kCodeTimedOut || code == kCodeConnection) {
        if (AskChunkRetry(VEXIO_CHUNK_PART, part_, code, attempts_)) {
          ++attempts_;
          Log(4, "part " + std::to_string(part_) + " again after code " + std::to_string(code));
          return LaunchPart();
        }
        return Fail(kCodePartFailed,
                    "upload part " + std::to_string(part_) +
                        " failed: " + (result.message.empty() ? CodeText(code) : result.message));
      }
      return EndWithLeg(*leg, 0);
    }
  }
}

}  // namespace vexio
