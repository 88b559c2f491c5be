/*
 * Sends a file either as one request or, for a chunked server and a file larger than one part,
 * through an upload session. The session path runs BeginSession → SessionDone →
 * FillParts/LaunchPart → PartDone → LaunchCommit → CommitDone. Status rounds (LaunchStatus →
 * StatusDone → ApplyStatus) sit between failed parts or a 409 commit and the next parts. LegDone
 * picks the handler by `phase_`, so each launch must set the phase first. `state_`, `inFlight_`,
 * `nextPart_` and `next_` decide what follows each finished part. PrepareRecord, SaveRecord and
 * LearnDigest keep the on-disk record that lets a later run resume.
 */
#include "vexio/VexioChunkedUpload.h"

#include <curl/curl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "vexio/VexioCodes.h"
#include "vexio/VexioHandle.h"
#include "vexio/VexioLog.h"
#include "vexio/VexioTransferOptions.h"

namespace vexio {
namespace {

// A leg counts as answered only with no curl error, no local code and a 2xx status: 204 passes,
// 304 does not.
bool Answered(const VexioLeg::Result& result) {
  return result.curlCode == 0 && !result.localCode && result.status >= 200 && result.status < 300;
}

// Statuses that say a recorded session cannot be continued: unknown or
// expired (404, 410), or a peer without status requests (405, 501).
bool SessionGone(long status) {
  return status == 404 || status == 410 || status == 405 || status == 501;
}

// "a-b,c-d" into ascending [first, last] pairs; false on anything else.
bool ParseRanges(const std::string& text, std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  // Spaces around numbers and commas are skipped, and pairs are appended to `ranges` without
  // clearing it. Example: "0-99, 200-299" gives (0,99) and (200,299).
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    if (at == text.size()) break;
    char* end = nullptr;
    const char* begin = text.c_str() + at;
    if (*begin < '0' || *begin > '9') return false;
    const unsigned long long first = std::strtoull(begin, &end, 10);
    // A digit must follow the dash at once, so "5-" or "5- 9" is rejected.
    if (*end != '-' || end[1] < '0' || end[1] > '9') return false;
    const unsigned long long last = std::strtoull(end + 1, &end, 10);
    if (last < first) return false;
    ranges.emplace_back(first, last);
    at = static_cast<size_t>(end - text.c_str());
    while (at < text.size() && text[at] == ' ') ++at;
    // The post-increment consumes the comma, so the next pass starts after it.
    if (at < text.size() && text[at++] != ',') return false;
  }
  return true;
}

// The part size of a chunked upload of `size` bytes with `parallel` parts in
// flight when the caller did not choose one: at least `minimum`, and such that
// the part count is a multiple of `parallel`, so every connection carries the
// same bytes and none sends a last round alone while the others idle. A file
// of fewer than `parallel` parts keeps `minimum`: its parts all go at once.
uint64_t BalancedPartSize(uint64_t size, uint64_t minimum, uint32_t parallel) {
  // Example: size 100, minimum 8, parallel 5. Then 100/8 = 12 ≥ 5, so count = 12/5*5 = 10 and the
  // part size is ceil(100/10) = 10: ten equal parts, two per connection.
  if (parallel < 2 || minimum == 0 || size / minimum < parallel) return minimum;
  const uint64_t count = size / minimum / parallel * parallel;
  // Ceiling division makes `count` parts cover the file. Because count ≤ size/minimum, the result
  // is never below `minimum`.
  return (size + count - 1) / count;
}

// A URL without '?' or '#' gives npos, so the whole URL is kept.
std::string WithoutQuery(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

std::string Absolute(const std::string& path) {
  char resolved[PATH_MAX];
  // When realpath fails, for instance on a missing path, the path is returned as given.
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

}  // namespace

EntryList VexioChunkedUpload::ChunkHeaders(int kind, uint32_t word1, uint32_t word2) {
  // The callback is fetched only while MayCall allows calling out; otherwise AskChunk gets a null
  // function.
  vexio_chunk_header_callback fn = MayCall() ? Callbacks().addChunkHeaders.load() : nullptr;
  return VexioEntries::AskChunk(fn, HandleKey(), kind, word1, word2, kHeaderSlots, context_);
}

void VexioChunkedUpload::Start() {
  if (!Prepare()) return;
  int serverType = 0;
  if (auto fn = Callbacks().setServerType.load(); fn && MayCall())
    fn(HandleKey(), &serverType, context_);
  // Any server type other than chunked sends the file as a single request with only the plain
  // headers.
  if (serverType != VEXIO_SERVER_TYPE_CHUNKED) return StartSingle(headers_);

  const VexioTransferOptions options = VexioTransferOptions::Get();
  // The transfer options' part size wins over the handle's suggested one.
  partSize_ = options.partSize ? options.partSize : handle_->partSize;
  parallel_ = options.parallelParts;
  stateFolder_ = options.stateFolder;
  size_ = file_->Size();
  // Zero marks a part size the caller chose; it disables balancing and the adoption of a recorded
  // part size in PrepareRecord.
  minPartSize_ = options.partSize ? 0 : partSize_;
  // A file that fits in one part goes as one request carrying both the session and the commit
  // chunk headers, with words (0, 1). The commit headers are merged last.
  if (size_ <= partSize_) {
    EntryList headers = headers_;
    VexioEntries::Merge(headers, ChunkHeaders(VEXIO_CHUNK_SESSION, 0, 1));
    VexioEntries::Merge(headers, ChunkHeaders(VEXIO_CHUNK_COMMIT, 0, 1));
    return StartSingle(headers);
  }
  if (minPartSize_) partSize_ = BalancedPartSize(size_, minPartSize_, parallel_);
  // SetPartSize refuses a size that needs more than 2^32−1 parts.
  if (!SetPartSize(partSize_)) return Fail(kCodeBadArguments, "too many upload parts");

  // A matching record skips the session request: the first leg asks the recorded session's status.
  if (PrepareRecord()) {
    resuming_ = true;
    sessionUrl_ = record_.sessionUrl;
    Log(4, "checking the recorded upload session");
    return LaunchStatus();
  }
  BeginSession();
}

bool VexioChunkedUpload::SetPartSize(uint64_t partSize) {
  // Ceiling division: size 25 with part size 10 gives 3 parts. Every part is reset to Missing.
  const uint64_t parts = (size_ + partSize - 1) / partSize;
  if (parts > 0xffffffffULL) return false;
  partSize_ = partSize;
  parts_ = static_cast<uint32_t>(parts);
  state_.assign(parts_, PartState::Missing);
  attempts_.assign(parts_, 0);
  return true;
}

bool VexioChunkedUpload::PrepareRecord() {
  if (stateFolder_.empty()) return false;
  // Expired records in the folder are swept before this upload's record is looked up.
  VexioUploadRecord::Sweep(stateFolder_, std::time(nullptr));
  VexioUploadRecord current;
  current.destination = WithoutQuery(url_);
  current.localPath = Absolute(path_);
  current.partSize = partSize_;
  // Returning here leaves `recordPath_` empty, so no record is kept or saved for this transfer.
  if (!VexioFileIdentity::Of(file_->Fd(), current.file) || current.file.size != size_) return false;
  // The caller's digest when the session request (or every request) carries
  // it; else it is learnt once the first parts are under way (LearnDigest).
  const EntryList session = ChunkHeaders(VEXIO_CHUNK_SESSION, 0, parts_);
  const std::string* md5 = VexioEntries::Find(session, "Content-MD5");
  if (!md5) md5 = VexioEntries::Find(headers_, "Content-MD5");
  if (md5) current.file.md5 = *md5;
  // `callerDigest_` holds only when the session or plain headers carried Content-MD5.
  callerDigest_ = md5 != nullptr;
  recordPath_ = VexioUploadRecord::PathFor(stateFolder_, current.destination, current.localPath);

  VexioUploadRecord stored;
  const bool found = VexioUploadRecord::Load(recordPath_, stored);
  // `record_` starts as this run's identity; the recorded session URL is copied only once resuming
  // is accepted.
  record_ = current;
  // A part size of our own choosing may differ between runs (another
  // parallel count): the recorded one goes on, as long as it is allowed.
  const bool partsFit = stored.partSize == current.partSize ||
                        (minPartSize_ && stored.partSize >= minPartSize_ &&
                         stored.partSize < size_ && SetPartSize(stored.partSize));
  if (found && stored.destination == current.destination && stored.localPath == current.localPath &&
      partsFit && stored.file.SameStat(current.file)) {
    // A file replaced in place keeps size and time: resuming (rare) waits
    // for the digest. A record written before its digest was known goes on
    // only when the commit carries the caller's digest, which the server
    // checks against every byte.
    if (record_.file.md5.empty()) LearnDigest(!stored.file.md5.empty());
    // A stored record without MD5 resumes only on the caller's digest; otherwise both digests must
    // match.
    if (stored.file.md5.empty() ? callerDigest_ : stored.file.md5 == record_.file.md5) {
      record_.sessionUrl = stored.sessionUrl;
      // The record keeps the part size now in use, which may be the adopted recorded one.
      record_.partSize = partSize_;
      return true;
    }
  }
  // If partsFit switched to the recorded part size but resuming was refused, the run's own size
  // and count are restored.
  if (partSize_ != current.partSize) SetPartSize(current.partSize);
  if (found) {
    Log(4, "the local file changed since its upload was recorded");
    DropRecord();
  }
  return false;
}

void VexioChunkedUpload::LearnDigest(bool now) {
  // This is set first so that PartDone and Cleanup never ask again.
  digestAsked_ = true;
  const EntryList commit = ChunkHeaders(VEXIO_CHUNK_COMMIT, parts_ - 1, parts_);
  if (const std::string* md5 = VexioEntries::Find(commit, "Content-MD5")) {
    record_.file.md5 = *md5;
    callerDigest_ = true;
  } else if (now || !digest_.Start(file_->Fd(), size_)) {
    record_.file.md5 = VexioFileDigest::Compute(file_->Fd(), size_);
  }
}

bool VexioChunkedUpload::DigestArrived() {
  std::string hex;
  // Returns false when an MD5 is already known or the pass has not finished. A finished pass with
  // an empty result leaves the MD5 empty.
  if (!record_.file.md5.empty() || !digest_.Ready(hex)) return false;
  record_.file.md5 = hex;
  return !hex.empty();
}

void VexioChunkedUpload::SaveRecord(bool durable) {
  if (recordPath_.empty()) return;
  // A finished background digest is taken into the record before writing.
  DigestArrived();
  record_.sessionUrl = sessionUrl_;
  // `confirmed` is the byte count `progress_` reports as held by the server.
  record_.confirmed = progress_.Done();
  // `recordWritten_` reflects the last write and tells Cleanup whether a record exists on disk.
  recordWritten_ = record_.Save(recordPath_, durable);
  if (!recordWritten_) Log(2, "the upload session could not be recorded");
  // PartDone uses this time to save at most about once per second.
  recordSaved_ = std::chrono::steady_clock::now();
}

void VexioChunkedUpload::DropRecord() {
  VexioUploadRecord::Remove(recordPath_);
  // `recordPath_` stays set, so a later SaveRecord, for a new session, writes the record again.
  recordWritten_ = false;
}

void VexioChunkedUpload::Cleanup() {
  // An upload that ended before its digest was known leaves a record that
  // could never resume: unless cancelled, it waits for the pass to end.
  if (recordWritten_ && record_.file.md5.empty() && !CancelRequested() && MayCall()) {
    if (!digestAsked_) LearnDigest(true);
    // Wait blocks until the background pass ends.
    if (record_.file.md5.empty()) record_.file.md5 = digest_.Wait();
    if (!record_.file.md5.empty()) SaveRecord(false);
  }
  VexioUpload::Cleanup();
}

bool VexioChunkedUpload::ResolveSession(const std::string& location) {
  CURLU* url = curl_url();
  if (!url) return false;
  // Setting the location over the request URL resolves a relative one.
  bool ok = curl_url_set(url, CURLUPART_URL, url_.c_str(), 0) == CURLUE_OK &&
            curl_url_set(url, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK;
  char* resolved = nullptr;
  ok = ok && curl_url_get(url, CURLUPART_URL, &resolved, 0) == CURLUE_OK;
  // `sessionUrl_` changes only when both parsing and resolving succeed.
  if (ok) sessionUrl_ = resolved;
  curl_free(resolved);
  curl_url_cleanup(url);
  return ok;
}

void VexioChunkedUpload::BeginSession() {
  // `sessions_` counts session requests; the 404 handlers compare it with kMaxSessions.
  ++sessions_;
  resuming_ = false;
  phase_ = Phase::Session;
  // Resetting `next_` keeps a round or new-session decision from the previous session from
  // carrying over.
  next_ = Next::Parts;
  EntryList headers = headers_;
  VexioEntries::Merge(headers, ChunkHeaders(VEXIO_CHUNK_SESSION, 0, parts_));
  VexioEntries::Merge(headers,
                      {{"X-Upload-Session", "begin"}, {"X-Upload-Length", std::to_string(size_)}});
  Log(4, "upload session for " + std::to_string(size_) + " bytes in " + std::to_string(parts_) +
             " parts");
  // The caller's parameters go only on this request's URL; parts, status and commit use
  // `sessionUrl_`.
  const std::string url = VexioEntries::AppendQuery(url_, VexioEntries::FormEncode(params_));
  if (std::shared_ptr<VexioLeg> leg = MakeEmptyLeg(vexio_post, url, std::move(headers)))
    Launch(leg);
}

void VexioChunkedUpload::LaunchStatus() {
  phase_ = Phase::Status;
  // A successful status answer continues with the missing parts.
  next_ = Next::Parts;
  EntryList headers = headers_;
  VexioEntries::Merge(headers, {{"X-Upload-Session", "status"}});
  VexioLegConfig config;
  config.verb = vexio_get;
  config.url = sessionUrl_;
  config.headers = std::move(headers);
  std::shared_ptr<VexioLeg> leg = MakeLeg(std::move(config), nullptr);
  // A status leg that cannot be made fails the transfer as out of memory.
  if (!leg) return Fail(kCodeNoMemory, std::string());
  Launch(leg);
}

uint64_t VexioChunkedUpload::PartLength(uint32_t part) const {
  const uint64_t first = static_cast<uint64_t>(part) * partSize_;
  // The last part may be shorter: size 25, part size 10, part 2 gives min(10, 5) = 5.
  return std::min(partSize_, size_ - first);
}

void VexioChunkedUpload::FillParts() {
  phase_ = Phase::Parts;
  // Up to `parallel_` parts stay in flight; `nextPart_` skips parts that are sending or done.
  while (inFlight_ < parallel_) {
    while (nextPart_ < parts_ && state_[nextPart_] != PartState::Missing) ++nextPart_;
    if (nextPart_ == parts_) break;
    // If a part cannot be launched, no commit follows here.
    if (!LaunchPart(nextPart_)) return;
  }
  // The commit goes only when nothing is in flight and every part is done.
  if (inFlight_ > 0) return;
  for (PartState state : state_)
    if (state != PartState::Done) return;  // cannot happen: nothing missing, nothing sending
  LaunchCommit();
}

bool VexioChunkedUpload::LaunchPart(uint32_t part) {
  const uint64_t first = static_cast<uint64_t>(part) * partSize_;
  const uint64_t length = PartLength(part);
  EntryList headers = headers_;
  VexioEntries::Merge(headers, ChunkHeaders(VEXIO_CHUNK_PART, part, parts_));
  // The range's last byte is inclusive: part 2 of the 25-byte file gives "bytes 20-24/25".
  VexioEntries::Merge(headers, {{"Content-Range", "bytes " + std::to_string(first) + "-" +
                                                      std::to_string(first + length - 1) + "/" +
                                                      std::to_string(size_)}});
  // The transfer may be gone while a stopped part still reports progress.
  std::weak_ptr<VexioTransfer> weak = weak_from_this();
  std::shared_ptr<VexioLeg> leg =
      MakeFileLeg(vexio_put, sessionUrl_, std::move(headers), first, length,
                  [weak, part](uint64_t up, uint64_t, uint64_t, uint64_t) {
                    if (std::shared_ptr<VexioTransfer> self = weak.lock())
                      static_cast<VexioChunkedUpload*>(self.get())->ReportPart(part, up);
                  });
  if (!leg) return false;
  // The bookkeeping happens before Launch so that PartDone can map the leg to its part, even if
  // the leg ends at once.
  state_[part] = PartState::Sending;
  legParts_[leg.get()] = part;
  ++inFlight_;
  return Launch(leg);
}

void VexioChunkedUpload::ReportPart(uint32_t part, uint64_t sent) {
  // Moved returns the combined byte count across parts, which is reported against the file size.
  NoteProgress(progress_.Moved(part, sent, size_), size_);
}

void VexioChunkedUpload::LaunchCommit() {
  phase_ = Phase::Commit;
  EntryList headers = headers_;
  // The words are the last part's index and the part count.
  VexioEntries::Merge(headers, ChunkHeaders(VEXIO_CHUNK_COMMIT, parts_ - 1, parts_));
  VexioEntries::Merge(headers, {{"X-Upload-Session", "commit"}});
  if (std::shared_ptr<VexioLeg> leg = MakeEmptyLeg(vexio_post, sessionUrl_, std::move(headers)))
    Launch(leg);
}

void VexioChunkedUpload::LegDone(const std::shared_ptr<VexioLeg>& leg) {
  switch (phase_) {
    case Phase::Single:
      // The Single phase covers small files and non-chunked servers, handled by the plain upload.
      return VexioUpload::LegDone(leg);
    case Phase::Session:
      return SessionDone(leg);
    case Phase::Status:
      return StatusDone(leg);
    case Phase::Parts:
      return PartDone(leg);
    case Phase::Commit:
      return CommitDone(leg);
  }
}

void VexioChunkedUpload::SessionDone(const std::shared_ptr<VexioLeg>& leg) {
  const VexioLeg::Result& result = leg->GetResult();
  // A leg that was not answered ends the transfer with that leg's own result.
  if (!Answered(result)) return EndWithLeg(*leg, 0);
  const std::string* location = VexioEntries::Find(result.headers, "Location");
  if (!location || location->empty() || !ResolveSession(*location))
    return Fail(kCodeNoSession, "the server answered the upload session request without a session");
  // A new session starts every part afresh, with no attempts and no confirmed bytes.
  state_.assign(parts_, PartState::Missing);
  attempts_.assign(parts_, 0);
  nextPart_ = 0;
  progress_.Reset(0);
  // The record is saved durably before the first part, so a crash during the parts can still
  // resume.
  SaveRecord(true);
  FillParts();
}

bool VexioChunkedUpload::ApplyStatus(const EntryList& headers) {
  const std::string* length = VexioEntries::Find(headers, "X-Upload-Length");
  const std::string* received = VexioEntries::Find(headers, "X-Upload-Received");
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  // The length must equal this file's size written in decimal, and the received list must parse.
  if (!length || !received || *length != std::to_string(size_) || !ParseRanges(*received, ranges))
    return false;
  uint64_t confirmed = 0;
  size_t range = 0;
  for (uint32_t part = 0; part < parts_; ++part) {
    const uint64_t first = static_cast<uint64_t>(part) * partSize_;
    const uint64_t last = first + PartLength(part) - 1;
    while (range < ranges.size() && ranges[range].second < first) ++range;
    const bool held =
        range < ranges.size() && ranges[range].first <= first && ranges[range].second >= last;
    state_[part] = held ? PartState::Done : PartState::Missing;
    if (held) confirmed += PartLength(part);
  }
  progress_.Reset(confirmed);
  return true;
}

void VexioChunkedUpload::StatusDone(const std::shared_ptr<VexioLeg>& leg) {
  const VexioLeg::Result& result = leg->GetResult();
  const bool described = Answered(result) && ApplyStatus(result.headers);
  if (described) {
    const uint64_t confirmed = progress_.Done();
    Log(4, "the server holds " + std::to_string(confirmed) + " of " + std::to_string(size_) +
               " bytes");
    if (confirmed) NoteProgress(confirmed, size_);
    resuming_ = false;
    // Clearing the commit cause means a later round failure reports the part's message.
    roundCause_.reset();
    attempts_.assign(parts_, 0);
    nextPart_ = 0;
    return FillParts();
  }
  // A 2xx that does not describe this upload also counts as a session that cannot go on.
  const bool gone = SessionGone(result.status) || Answered(result);
  if (resuming_) {
    // A recorded session that cannot go on: start over, once.
    if (gone) {
      Log(4, "the recorded upload session cannot be continued");
      DropRecord();
      return BeginSession();
    }
    return EndWithLeg(*leg, 0);  // the record stays for a later try
  }
  // Outside resuming, a 404 starts a new session while kMaxSessions allows.
  if (result.status == 404 && sessions_ < kMaxSessions) {
    DropRecord();
    return BeginSession();
  }
  EndRoundFailure();
}

void VexioChunkedUpload::EndRoundFailure() {
  // Without a commit cause, the transfer fails with the last part's message and code 34.
  if (!roundCause_) return Fail(kCodePartFailed, roundMessage_);
  DropRecord();  // the commit answered: its answer ends the upload
  EndWithLeg(*roundCause_, 0);
}

void VexioChunkedUpload::PartDone(const std::shared_ptr<VexioLeg>& leg) {
  const auto found = legParts_.find(leg.get());
  // A leg not in `legParts_` is ignored.
  if (found == legParts_.end()) return;
  const uint32_t part = found->second;
  legParts_.erase(found);
  --inFlight_;
  const VexioLeg::Result& result = leg->GetResult();
  // The part's bytes move from in flight to held, or are dropped, in `progress_`.
  progress_.Ended(part, Answered(result), PartLength(part));
  if (Answered(result)) {
    state_[part] = PartState::Done;
    // Half-way through the parts the caller's pass over the file (begun
    // before the first part) has ended but in the rarest cases, so asking
    // for its digest then seldom waits.
    const bool learn = !recordPath_.empty() && !digestAsked_ && record_.file.md5.empty() &&
                       progress_.Done() >= size_ / 2;
    if (learn) LearnDigest(false);
    // Saves are limited to about once per second, except when the digest has just become known.
    if (learn || DigestArrived() ||
        std::chrono::steady_clock::now() - recordSaved_ >= std::chrono::seconds(1))
      SaveRecord(false);
  } else {
    state_[part] = PartState::Missing;
    // `nextPart_` is lowered so that FillParts finds this part again.
    nextPart_ = std::min(nextPart_, part);
    // Local failures end the transfer at once.
    if (result.localCode) return EndWithLeg(*leg, 0);
    if (result.status == 404 && sessions_ < kMaxSessions) {
      next_ = Next::NewSession;  // the session was dropped
    } else if (result.status >= 300) {
      return EndWithLeg(*leg, 0);
    } else {
      // A failure with no curl code and a status below 300 is treated as a connection failure.
      const int code = result.curlCode ? CodeFromCurl(result.curlCode) : kCodeConnection;
      if (code != kCodeTimedOut && code != kCodeConnection) return EndWithLeg(*leg, 0);
      if (next_ == Next::Parts) {
        // The retry callback sees how many times this part has already failed.
        if (AskChunkRetry(VEXIO_CHUNK_PART, part, code, attempts_[part])) {
          ++attempts_[part];
          Log(4, "part " + std::to_string(part) + " again after code " + std::to_string(code));
          LaunchPart(part);
          return;
        }
        roundMessage_ = "upload part " + std::to_string(part) +
                        " failed: " + (result.message.empty() ? CodeText(code) : result.message);
        if (rounds_ >= kMaxRounds) return Fail(kCodePartFailed, roundMessage_);
        roundCause_.reset();
        // In the Round state no new parts start; the parts in flight end before the status
        // request.
        next_ = Next::Round;
      }
    }
  }
  // Without a round or new session pending, more parts or the commit follow.
  if (next_ == Next::Parts) return FillParts();
  if (inFlight_ > 0) return;  // the others end first
  if (next_ == Next::NewSession) {
    DropRecord();
    return BeginSession();
  }
  ++rounds_;
  Log(4, "asking which parts arrived (round " + std::to_string(rounds_) + ")");
  LaunchStatus();
}

void VexioChunkedUpload::CommitDone(const std::shared_ptr<VexioLeg>& leg) {
  const VexioLeg::Result& result = leg->GetResult();
  // A 404 to the commit restarts with a new session before any other status is checked.
  if (result.status == 404 && sessions_ < kMaxSessions) {
    DropRecord();
    return BeginSession();
  }
  // Keeping the commit leg lets EndRoundFailure end the transfer with the commit's answer if the
  // round fails.
  if (result.status == 409 && rounds_ < kMaxRounds) {
    // Bytes are missing and the session stays open: send what is missing.
    ++rounds_;
    roundCause_ = leg;
    return LaunchStatus();
  }
  // Any HTTP answer removes the record. A success also removes other records for the same
  // destination.
  if (result.status >= 100) {
    DropRecord();
    if (Answered(result))
      VexioUploadRecord::RemoveForDestination(stateFolder_, record_.destination, recordPath_);
  }
  // The base class ends the transfer with the commit's answer.
  VexioUpload::LegDone(leg);
}

}  // namespace vexio
