#pragma once
// One HTTP request on the wire: a libcurl easy handle with its options, its
// request body source and response body sink, and what came back. A transfer
// runs one leg for a plain request, several one after another for a resumed
// download, and several at once for the parts of a chunked upload or the
// ranges of a parallel download.
//
// Lifetime and threads: a transfer builds the leg on a callback thread
// (Create), hands it to the driver, and reads Result after the leg's done
// function ran. Between those points only the driver thread touches the leg;
// the source, sink and progress function therefore run on the driver thread
// and must be quick. The hand-over through the driver's command queue and the
// transfer's own queue orders these accesses; `concluded_` is atomic because
// the driver checks it for legs it has already finished. A leg marked
// MarkByCaller runs on the thread that started it instead (VexioCallerRun);
// `runMutex_` guards its stop request and the multi handle a stop must wake.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "vexio/VexioEntries.h"

namespace vexio {

class VexioTrust;

// Request body. Read returns the bytes copied, 0 at the end, or kFailed after
// setting `failure` to a transfer code.
class VexioBodySource {
 public:
  static constexpr size_t kFailed = static_cast<size_t>(-1);
  virtual ~VexioBodySource() = default;
  virtual uint64_t Size() const = 0;
  virtual size_t Read(char* buffer, size_t capacity) = 0;
  // Restarts at `offset` bytes into the body (libcurl resends a body on a
  // fresh connection when a reused one died); false when impossible.
  virtual bool Seek(uint64_t offset) = 0;
  int failure = 0;
};

// Response body of a status below 300. Begin runs once before the first
// byte with the final status and headers; Write gets the bytes in order.
// Either returns false after setting `failure` to a transfer code.
class VexioBodySink {
 public:
  virtual ~VexioBodySink() = default;
  virtual bool Begin(long status, const EntryList& headers) { return true; }
  virtual bool Write(const char* data, size_t size) = 0;
  int failure = 0;
};

struct VexioProxySettings {
  int type = 2;  // 0 none, 1 manual, 2 the environment (libcurl reads *_proxy)
  std::string host;
  int port = 0;
  std::string secureHost;  // for https URLs; `host` when empty
  int securePort = 0;
  std::string user;
  std::string password;
};

struct VexioLegConfig {
  std::string url;
  int verb = 2;  // vexio_http_verb
  EntryList headers;
  std::unique_ptr<VexioBodySource> body;  // null: no request body
  std::shared_ptr<VexioBodySink> sink;    // null: a 2xx body is dropped
  long timeoutSeconds = 60;
  bool compress = false;
  VexioProxySettings proxy;
  uint64_t upBytesPerSecond = 0;  // 0: no limit
  uint64_t downBytesPerSecond = 0;
  std::shared_ptr<const VexioTrust> trust;
  size_t bufferSize = 0;              // receive buffer; 0: libcurl's default
  std::shared_ptr<const void> owner;  // kept alive while the leg exists (the handle)
};

class VexioLeg : public std::enable_shared_from_this<VexioLeg> {
 public:
  struct Result {
    bool cancelled = false;
    int curlCode = 0;    // CURLcode of the leg
    int localCode = 0;   // transfer code of a local failure (source, sink)
    long status = 0;     // final HTTP status, 0 when none arrived
    std::string reason;  // reason phrase of the final status line
    EntryList headers;   // headers of the final response, in order
    bool bodyStarted = false;
    uint64_t bodyBytes = 0;  // response body bytes passed to the sink
    std::string errorBody;   // body of a status of 300 or more (bounded)
    std::string message;     // libcurl's text for a failed leg
    uint64_t uploaded = 0;
    long newConnections = 0;  // CURLINFO_NUM_CONNECTS
  };

  // (up done, up total, down done, down total), on the driver thread.
  using ProgressFn = std::function<void(uint64_t, uint64_t, uint64_t, uint64_t)>;
  using DoneFn = std::function<void(const std::shared_ptr<VexioLeg>&)>;

  // Null when libcurl cannot make an easy handle (out of memory).
  static std::shared_ptr<VexioLeg> Create(VexioLegConfig config, ProgressFn progress, DoneFn done);
  ~VexioLeg();
  VexioLeg(const VexioLeg&) = delete;
  VexioLeg& operator=(const VexioLeg&) = delete;

  void* Easy() const { return easy_; }
  bool Concluded() const { return concluded_.load(); }
  // Driver thread (or the caller that runs the leg): records the outcome
  // and gives the easy handle back to the pool (VexioEasyPool).
  void Conclude(int curlCode, bool cancelled);
  // Driver thread (or the caller that runs the leg): calls the done function
  // once.
  void Done();

  // Run by the starting thread (VexioCallerRun) rather than the driver; set
  // before the leg is left for it, under its transfer's lock.
  void MarkByCaller() { byCaller_.store(true); }
  bool ByCaller() const { return byCaller_.load(); }
  // Any thread: ends a leg run by its caller as cancelled (wakes the run).
  void StopByCaller();
  // The running thread: `multi` (CURLM*) is what a stop must wake; false
  // when a stop came first. EndRun forgets it again.
  bool BeginRun(void* multi);
  bool StopRequested();
  void EndRun();

  const Result& GetResult() const { return result_; }
  const VexioLegConfig& Config() const { return config_; }

  // The largest error body kept; longer ones are cut.
  static constexpr size_t kMaxErrorBody = 1 << 20;

 private:
  VexioLeg(VexioLegConfig config, ProgressFn progress, DoneFn done);
  bool Setup();

  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnWrite(char* data, size_t size, size_t count, void* self);
  static size_t OnRead(char* buffer, size_t size, size_t count, void* self);
  static int OnSeek(void* self, int64_t offset, int origin);
  static int OnProgress(void* self, int64_t dlTotal, int64_t dlNow, int64_t ulTotal, int64_t ulNow);

  VexioLegConfig config_;
  ProgressFn progress_;
  DoneFn done_;
  void* easy_ = nullptr;         // CURL*
  void* headerList_ = nullptr;   // curl_slist*
  char errorBuffer_[256] = {0};  // CURL_ERROR_SIZE
  bool toSink_ = false;
  std::atomic<bool> concluded_{false};
  std::atomic<bool> byCaller_{false};
  std::mutex runMutex_;
  bool stopRequested_ = false;  // guarded by runMutex_
  void* runMulti_ = nullptr;    // guarded by runMutex_: CURLM* of the running thread
  Result result_;
};

}  // namespace vexio
