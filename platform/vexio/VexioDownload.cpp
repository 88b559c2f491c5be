/*
 * Downloads a GET response into a private temporary file next to the destination and renames it
 * over the destination only on success. A single request or resumed legs write through
 * VexioDownloadFile, which tracks the bytes written and the response's validator. Parallel pieces
 * write through VexioPieceSink objects, each holding its own duplicate of the file's descriptor.
 * Mode moves from FirstPiece to Pieces, or to Single, and LegDone dispatches on it. Replace hands
 * the file over with a rename and Forget, and Cleanup discards whatever temporary file is left.
 */
#include "vexio/VexioDownload.h"

#include <fcntl.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vexio/VexioCodes.h"
#include "vexio/VexioHandle.h"
#include "vexio/VexioLog.h"
#include "vexio/VexioTransferOptions.h"

namespace vexio {

namespace {

// 8 MiB (8,388,608 bytes), used when the options give no part size.
constexpr uint64_t kDefaultPieceSize = 8ULL << 20;

// Writes all of `data` at `offset`; false with `failure` set to a transfer code.
bool WriteAt(int fd, const char* data, size_t size, uint64_t offset, int& failure) {
  // pwrite may write less than asked, so the loop advances data, size and offset until everything
  // is written.
  while (size > 0) {
    const ssize_t put = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // A write that returns 0 bytes is treated as ENOSPC and becomes kCodeDiskFull; a failed
      // write uses its own errno.
      failure = CodeFromErrno(put < 0 ? errno : ENOSPC, kCodeLocalFile);
      return false;
    }
    data += put;
    size -= static_cast<size_t>(put);
    offset += static_cast<uint64_t>(put);
  }
  return true;
}

bool ParseContentRange(const std::string* text, uint64_t& first, uint64_t& last, uint64_t& total) {
  unsigned long long a = 0, b = 0, t = 0;
  if (!text || std::sscanf(text->c_str(), "bytes %llu-%llu/%llu", &a, &b, &t) != 3 || b < a ||
      b >= t)
    return false;
  first = a;
  last = b;
  total = t;
  return true;
}

// One piece of a parallel download: exactly its range, written at its offset
// through a descriptor of its own (a piece stopped while the transfer ends
// may still write; the transfer's descriptor may by then be closed).
class VexioPieceSink : public VexioBodySink {
 public:
  // If duplication fails, fd_ is -1 and Write reports kCodeLocalFile instead of writing.
  VexioPieceSink(int fd, uint64_t first, uint64_t length, uint64_t total)
      : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), first_(first), length_(length), total_(total) {}
  ~VexioPieceSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // Only the exact range counts. For piece 2 of a 20,000,000-byte file with 8 MiB pieces, first_
  // is 16,777,216 and length_ is 3,222,784, so the answer must read "bytes
  // 16777216-19999999/20000000".
  bool Begin(long status, const EntryList& headers) override {
    uint64_t first = 0, last = 0, total = 0;
    if (status != 206 ||
        !ParseContentRange(VexioEntries::Find(headers, "Content-Range"), first, last, total) ||
        first != first_ || last != first_ + length_ - 1 || total != total_) {
      mismatch = true;  // another entity, or not the range asked for
      failure = kCodeConnection;
      return false;
    }
    return true;
  }
  bool Write(const char* data, size_t size) override {
    // More bytes than the piece asked for mean another body, so they are a mismatch; a missing
    // descriptor is a local failure and not a mismatch.
    if (fd_ < 0 || done_ + size > length_) {
      failure = fd_ < 0 ? kCodeLocalFile : kCodeConnection;
      mismatch = fd_ >= 0;
      return false;
    }
    if (!WriteAt(fd_, data, size, first_ + done_, failure)) return false;
    done_ += size;
    return true;
  }
  uint64_t Done() const { return done_; }
  // PieceDone reads this to start the whole download over instead of retrying the piece.
  bool mismatch = false;

 private:
  const int fd_;
  const uint64_t first_;
  const uint64_t length_;
  const uint64_t total_;
  uint64_t done_ = 0;
};

}  // namespace

