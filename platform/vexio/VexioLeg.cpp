/*
 * Turns a VexioLegConfig into a configured libcurl easy handle and turns libcurl's callbacks into
 * the leg's Result. Setup takes a handle from VexioEasyPool, sets its options and points the
 * header, write, read, seek and progress callbacks at this leg. While the handle runs, libcurl
 * calls OnHeader, OnWrite, OnRead, OnSeek and OnProgress as bytes move. Conclude then reads the
 * final figures from the handle and returns it to the pool, and Done hands the leg to its done
 * function once. A leg run by its caller uses BeginRun, StopRequested, EndRun and StopByCaller to
 * agree on a stop with the thread running it.
 */
#include "vexio/VexioLeg.h"

#include <curl/curl.h>

#include <cstring>

#include "vexio/VexioCodes.h"
#include "vexio/VexioDriver.h"
#include "vexio/VexioEasyPool.h"
#include "vexio/VexioTrust.h"

namespace vexio {

namespace {

// Maps a vexio verb code to its HTTP method; vexio_get and any code not listed yield "GET".
const char* VerbName(int verb) {
  switch (verb) {
    case vexio_put:
      return "PUT";
    case vexio_post:
      return "POST";
    case vexio_delete:
      return "DELETE";
    case vexio_head:
      return "HEAD";
    case vexio_options:
      return "OPTIONS";
    default:
      return "GET";
  }
}

// Drops leading blanks and tabs and trailing blanks, tabs, CR and LF, so "  text/html\r\n" becomes
// "text/html"; an all-blank range gives an empty string.
std::string Trim(const char* begin, const char* end) {
  while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
  while (end > begin && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n'))
    --end;
  return std::string(begin, end);
}

// Builds libcurl's proxy address: ("proxy", 8080) gives "proxy:8080", a port of 0 or less leaves
// just "proxy", and an empty host gives an empty string, which as CURLOPT_PROXY means no proxy.
std::string HostPort(const std::string& host, int port) {
  if (host.empty()) return std::string();
  return port > 0 ? host + ":" + std::to_string(port) : host;
}

}  // namespace

// The constructor is private, so make_shared cannot be used here; a leg whose Setup fails is
// dropped at once and the caller gets null.
std::shared_ptr<VexioLeg> VexioLeg::Create(VexioLegConfig config, ProgressFn progress,
                                           DoneFn done) {
  std::shared_ptr<VexioLeg> leg(
      new VexioLeg(std::move(config), std::move(progress), std::move(done)));
  if (!leg->Setup()) return nullptr;
  return leg;
}

VexioLeg::VexioLeg(VexioLegConfig config, ProgressFn progress, DoneFn done)
    : config_(std::move(config)), progress_(std::move(progress)), done_(std::move(done)) {}

// Covers a leg that never reached Conclude; after Conclude the header list pointer is already
// null.
VexioLeg::~VexioLeg() {
  VexioEasyPool::Instance().Give(easy_);
  if (headerList_) curl_slist_free_all(static_cast<curl_slist*>(headerList_));
}

bool VexioLeg::Setup() {
  // A pooled handle comes reset to libcurl's defaults: everything below is
  // set for this leg alone.
  CURL* easy = static_cast<CURL*>(VexioEasyPool::Instance().Take());
  // Null when the pool cannot provide a handle; Create then returns null.
  if (!easy) return false;
  easy_ = easy;
  // Attaches the driver's share handle, so this handle uses whatever data that share is set to
  // share between legs.
  curl_easy_setopt(easy, CURLOPT_SHARE, static_cast<CURLSH*>(VexioDriver::Instance().Share()));
  curl_easy_setopt(easy, CURLOPT_URL, config_.url.c_str());
  // Keeps libcurl from using signals, as it needs when handles run on threads other than the main
  // one.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // libcurl writes its failure text here, and Conclude prefers it to curl_easy_strerror; as a
  // member it lives as long as the handle is in use.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer_);
  // Any other URL scheme makes the leg fail inside libcurl.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed: a 3xx answer becomes the leg's status, its body goes to errorBody,
  // and EndWithLeg turns it into an HTTP failure.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Asks for HTTP/2 over TLS and stays on HTTP/1.1 for plain http URLs.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Waiting for a connection to offer multiplexing pays only over TLS, where
  // ALPN tells at once; on plain HTTP/1.1 a hanging answer would hold every
  // other request to that host back.
  if (config_.url.compare(0, 8, "https://") == 0) curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  // Zero keeps libcurl's default receive buffer.
  if (config_.bufferSize)
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(config_.bufferSize));

