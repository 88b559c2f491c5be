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
// Parallel ranges (the transfer options' parallel-ranges count above 1): the
// first leg asks for the first piece only ("Range: bytes=0-<piece-1>"). A 200
// is the whole file, as above. A 206 tells the size; the other pieces then
// come with "Range" and "If-Range" (the validator of the first answer), up to
// that many at once, each written at its offset into the one temporary file.
// A piece that fails with 29 or 32 goes again while the chunk-error-retry
// callback agrees (kind 1, chunk id = piece index, word = that piece's
// attempts). A piece answered with anything but its exact range (the
// resource changed) starts the whole download over once as one request, as
// does a first answer without a validator. The file is renamed over the
// destination only when every piece arrived whole; the caller sees 200 and
// the whole size.
//
// Thread safety: see VexioTransfer; the file belongs to the running legs,
// which write disjoint ranges. The pieces' progress functions (driver
// thread) touch only `progress_`.

#include <map>
#include <vector>

#include "vexio/VexioPartProgress.h"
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
  // Parallel ranges.
  void FirstPieceDone(const std::shared_ptr<VexioLeg>& leg);
  void PieceDone(const std::shared_ptr<VexioLeg>& leg);
  void FillPieces();
  bool LaunchPiece(uint32_t piece);
  void StartOver();
  void ReportPiece(uint32_t piece, uint64_t received);
  uint64_t PieceLength(uint32_t piece) const;

  const std::string url_;
  const std::string path_;
  const int type_;
  std::shared_ptr<VexioDownloadFile> file_;
  uint32_t resumes_ = 0;

  enum class Mode { Single, FirstPiece, Pieces };
  Mode mode_ = Mode::Single;
  uint32_t parallel_ = 1;
  uint64_t pieceSize_ = 0;
  uint64_t total_ = 0;
  uint32_t pieces_ = 0;
  uint32_t nextPiece_ = 1;
  uint32_t inFlight_ = 0;
  bool startOver_ = false;  // once the pieces in flight have ended
  std::vector<bool> done_;
  std::vector<uint32_t> attempts_;
  std::map<const VexioLeg*, uint32_t> legPieces_;
  VexioLeg::Result first_;  // the first answer: its headers describe the file

  VexioPartProgress progress_;  // bytes of pieces done, and in flight
};

}  // namespace vexio