// The temporary file and what the responses told about it.
class VexioDownloadFile : public VexioBodySink {
 public:
  // Creates "<folder>/.<name>.vexio-XXXXXX"; false with `error` (errno).
  bool Create(const std::string& destination, int* error) {
    // "/data/a.bin" gives "/data/.a.bin.vexio-XXXXXX"; a path without a slash puts the file in the
    // working directory.
    const std::string::size_type slash = destination.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : destination.substr(0, slash + 1);
    const std::string name =
        slash == std::string::npos ? destination : destination.substr(slash + 1);
    std::string pattern = folder + "." + name + ".vexio-XXXXXX";
    // mkostemp fills in the X's in place, which is why path_ is taken from `pattern` afterwards.
    fd_ = ::mkostemp(&pattern[0], O_CLOEXEC);  // O_EXCL and mode 0600
    if (fd_ < 0) {
      *error = errno;
      return false;
    }
    path_ = pattern;
    return true;
  }

  ~VexioDownloadFile() override { Discard(); }

  // Can be called more than once. After Forget, path_ is empty, so the renamed destination is
  // never unlinked.
  void Discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

  // The next leg resumes at Size() (or starts over when `resume` is false).
  void PrepareLeg(bool resume) {
    resume_ = resume;
    if (!resume) written_ = 0;
  }

  bool Begin(long status, const EntryList& headers) override {
    // A 200 to a resume request lands in the else branch and restarts the file at zero. A
    // first-piece leg runs with resume_ false, so its 206 also lands there, which is how the
    // validator of the first answer is captured.
    if (resume_ && status == 206) {
      // "bytes <first>-<last>/<total>": the rest must start where we stopped.
      const std::string* range = VexioEntries::Find(headers, "Content-Range");
      unsigned long long first = 0, last = 0;
      if (!range || std::sscanf(range->c_str(), "bytes %llu-%llu", &first, &last) != 2 ||
          first != written_) {
        failure = kCodeConnection;
        return false;
      }
    } else {
      written_ = 0;  // a whole new body
      // Only a file that holds bytes of an earlier leg is cut: on ext4 a
      // truncation to zero marks the file for writing out in full when it is
      // closed (the "replace by truncate" safeguard), which made closing a
      // fresh 1 GiB download take over half a second.
      if (used_ && ::ftruncate(fd_, 0) != 0) {
        failure = CodeFromErrno(errno, kCodeLocalFile);
        return false;
      }
      const std::string* etag = VexioEntries::Find(headers, "ETag");
      const std::string* modified = VexioEntries::Find(headers, "Last-Modified");
      // ETag is preferred over Last-Modified. An empty validator makes LegDone restart from zero
      // instead of resuming, and makes FirstPieceDone fall back to one request.
      validator_ = etag ? *etag : modified ? *modified : std::string();
    }
    // Lets progress add the leg's expected length to what earlier legs left: resuming at 5,000,000
    // bytes with 15,000,000 to come reports a total of 20,000,000.
    legStart_ = written_;
    return true;
  }

  bool Write(const char* data, size_t size) override {
    // Set only by real bytes, so a leg that wrote nothing leaves the next Begin without a
    // truncate.
    used_ = used_ || size > 0;
    if (!WriteAt(fd_, data, size, written_, failure)) return false;
    written_ += size;
    return true;
  }

  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }
  // Leaves path_ empty so that Discard, and therefore Cleanup, cannot unlink the renamed
  // destination.
  void Forget() {  // renamed into place: nothing to remove any more
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_.clear();
  }
  uint64_t Written() const { return written_; }
  uint64_t LegStart() const { return legStart_; }
  const std::string& Validator() const { return validator_; }

 private:
  int fd_ = -1;
  std::string path_;
  bool resume_ = false;
  bool used_ = false;      // a byte was ever written (the file may not be empty)
  uint64_t written_ = 0;   // bytes in the file
  uint64_t legStart_ = 0;  // bytes in the file when the running leg's body began
  std::string validator_;
};

VexioDownload::VexioDownload(std::shared_ptr<VexioHandle> handle, int priority, void* context,
                             std::string url, std::string path, int type)
    : VexioTransfer(std::move(handle), priority, context),
      url_(std::move(url)),
      path_(std::move(path)),
      type_(type) {
  // The log shows logUrl_ rather than the raw URL.
  logUrl_ = VexioLog::SafeUrl(url_);
}