  // Time-out: bounds the connect phase and any stretch of that length that
  // moves less than 1 KiB/s, never a transfer that keeps moving.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, config_.timeoutSeconds);
  // With the default of 60, a download averaging under 1024 bytes a second over any 60 seconds
  // ends with a time-out.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, config_.timeoutSeconds);

  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 makes libcurl check that the certificate matches the host name; a failed check ends the leg
  // with a curl error.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // With no anchors, or an empty VexioTrust, libcurl's default CA store applies.
  if (config_.trust && !config_.trust->Empty()) {
    // See VexioTrust: the CA file keeps connections and TLS sessions made
    // with the anchors apart from those made without them.
    curl_easy_setopt(easy, CURLOPT_CAINFO, config_.trust->PrimaryFile().c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, VexioTrust::SystemFolder().c_str());
    // AddToContext gets the VexioTrust through CTX_DATA; the const_cast is needed only because
    // libcurl takes a plain void*, and config_ holds the shared_ptr for as long as the leg exists.
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &VexioTrust::AddToContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<VexioTrust*>(config_.trust.get()));
  }

  // An empty string offers every encoding libcurl supports and has it decode the answer, so the
  // sink and bodyBytes see decoded bytes.
  if (config_.compress) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  // Zero means no limit, so the option stays unset.
  if (config_.upBytesPerSecond)
    curl_easy_setopt(easy, CURLOPT_MAX_SEND_SPEED_LARGE,
                     static_cast<curl_off_t>(config_.upBytesPerSecond));
  if (config_.downBytesPerSecond)
    curl_easy_setopt(easy, CURLOPT_MAX_RECV_SPEED_LARGE,
                     static_cast<curl_off_t>(config_.downBytesPerSecond));

  const VexioProxySettings& proxy = config_.proxy;
  // Type 2 (the default) and any other value set no proxy, leaving libcurl to read the *_proxy
  // environment variables.
  if (proxy.type == 0) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // also ignores *_proxy variables
  } else if (proxy.type == 1) {
    const bool https = config_.url.compare(0, 8, "https://") == 0;
    // An https URL uses secureHost when one is set; otherwise, and for http, host and port are
    // used. An empty result disables the proxy.
    std::string address = https && !proxy.secureHost.empty()
                              ? HostPort(proxy.secureHost, proxy.securePort)
                              : HostPort(proxy.host, proxy.port);
    curl_easy_setopt(easy, CURLOPT_PROXY, address.c_str());
    // Credentials go only with a user name; the password is then sent even when empty.
    if (!proxy.user.empty()) {
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
    }
  }

  const int verb = config_.verb;
  // A body turns on upload mode, whose default method is PUT; any other verb goes through
  // CUSTOMREQUEST with the same body. For example, a POST with a 12-byte body gets UPLOAD 1,
  // INFILESIZE 12 and "POST".
  if (config_.body) {
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    // libcurl sends this size as the Content-Length.
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(config_.body->Size()));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &VexioLeg::OnRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, this);
    // Lets libcurl rewind the body when it has to resend it; see VexioBodySource::Seek.
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &VexioLeg::OnSeek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024L);
    if (verb != vexio_put) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, VerbName(verb));
  } else if (verb == vexio_head) {
    // HEAD asks for no body, so OnWrite does not run and Conclude supplies the status.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (verb != vexio_get) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, VerbName(verb));
  }

  curl_slist* list = nullptr;
  // Expect: 100-continue would stall each body for a second on servers that
  // do not answer it.
  list = curl_slist_append(list, "Expect:");
  // Headers the filter refuses are skipped; if an append fails, the list keeps the headers added
  // so far.
  for (const Entry& header : config_.headers) {
    if (!VexioEntries::HeaderAllowed(header)) continue;
    // "Name;" is libcurl's form for a header with an empty value.
    std::string line =
        header.second.empty() ? header.first + ";" : header.first + ": " + header.second;
    // On failure curl_slist_append returns null and leaves the old list intact, so the old pointer
    // remains the one to keep.
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) break;
    list = grown;
  }
  // libcurl reads the list during the transfer without owning it, so the leg keeps it until
  // Conclude or the destructor frees it.
  headerList_ = list;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &VexioLeg::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &VexioLeg::OnWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  // Zero turns the transfer-info callback on; libcurl does not call it otherwise.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &VexioLeg::OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  // Code that holds only the easy handle can get back to this leg through CURLINFO_PRIVATE.
  curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  return true;
}

