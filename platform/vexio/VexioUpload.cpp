/*
 * Uploads one local file as the body of a single request. Start runs Prepare, which checks the
 * arguments, opens the file and asks the basics. StartSingle then builds one leg over the whole
 * file, with the form-encoded parameters appended to the URL, and launches it. LegDone reports
 * that leg's outcome, counting the file size as the bytes moved. MakeFileLeg and MakeEmptyLeg
 * record the failure themselves when no leg can be made, so their callers only have to skip the
 * launch.
 */
#include "vexio/VexioUpload.h"

#include <cstring>

#include "vexio/VexioCodes.h"
#include "vexio/VexioHandle.h"
#include "vexio/VexioLog.h"

namespace vexio {

VexioUpload::VexioUpload(std::shared_ptr<VexioHandle> handle, int priority, void* context, int verb,
                         std::string url, std::string path, int type)
    : VexioTransfer(std::move(handle), priority, context),
      verb_(verb),
      url_(std::move(url)),
      path_(std::move(path)),
      type_(type) {
  logUrl_ = VexioLog::SafeUrl(url_);
}

bool VexioUpload::Prepare() {
  Log(3, "upload " + logUrl_);
  const bool verbCarriesBody =
      verb_ == vexio_put || verb_ == vexio_post || verb_ == vexio_delete || verb_ == vexio_options;
  // The argument checks run before the URL check, so a bad verb with an empty URL fails as bad
  // arguments, not as a bad URL.
  if (!verbCarriesBody || (type_ != vexio_transfer_default && type_ != vexio_transfer_chunked) ||
      Priority() < vexio_priority_0 || Priority() > vexio_priority_4 || path_.empty()) {
    Fail(kCodeBadArguments, "invalid verb, transfer type, priority or source");
    return false;
  }
  if (url_.empty()) {
    Fail(kCodeBadUrl, "no URL");
    return false;
  }
  // On a failed open, `error` receives the errno, which is turned into text for the failure
  // message.
  int error = 0;
  file_ = VexioSourceFile::Open(path_, &error);
  if (!file_) {
    Fail(kCodeLocalFile, "the source file cannot be read: " + std::string(std::strerror(error)));
    return false;
  }
  AskBasics();
  return true;
}

void VexioUpload::Start() {
  if (Prepare()) StartSingle(headers_);
}

std::shared_ptr<VexioLeg> VexioUpload::MakeFileLeg(int verb, const std::string& url,
                                                   EntryList headers, uint64_t first,
                                                   uint64_t length, VexioLeg::ProgressFn progress) {
  VexioLegConfig config;
  config.verb = verb;
  config.url = url;
  config.headers = std::move(headers);
  config.body.reset(new VexioFileSource(file_, first, length));
  const uint64_t total = file_->Size();
  // The default mapping shifts the leg's sent bytes by `first` and measures them against the whole
  // file. For example, a part starting at 8 MiB that has sent 1 MiB reports 9 MiB of the file
  // size.
  if (!progress)
    progress = [this, first, total](uint64_t up, uint64_t, uint64_t, uint64_t) {
      NoteProgress(first + up, total);
    };
  std::shared_ptr<VexioLeg> leg = MakeLeg(std::move(config), std::move(progress));
  if (!leg) Fail(kCodeNoMemory, std::string());
  return leg;
}

std::shared_ptr<VexioLeg> VexioUpload::MakeEmptyLeg(int verb, const std::string& url,
                                                    EntryList headers) {
  VexioLegConfig config;
  config.verb = verb;
  config.url = url;
  config.headers = std::move(headers);
  config.body.reset(new VexioMemorySource(std::string()));
  std::shared_ptr<VexioLeg> leg = MakeLeg(std::move(config), nullptr);
  if (!leg) Fail(kCodeNoMemory, std::string());
  return leg;
}

void VexioUpload::StartSingle(const EntryList& headers) {
  const std::string url = VexioEntries::AppendQuery(url_, VexioEntries::FormEncode(params_));
  if (std::shared_ptr<VexioLeg> leg = MakeFileLeg(verb_, url, headers, 0, file_->Size()))
    Launch(leg);
}

void VexioUpload::LegDone(const std::shared_ptr<VexioLeg>& leg) { EndWithLeg(*leg, file_->Size()); }

}  // namespace vexio