VexioDownload::~VexioDownload() = default;

void VexioDownload::Start() {
  Log(3, "download " + logUrl_);
  // Only the two transfer types, the priority range from 0 to 4, and a non-empty destination are
  // accepted.
  if ((type_ != vexio_transfer_default && type_ != vexio_transfer_chunked) ||
      Priority() < vexio_priority_0 || Priority() > vexio_priority_4 || path_.empty())
    return Fail(kCodeBadArguments, "invalid transfer type, priority or destination");
  if (url_.empty()) return Fail(kCodeBadUrl, "no URL");
  AskBasics();
  file_ = std::make_shared<VexioDownloadFile>();
  int error = 0;
  // A full disk or exhausted quota is reported as kCodeDiskFull; any other creation error is
  // reported as kCodeDestination.
  if (!file_->Create(path_, &error)) {
    file_.reset();
    return Fail(CodeFromErrno(error, kCodeDestination),
                "the download file cannot be created: " + std::string(std::strerror(error)));
  }
  const VexioTransferOptions options = VexioTransferOptions::Get();
  // A count of 0 or 1 keeps Mode::Single, and the first leg asks for the whole body.
  if (options.parallelRanges > 1) {
    mode_ = Mode::FirstPiece;
    parallel_ = options.parallelRanges;
    pieceSize_ = options.partSize ? options.partSize : kDefaultPieceSize;
  }
  LaunchLeg(false);
}

// Returns false when the leg cannot be made, after Fail, or when Launch reports false.
bool VexioDownload::LaunchLeg(bool resume) {
  VexioLegConfig config;
  config.verb = vexio_get;
  config.url = VexioEntries::AppendQuery(url_, VexioEntries::FormEncode(params_));
  config.headers = headers_;
  if (resume) {
    VexioEntries::Merge(config.headers,
                        {{"Range", "bytes=" + std::to_string(file_->Written()) + "-"},
                         {"If-Range", file_->Validator()}});
  } else if (mode_ == Mode::FirstPiece) {
    // With 8 MiB pieces this asks for "bytes=0-8388607".
    VexioEntries::Merge(config.headers, {{"Range", "bytes=0-" + std::to_string(pieceSize_ - 1)}});
  }
  file_->PrepareLeg(resume);
  config.sink = file_;
  config.bufferSize = 256 * 1024;  // fewer, larger writes for big files
  VexioDownloadFile* file = file_.get();
  // While the first piece runs, the progress total stays 0 because downTotal covers only that
  // piece.
  const bool sizeKnown = mode_ != Mode::FirstPiece;  // a piece's length is not the file's
  std::shared_ptr<VexioLeg> leg = MakeLeg(
      std::move(config), [this, file, sizeKnown](uint64_t, uint64_t, uint64_t, uint64_t downTotal) {
        NoteProgress(file->Written(), downTotal && sizeKnown ? file->LegStart() + downTotal : 0);
      });
  if (!leg) {
    Fail(kCodeNoMemory, std::string());
    return false;
  }
  return Launch(leg);
}

void VexioDownload::LegDone(const std::shared_ptr<VexioLeg>& leg) {
  if (mode_ == Mode::FirstPiece) return FirstPieceDone(leg);
  if (mode_ == Mode::Pieces) return PieceDone(leg);
  const VexioLeg::Result& result = leg->GetResult();
  // Resuming is considered only after a 2xx leg that failed in transport after body bytes arrived,
  // so each resume follows progress.
  if (result.curlCode != 0 && !result.localCode && result.status >= 200 && result.status < 300 &&
      result.bodyBytes > 0) {
    const int code = CodeFromCurl(result.curlCode);
    if (code == kCodeTimedOut || code == kCodeConnection) {
      const uint64_t soFar = file_->Written();
      // A count above 4,294,967,295 bytes is reported as 0xffffffff.
      const uint32_t word = soFar > 0xffffffffULL ? 0xffffffffU : static_cast<uint32_t>(soFar);
      if (AskChunkRetry(VEXIO_CHUNK_PART, resumes_, code, word)) {
        // Without a validator the next leg starts over from byte 0 instead of asking for the rest.
        const bool canResume = !file_->Validator().empty();
        Log(4, "resuming at " + std::to_string(canResume ? soFar : 0) + " bytes after code " +
                   std::to_string(code));
        ++resumes_;
        LaunchLeg(canResume);
        return;
      }
    }
  }
  if (result.curlCode == 0 && !result.localCode && result.status >= 200 && result.status < 300) {
    int code = 0;
    if (!Replace(&code)) return Fail(code, "the destination cannot be replaced");
    // After resumes, the file holds the entity of the first 200, so the final 206 is reported as
    // that 200.
    if (result.status == 206 && resumes_ > 0) {
      // The file holds the whole resource the first answer (200) offered.
      VexioLeg::Result whole = result;
      whole.status = 200;
      return Complete(whole, file_->Written());
    }
  }
  // Every other outcome ends here, including a successful plain leg whose file was just renamed.
  EndWithLeg(*leg, file_->Written());
}