// libcurl passes one whole header line per call, CRLF included. A return value other than the
// length aborts the transfer, so every line is accepted.
size_t VexioLeg::OnHeader(char* data, size_t size, size_t count, void* self) {
  VexioLeg& leg = *static_cast<VexioLeg*>(self);
  const size_t length = size * count;
  const char* end = data + length;
  // For a status line such as "HTTP/1.1 404 Not Found\r\n", the first space ends the version and
  // the second ends the code, so "Not Found" becomes the reason. "HTTP/2 200\r\n" has no second
  // space and leaves the reason empty; the code itself is read from libcurl later.
  if (length >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
    // A new response (after 1xx interim ones): only the final one counts.
    leg.result_.headers.clear();
    leg.result_.reason.clear();
    const char* space = static_cast<const char*>(std::memchr(data, ' ', length));
    if (space) {
      const char* reason = static_cast<const char*>(std::memchr(space + 1, ' ', end - space - 1));
      if (reason) leg.result_.reason = Trim(reason + 1, end);
    }
  } else if (length > 0 && (data[0] == ' ' || data[0] == '\t')) {
    if (!leg.result_.headers.empty()) leg.result_.headers.back().second += " " + Trim(data, end);
  } else {
    // Lines without a colon, such as the empty line that ends the headers, are ignored.
    const char* colon = static_cast<const char*>(std::memchr(data, ':', length));
    if (colon)
      leg.result_.headers.emplace_back(std::string(static_cast<const char*>(data), colon),
                                       Trim(colon + 1, end));
  }
  return length;
}

