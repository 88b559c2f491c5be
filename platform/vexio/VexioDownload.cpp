#include "vexio/VexioDownload.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vexio/VexioCodes.h"
#include "vexio/VexioHandle.h"
#include "vexio/VexioLog.h"

namespace vexio {

// The temporary file and what the responses told about it.
class VexioDownloadFile : public VexioBodySink {
 public:
  // Creates "<folder>/.<name>.vexio-XXXXXX"; false with `error` (errno).
  bool Create(const std::string& destination, int* error) {
    const std::string::size_type slash = destination.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : destination.substr(0, slash + 1);
    const std::string name =
        slash == std::string::npos ? destination : destination.substr(slash + 1);
    std::string pattern = folder + "." + name + ".vexio-XXXXXX";
    fd_ = ::mkostemp(&pattern[0], O_CLOEXEC);  // O_EXCL and mode 0600
    if (fd_ < 0) {
      *error = errno;
      return false;
    }
    path_ = pattern;
    return true;
  }

  ~VexioDownloadFile() override { Discard(); }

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
      validator_ = etag ? *etag : modified ? *modified : std::string();
    }
    legStart_ = written_;
    return true;
  }

  bool Write(const char* data, size_t size) override {
    while (size > 0) {
      const ssize_t put = ::pwrite(fd_, data, size, static_cast<off_t>(written_));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        failure = CodeFromErrno(put < 0 ? errno : ENOSPC, kCodeLocalFile);
        return false;
      }
      data += put;
      size -= static_cast<size_t>(put);
      written_ += static_cast<uint64_t>(put);
      used_ = true;
    }
    return true;
  }

  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }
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
  logUrl_ = VexioLog::SafeUrl(url_);
}

VexioDownload::~VexioDownload() = default;

void VexioDownload::Start() {
  Log(3, "download " + logUrl_);
  if ((type_ != vexio_transfer_default && type_ != vexio_transfer_chunked) ||
      Priority() < vexio_priority_0 || Priority() > vexio_priority_4 || path_.empty())
    return Fail(kCodeBadArguments, "invalid transfer type, priority or destination");
  if (url_.empty()) return Fail(kCodeBadUrl, "no URL");
  AskBasics();
  file_ = std::make_shared<VexioDownloadFile>();
  int error = 0;
  if (!file_->Create(path_, &error)) {
    file_.reset();
    return Fail(CodeFromErrno(error, kCodeDestination),
                "the download file cannot be created: " + std::string(std::strerror(error)));
  }
  LaunchLeg(false);
}

bool VexioDownload::LaunchLeg(bool resume) {
  VexioLegConfig config;
  config.verb = vexio_get;
  config.url = VexioEntries::AppendQuery(url_, VexioEntries::FormEncode(params_));
  config.headers = headers_;
  if (resume) {
    VexioEntries::Merge(config.headers,
                        {{"Range", "bytes=" + std::to_string(file_->Written()) + "-"},
                         {"If-Range", file_->Validator()}});
  }
  file_->PrepareLeg(resume);
  config.sink = file_;
  config.bufferSize = 256 * 1024;  // fewer, larger writes for big files
  VexioDownloadFile* file = file_.get();
  std::shared_ptr<VexioLeg> leg =
      MakeLeg(std::move(config), [this, file](uint64_t, uint64_t, uint64_t, uint64_t downTotal) {
        NoteProgress(file->Written(), downTotal ? file->LegStart() + downTotal : 0);
      });
  if (!leg) {
    Fail(kCodeNoMemory, std::string());
    return false;
  }
  return Launch(leg);
}

void VexioDownload::LegDone(const std::shared_ptr<VexioLeg>& leg) {
  const VexioLeg::Result& result = leg->GetResult();
  if (result.curlCode != 0 && !result.localCode && result.status >= 200 && result.status < 300 &&
      result.bodyBytes > 0) {
    const int code = CodeFromCurl(result.curlCode);
    if (code == kCodeTimedOut || code == kCodeConnection) {
      const uint64_t soFar = file_->Written();
      const uint32_t word = soFar > 0xffffffffULL ? 0xffffffffU : static_cast<uint32_t>(soFar);
      if (AskChunkRetry(VEXIO_CHUNK_PART, resumes_, code, word)) {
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
    if (result.status == 206 && resumes_ > 0) {
      // The file holds the whole resource the first answer (200) offered.
      VexioLeg::Result whole = result;
      whole.status = 200;
      return Complete(whole, file_->Written());
    }
  }
  EndWithLeg(*leg, file_->Written());
}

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
  if (file_) file_->Discard();
}

}  // namespace vexio