void VexioDownload::FirstPieceDone(const std::shared_ptr<VexioLeg>& leg) {
  const VexioLeg::Result& result = leg->GetResult();
  // A 200, a failure or another status switches to Single and goes through LegDone as if it were
  // one request.
  if (result.curlCode != 0 || result.localCode || result.status != 206) {
    mode_ = Mode::Single;  // a whole answer (200), or a failure handled as for one request
    return LegDone(leg);
  }
  uint64_t first = 0, last = 0;
  const bool described =
      ParseContentRange(VexioEntries::Find(result.headers, "Content-Range"), first, last, total_);
  // The first piece must end at min(pieceSize_, total_) and be fully written. A 3,000,000-byte
  // file with 8 MiB pieces ends at byte 2,999,999, which gives one piece, and FillPieces completes
  // at once.
  if (!described || first != 0 || file_->Validator().empty() ||
      last + 1 != std::min(pieceSize_, total_) || file_->Written() != last + 1)
    return StartOver();
  first_ = result;
  // Rounds up: 20,000,000 bytes in 8,388,608-byte pieces gives 3 pieces.
  pieces_ = static_cast<uint32_t>((total_ + pieceSize_ - 1) / pieceSize_);
  done_.assign(pieces_, false);
  attempts_.assign(pieces_, 0);
  done_[0] = true;
  progress_.Reset(last + 1);
  mode_ = Mode::Pieces;
  Log(4,
      "downloading " + std::to_string(total_) + " bytes in " + std::to_string(pieces_) + " ranges");
  FillPieces();
}

// Pieces before the last are pieceSize_ long; piece 2 of a 20,000,000-byte file is 20,000,000 -
// 16,777,216 = 3,222,784 bytes.
uint64_t VexioDownload::PieceLength(uint32_t piece) const {
  return std::min(pieceSize_, total_ - static_cast<uint64_t>(piece) * pieceSize_);
}

void VexioDownload::FillPieces() {
  while (inFlight_ < parallel_ && nextPiece_ < pieces_)
    if (!LaunchPiece(nextPiece_++)) return;
  // The transfer completes only when nothing is in flight and every piece is marked done.
  if (inFlight_ > 0) return;
  for (bool done : done_)
    if (!done) return;
  int code = 0;
  if (!Replace(&code)) return Fail(code, "the destination cannot be replaced");
  // The first answer describes the file; the caller sees it whole.
  VexioLeg::Result whole = first_;
  whole.status = 200;
  whole.reason = "OK";
  EntryList headers;
  for (const Entry& header : first_.headers)
    if (strcasecmp(header.first.c_str(), "Content-Range") != 0 &&
        strcasecmp(header.first.c_str(), "Content-Length") != 0)
      headers.push_back(header);
  headers.emplace_back("Content-Length", std::to_string(total_));
  whole.headers = std::move(headers);
  Complete(whole, total_);
}