// Runs for each chunk of the response body; the first chunk decides where the whole body goes.
size_t VexioLeg::OnWrite(char* data, size_t size, size_t count, void* self) {
  VexioLeg& leg = *static_cast<VexioLeg*>(self);
  const size_t length = size * count;
  Result& result = leg.result_;
  // The status is read at the first body byte, when the final response's headers are complete,
  // after any 1xx answers.
  if (!result.bodyStarted) {
    result.bodyStarted = true;
    long status = 0;
    curl_easy_getinfo(static_cast<CURL*>(leg.easy_), CURLINFO_RESPONSE_CODE, &status);
    result.status = status;
    // A 2xx body goes to the sink when there is one; without a sink it is dropped and not counted.
    leg.toSink_ = status < 300 && leg.config_.sink;
    // A sink that refuses the start aborts the leg, which libcurl then ends with a write error;
    // localCode lets EndWithLeg report the sink's own code instead.
    if (leg.toSink_ && !leg.config_.sink->Begin(status, result.headers)) {
      result.localCode = leg.config_.sink->failure;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  // Error bodies are kept up to kMaxErrorBody and the rest is dropped, while returning the full
  // length keeps the transfer going. With 1048000 bytes kept, a 1000-byte chunk adds 576 bytes and
  // later chunks add none.
  if (result.status >= 300) {
    const size_t room = kMaxErrorBody - result.errorBody.size();
    result.errorBody.append(data, length < room ? length : room);
    return length;
  }
  if (leg.toSink_) {
    if (!leg.config_.sink->Write(data, length)) {
      result.localCode = leg.config_.sink->failure;
      return CURL_WRITEFUNC_ERROR;
    }
    // Counts only what the sink accepted; for a plain request EndWithLeg reports this as the bytes
    // moved.
    result.bodyBytes += length;
  }
  return length;
}

// A failing source sets localCode and aborts the upload; 0 from Read ends the body.
size_t VexioLeg::OnRead(char* buffer, size_t size, size_t count, void* self) {
  VexioLeg& leg = *static_cast<VexioLeg*>(self);
  const size_t got = leg.config_.body->Read(buffer, size * count);
  if (got == VexioBodySource::kFailed) {
    leg.result_.localCode = leg.config_.body->failure;
    return CURL_READFUNC_ABORT;
  }
  return got;
}

int VexioLeg::OnSeek(void* self, int64_t offset, int origin) {
  VexioLeg& leg = *static_cast<VexioLeg*>(self);
  // Only absolute, non-negative offsets are passed on. Anything else, and a failed Seek, answers
  // CANTSEEK, which leaves it to libcurl whether it can do without.
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  return leg.config_.body->Seek(static_cast<uint64_t>(offset)) ? CURL_SEEKFUNC_OK
                                                               : CURL_SEEKFUNC_CANTSEEK;
}

// Reorders libcurl's (down, up) figures into the (up, down) order of ProgressFn. Returning 0 keeps
// the transfer running, so the leg never aborts from here.
int VexioLeg::OnProgress(void* self, int64_t dlTotal, int64_t dlNow, int64_t ulTotal,
                         int64_t ulNow) {
  VexioLeg& leg = *static_cast<VexioLeg*>(self);
  if (leg.progress_)
    leg.progress_(static_cast<uint64_t>(ulNow), static_cast<uint64_t>(ulTotal),
                  static_cast<uint64_t>(dlNow), static_cast<uint64_t>(dlTotal));
  return 0;
}

// Runs once the transfer has ended, however it ended. The status is read again because OnWrite
// never runs for a HEAD, an empty body or a failure before the body.
void VexioLeg::Conclude(int curlCode, bool cancelled) {
  CURL* easy = static_cast<CURL*>(easy_);
  result_.cancelled = cancelled;
  result_.curlCode = curlCode;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  result_.status = status;
  // Counts the new connections this leg opened; 0 means it reused one.
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &result_.newConnections);
  curl_off_t uploaded = 0;
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  result_.uploaded = static_cast<uint64_t>(uploaded);
  // A cancelled leg carries no message. libcurl's buffer text is used when filled, and the generic
  // text for the code otherwise.
  if (curlCode != CURLE_OK && !cancelled)
    result_.message =
        errorBuffer_[0] ? errorBuffer_ : curl_easy_strerror(static_cast<CURLcode>(curlCode));
  // Back before the outcome is handed on, so that a request started from
  // the final callback already finds it.
  VexioEasyPool::Instance().Give(easy);
  easy_ = nullptr;
  curl_slist_free_all(static_cast<curl_slist*>(headerList_));
  headerList_ = nullptr;
  // Set last, after the handle and list are released, so a thread that sees true also sees the
  // finished result.
  concluded_.store(true);
}

// Because it takes the mutex, a stop either comes before BeginRun, which then refuses to run, or
// finds runMulti_ set and wakes that multi handle's wait so the run can see the stop.
void VexioLeg::StopByCaller() {
  std::lock_guard<std::mutex> lock(runMutex_);
  stopRequested_ = true;
  if (runMulti_) curl_multi_wakeup(static_cast<CURLM*>(runMulti_));
}

// A stop requested before this point means the run never starts.
bool VexioLeg::BeginRun(void* multi) {
  std::lock_guard<std::mutex> lock(runMutex_);
  if (stopRequested_) return false;
  runMulti_ = multi;
  return true;
}

bool VexioLeg::StopRequested() {
  std::lock_guard<std::mutex> lock(runMutex_);
  return stopRequested_;
}

// From here on a stop only sets the flag; no multi handle is woken.
void VexioLeg::EndRun() {
  std::lock_guard<std::mutex> lock(runMutex_);
  runMulti_ = nullptr;
}

// done_ is moved out first, so a second call finds nothing. Clearing progress_ stops further
// progress calls and drops what both functions captured. shared_from_this keeps the leg alive
// while the done function runs, which is why legs exist only inside the shared_ptr made by Create.
void VexioLeg::Done() {
  DoneFn done = std::move(done_);
  done_ = nullptr;
  progress_ = nullptr;
  if (done) done(shared_from_this());
}

}  // namespace vexio
