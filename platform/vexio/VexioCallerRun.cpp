#include "vexio/VexioCallerRun.h"

#include <curl/curl.h>

#include "vexio/VexioLeg.h"

namespace vexio {

namespace {

// The longest sleep without news; libcurl shortens it for its own timers and
// a stop wakes it.
constexpr int kMaxWaitMs = 1000;

// This thread's multi handle and the connections it keeps, closed when the
// thread ends.
struct ThreadMulti {
  CURLM* multi = nullptr;
  ~ThreadMulti() {
    if (multi) curl_multi_cleanup(multi);
  }
  CURLM* Get() {
    if (!multi) multi = curl_multi_init();
    return multi;
  }
};

thread_local ThreadMulti tMulti;
thread_local std::shared_ptr<VexioLeg> tLeft;

}  // namespace

void VexioCallerRun::Leave(const std::shared_ptr<VexioLeg>& leg) {
  // One start call leaves one leg, and its caller runs it before starting
  // another; should one still be waiting, it runs first.
  if (tLeft) RunLeft();
  tLeft = leg;
}

void VexioCallerRun::RunLeft() {
  std::shared_ptr<VexioLeg> leg = std::move(tLeft);
  tLeft.reset();
  if (!leg) return;
  CURLM* multi = tMulti.Get();
  CURL* easy = static_cast<CURL*>(leg->Easy());
  int code = CURLE_OK;
  bool cancelled = false;
  if (!leg->BeginRun(multi)) {
    code = CURLE_ABORTED_BY_CALLBACK;
    cancelled = true;
  } else if (!multi || curl_multi_add_handle(multi, easy) != CURLM_OK) {
    code = CURLE_OUT_OF_MEMORY;
  } else {
    for (bool done = false; !done;) {
      if (leg->StopRequested()) {
        code = CURLE_ABORTED_BY_CALLBACK;
        cancelled = true;
        break;
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
          code = message->data.result;
          done = true;
        }
      }
      if (!done) curl_multi_poll(multi, nullptr, 0, kMaxWaitMs, nullptr);
    }
    curl_multi_remove_handle(multi, easy);
  }
  leg->EndRun();
  leg->Conclude(code, cancelled);
  leg->Done();
}

}  // namespace vexio