bool VexioDownload::LaunchPiece(uint32_t piece) {
  const uint64_t first = static_cast<uint64_t>(piece) * pieceSize_;
  const uint64_t length = PieceLength(piece);
  VexioLegConfig config;
  config.verb = vexio_get;
  config.url = VexioEntries::AppendQuery(url_, VexioEntries::FormEncode(params_));
  config.headers = headers_;
  VexioEntries::Merge(config.headers, {{"Range", "bytes=" + std::to_string(first) + "-" +
                                                     std::to_string(first + length - 1)},
                                       {"If-Range", file_->Validator()}});
  // Each piece gets a sink of its own, so its byte count and mismatch flag are separate from the
  // other pieces'.
  config.sink = std::make_shared<VexioPieceSink>(file_->Fd(), first, length, total_);
  config.bufferSize = 256 * 1024;
  // The transfer may be gone while a stopped piece still reports progress.
  std::weak_ptr<VexioTransfer> weak = weak_from_this();
  std::shared_ptr<VexioLeg> leg =
      MakeLeg(std::move(config), [weak, piece](uint64_t, uint64_t, uint64_t downNow, uint64_t) {
        if (std::shared_ptr<VexioTransfer> self = weak.lock())
          static_cast<VexioDownload*>(self.get())->ReportPiece(piece, downNow);
      });
  if (!leg) {
    Fail(kCodeNoMemory, std::string());
    return false;
  }
  // PieceDone finds the piece through this map; a leg missing from the map is ignored there.
  legPieces_[leg.get()] = piece;
  ++inFlight_;
  return Launch(leg);
}

void VexioDownload::ReportPiece(uint32_t piece, uint64_t received) {
  NoteProgress(progress_.Moved(piece, received, total_), total_);
}

void VexioDownload::PieceDone(const std::shared_ptr<VexioLeg>& leg) {
  const auto found = legPieces_.find(leg.get());
  if (found == legPieces_.end()) return;
  const uint32_t piece = found->second;
  legPieces_.erase(found);
  --inFlight_;
  const VexioLeg::Result& result = leg->GetResult();
  const auto* sink = static_cast<const VexioPieceSink*>(leg->Config().sink.get());
  // A 206 that ended early without a transfer error is not whole and falls to the retry branch as
  // kCodeConnection.
  const bool whole = result.curlCode == 0 && !result.localCode && result.status == 206 &&
                     sink->Done() == PieceLength(piece);
  progress_.Ended(piece, whole, PieceLength(piece));
  if (whole) {
    done_[piece] = true;
  } else if (sink->mismatch) {
    startOver_ = true;
  } else if (!startOver_) {
    // Local errors and non-2xx statuses end the transfer without asking for a retry.
    if (result.localCode || result.status >= 300) return EndWithLeg(*leg, 0);
    const int code = result.curlCode ? CodeFromCurl(result.curlCode) : kCodeConnection;
    if ((code == kCodeTimedOut || code == kCodeConnection) &&
        AskChunkRetry(VEXIO_CHUNK_PART, piece, code, attempts_[piece]++)) {
      Log(4, "range " + std::to_string(piece) + " again after code " + std::to_string(code));
      // LaunchPiece counts the piece in flight again; its result is not checked here.
      LaunchPiece(piece);
      return;
    }
    return EndWithLeg(*leg, 0);
  }
  if (!startOver_) return FillPieces();
  if (inFlight_ == 0) StartOver();
}

void VexioDownload::StartOver() {
  Log(4, "the ranges do not fit together; downloading the file as one request");
  // LaunchLeg(false) gives a whole new body; Begin truncates the file if earlier legs wrote to it.
  mode_ = Mode::Single;
  startOver_ = false;
  LaunchLeg(false);
}

// The temporary file sits in the destination's folder, so the rename replaces the destination in
// one step and no partial destination is ever visible.
bool VexioDownload::Replace(int* code) {
  struct stat st;
  // A replaced file keeps its permissions; a new one stays private.
  if (::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    ::fchmod(file_->Fd(), st.st_mode & 07777);
  if (::rename(file_->Path().c_str(), path_.c_str()) != 0) {
    *code = CodeFromErrno(errno, kCodeDestination);
    return false;
  }
  file_->Forget();
  return true;
}

void VexioDownload::Cleanup() {
  // file_ is null when creation failed; after a successful Replace, Discard finds nothing to
  // remove.
  if (file_) file_->Discard();
}

}  // namespace vexio
