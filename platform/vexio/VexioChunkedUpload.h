#pragma once
// vexioUpload with transfer type 2: when the set-server-type callback answers
// 4 and the file is larger than one part (the part size of the transfer
// options, else the creation record's suggested minimum chunk size), the file
// goes in parts through an upload session:
//
//   1. POST <url>, "X-Upload-Session: begin", "X-Upload-Length: <size>", the
//      plain headers and the kind-0 chunk headers (words: 0, part count).
//      A 2xx must carry "Location" (absolute, or relative to <url>) or the
//      transfer ends with 33; 300 and above end it with that status.
//   2. The parts, aligned to the part size, up to the options' parallel-parts
//      count at once (1: strictly in order): PUT <session>, "Content-Range:
//      bytes <first>-<last>/<size>", the plain headers and the kind-1 chunk
//      headers (words: part index, part count). A part that fails with 29 or
//      32 is sent again while the chunk-error-retry callback agrees (kind 1,
//      chunk id = part index, word = that part's attempts so far). When it
//      agrees no more, the parts still in flight end, a status request (GET
//      <session>, "X-Upload-Session: status") tells which ranges arrived, and
//      the missing parts go again; after kMaxRounds such rounds, or when the
//      status request fails, the transfer ends with 34. Any other status of
//      300 or more ends it with that status.
//   3. POST <session>, "X-Upload-Session: commit", the plain headers and the
//      kind-2 chunk headers (words: last part index, part count). Its answer
//      is the transfer's answer; it is never retried as such. A 409 (bytes
//      missing) starts a status round; a 404 (session dropped) a new session.
//
// Part size: the options' when set; else the creation record's suggested
// minimum, raised so that the part count is a multiple of the parallel-parts
// count once the file fills every connection (BalancedPartSize).
//
// Resuming: with a state folder set, the session is recorded before the first
// part (VexioUploadRecord). An upload of the same unchanged file (size,
// modification time, inode, MD5: the caller's Content-MD5 header, or computed
// here) to the same URL first asks the recorded session's status and sends
// only the missing parts. The MD5 need not be known before the first parts:
// when neither the plain nor the session headers carry it, the record gets it
// once half the bytes have arrived (or when the upload ends unfinished), from the
// commit's headers (which may wait for the caller's pass over the file) or
// from a pass of our own on a thread. A record without its MD5 (its upload
// died first) resumes only when the commit carries the caller's Content-MD5,
// which the server checks against every byte. A changed file discards the record; a 404,
// 405, 410 or 501 to that status request (an expired session, a peer without
// status requests) discards it and begins a new session. A part or commit
// that gets 404 begins a new session too; at most kMaxSessions sessions per
// transfer. The record is removed once the commit answered.
//
// Otherwise the file goes as one request; in the session mode a small file
// carries the plain, kind-0 and kind-2 headers (kind 2 wins on a clash).
//
// Thread safety: see VexioTransfer; everything below runs in the transfer's
// queue except the parts' progress functions (driver thread), which touch only
// `progress_`.

#include <map>
#include <vector>

#include "vexio/VexioFileDigest.h"
#include "vexio/VexioPartProgress.h"
#include "vexio/VexioUpload.h"
#include "vexio/VexioUploadRecord.h"

namespace vexio {

class VexioChunkedUpload : public VexioUpload {
 public:
  using VexioUpload::VexioUpload;

  static constexpr uint32_t kMaxRounds = 3;
  static constexpr uint32_t kMaxSessions = 2;

 protected:
  const char* Name() const override { return "chunked upload"; }
  void Start() override;
  void LegDone(const std::shared_ptr<VexioLeg>& leg) override;
  void Cleanup() override;

 private:
  enum class Phase { Single, Status, Session, Parts, Commit };
  enum class PartState : uint8_t { Missing, Sending, Done };
  // What follows once the parts in flight have ended.
  enum class Next { Parts, Round, NewSession };

  EntryList ChunkHeaders(int kind, uint32_t word1, uint32_t word2);
  bool ResolveSession(const std::string& location);
  void BeginSession();
  void LaunchStatus();
  void FillParts();
  bool LaunchPart(uint32_t part);
  void LaunchCommit();
  void SessionDone(const std::shared_ptr<VexioLeg>& leg);
  void StatusDone(const std::shared_ptr<VexioLeg>& leg);
  void PartDone(const std::shared_ptr<VexioLeg>& leg);
  void CommitDone(const std::shared_ptr<VexioLeg>& leg);
  // Ends the transfer with the failure that the last round answered.
  void EndRoundFailure();
  // Marks the parts the server holds (X-Upload-Received); false when the
  // answer does not describe this upload.
  bool ApplyStatus(const EntryList& headers);
  uint64_t PartLength(uint32_t part) const;
  // Sets the part size and count, every part missing; false when too many.
  bool SetPartSize(uint64_t partSize);
  // Identity of the source and the matching record; false when records are off.
  bool PrepareRecord();
  // The record's MD5 when the start did not tell it: the commit's
  // Content-MD5 (the caller may still be computing it: this waits for it),
  // else our own pass, at once when `now`, otherwise on a thread.
  void LearnDigest(bool now);
  // Takes our own digest into the record once its pass has ended; true when
  // it arrived now.
  bool DigestArrived();
  void SaveRecord(bool durable);
  void DropRecord();
  void ReportPart(uint32_t part, uint64_t sent);

  Phase phase_ = Phase::Single;
  Next next_ = Next::Parts;
  uint64_t size_ = 0;
  uint64_t partSize_ = 0;
  uint64_t minPartSize_ = 0;  // 0: the caller chose the part size, else the smallest allowed
  uint32_t parts_ = 0;
  uint32_t parallel_ = 1;
  std::vector<PartState> state_;
  std::vector<uint32_t> attempts_;  // failed tries of each part in this round
  std::map<const VexioLeg*, uint32_t> legParts_;
  uint32_t inFlight_ = 0;
  uint32_t nextPart_ = 0;  // no missing part below it
  uint32_t sessions_ = 0;
  uint32_t rounds_ = 0;
  bool resuming_ = false;                 // the status request checks a recorded session
  std::shared_ptr<VexioLeg> roundCause_;  // a failed commit a round answers
  std::string roundMessage_;              // else a failed part's text
  std::string sessionUrl_;

  std::string stateFolder_;
  std::string recordPath_;  // empty: no record kept
  VexioUploadRecord record_;
  std::chrono::steady_clock::time_point recordSaved_;
  bool recordWritten_ = false;  // the record is on disk
  bool digestAsked_ = false;    // LearnDigest ran
  bool callerDigest_ = false;   // the record's MD5 is the caller's Content-MD5
  VexioFileDigest digest_;      // ours, when the caller gives none

  VexioPartProgress progress_;  // bytes of parts the server holds, and in flight
};

}  // namespace vexio
