/*
 * Runs one request of any verb as a single leg. Start asks the caller for the timeout, headers,
 * parameters and body size, builds the leg's config with a body source and a callback sink, and
 * launches it. LegDone turns the finished leg into the final callback.
 */
#include "vexio/VexioRequest.h"

#include "vexio/VexioBodies.h"
#include "vexio/VexioCodes.h"
#include "vexio/VexioHandle.h"
#include "vexio/VexioLog.h"

namespace vexio {

namespace {
// Indexed directly by the verb value, so the order follows the verb codes from vexio_put to
// vexio_options.
constexpr const char* kVerbNames[] = {"PUT", "POST", "GET", "DELETE", "HEAD", "OPTIONS"};
}

VexioRequest::VexioRequest(std::shared_ptr<VexioHandle> handle, int priority, void* context,
                           int verb, std::string url, bool compress)
    : VexioTransfer(std::move(handle), priority, context),
      verb_(verb),
      url_(std::move(url)),
      compress_(compress) {
  logUrl_ = VexioLog::SafeUrl(url_);
}

// Out-of-range verbs are named "request", so Start can write its log line before it checks them.
const char* VexioRequest::Name() const {
  return verb_ >= vexio_put && verb_ <= vexio_options ? kVerbNames[verb_] : "request";
}

void VexioRequest::Start() {
  Log(3, std::string(Name()) + " " + logUrl_);
  // Checked after logging, so a rejected call still shows in the log; Fail then delivers the error
  // callback.
  if (verb_ < vexio_put || verb_ > vexio_options || Priority() < vexio_priority_0 ||
      Priority() > vexio_priority_4)
    return Fail(kCodeBadArguments, "invalid verb or priority");
  if (url_.empty()) return Fail(kCodeBadUrl, "no URL");
  AskBasics();

  uint64_t bodySize = 0;
  const bool mayHaveBody =
      verb_ == vexio_put || verb_ == vexio_post || verb_ == vexio_delete || verb_ == vexio_options;
  vexio_write_callback write = Callbacks().write.load();
  // The write callback is asked for the size with VEXIO_WRITE_SIZE; no callback, a closed handle
  // or no answer leaves 0, which means no body.
  if (mayHaveBody && write && MayCall())
    write(HandleKey(), VEXIO_WRITE_SIZE, nullptr, 0, &bodySize, context_);

  VexioLegConfig config;
  config.verb = verb_;
  config.compress = compress_;
  config.headers = headers_;
  const std::string form = VexioEntries::FormEncode(params_);
  // A POST or PUT without its own body still uploads: the form-encoded parameters, even if empty,
  // become the body, with a form Content-Type unless the caller set one.
  if ((verb_ == vexio_post || verb_ == vexio_put) && bodySize == 0) {
    config.url = url_;
    if (!form.empty() && !VexioEntries::Find(config.headers, "Content-Type"))
      config.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    config.body.reset(new VexioMemorySource(form));
  } else {
    // In all other cases the parameters go into the query, and a reported size makes the write
    // callback the body source.
    config.url = VexioEntries::AppendQuery(url_, form);
    if (bodySize > 0)
      config.body.reset(
          new VexioCallbackSource(Callbacks().write, HandleKey(), context_, bodySize));
  }
  config.sink = std::make_shared<VexioCallbackSink>(Callbacks().read, HandleKey(), context_);

  std::shared_ptr<VexioLeg> leg =
      MakeLeg(std::move(config), [this](uint64_t, uint64_t, uint64_t down, uint64_t downTotal) {
        NoteProgress(down, downTotal);
      });
  if (!leg) return Fail(kCodeNoMemory, std::string());
  Launch(leg);
}

void VexioRequest::LegDone(const std::shared_ptr<VexioLeg>& leg) {
  // The bytes handed to the read callback count as moved.
  EndWithLeg(*leg, leg->GetResult().bodyBytes);
}

}  // namespace vexio
