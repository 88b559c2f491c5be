#include "HttpSession.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <type_traits>
#include <vector>

#include "FaultInjector.h"
#include "IdentityService.h"
#include "StreamedBody.h"

namespace devserver {

namespace {

constexpr std::size_t kBodyReadRoom = 64 * 1024;
constexpr std::size_t kFileChunk = 1024 * 1024;  // big reads keep a download near line rate
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr auto kIdleTimeout = std::chrono::seconds(120);  // between requests
constexpr auto kIoTimeout = std::chrono::seconds(60);     // a read or write that makes no progress
constexpr auto kCloseTimeout = std::chrono::seconds(2);

// One line per request. The path carries no query string: queries may hold tokens.
void LogRequest(const std::string& method, const std::string& path, int status, std::uint64_t bytes,
                std::chrono::steady_clock::time_point started) {
  static std::mutex mutex;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  started)
                .count();
  std::lock_guard<std::mutex> lock(mutex);
  std::printf("%s %s %d %llu %lldms\n", method.empty() ? "-" : method.c_str(),
              path.empty() ? "-" : path.c_str(), status, static_cast<unsigned long long>(bytes),
              static_cast<long long>(ms));
  std::fflush(stdout);
}

// A write-only BIO that appends to the std::vector<char> set as its data:
// TLS records sealed for one socket write, without the memory BIO's clearing
// and regrowing of its buffer for every piece.
int AppendRecords(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  auto* out = static_cast<std::vector<char>*>(BIO_get_data(bio));
  out->insert(out->end(), data, data + size);
  *written = size;
  return 1;
}

long RecordsControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO* NewRecordsBio(std::vector<char>& out) {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sealed records");
    if (m && (BIO_meth_set_write_ex(m, &AppendRecords) != 1 ||
              BIO_meth_set_ctrl(m, &RecordsControl) != 1)) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (bio) {
    BIO_set_data(bio, &out);
    BIO_set_init(bio, 1);
  }
  return bio;
}

bool IsQuietClose(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == net::error::eof ||
         ec == net::error::operation_aborted || ec == beast::error::timeout ||
         ec == net::error::connection_reset || ec == ssl::error::stream_truncated ||
         ec.category() != http::make_error_code(http::error::end_of_stream).category();
}

}  // namespace

template <class Stream>
class Session : public SessionBase {
  static constexpr bool kTls = !std::is_same<Stream, beast::tcp_stream>::value;

 public:
  template <class... Args>
  Session(ServerState& server, Args&&... args)
      : server_(server),
        stream_(std::forward<Args>(args)...),
        executor_(stream_.get_executor()),
        timer_(executor_) {}

  ~Session() override {
    MarkIdle();
    RemoveBodyFile();
    if (sealed_) BIO_free(sealed_);
  }

  void Run() {
    net::dispatch(executor_, [self = Self()] {
      if constexpr (kTls) {
        self->Lowest().expires_after(kHandshakeTimeout);
        self->stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
          if (ec) return self->Abort();
          self->ReadHeader();
        });
      } else {
        self->ReadHeader();
      }
    });
  }

  void Close() override {
    net::post(executor_, [self = Self()] { self->Abort(); });
  }

  // Called by a Respond on any thread.
  void Post(HttpResponse response) {
    net::post(executor_,
              [self = Self(), r = std::move(response)]() mutable { self->Send(std::move(r)); });
  }

 private:
  std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  void MarkBusy() {
    if (!busy_) {
      busy_ = true;
      ++server_.busy;
    }
  }
  void MarkIdle() {
    if (busy_) {
      busy_ = false;
      --server_.busy;
    }
  }

  void RemoveBodyFile() {
    fileParser_.reset();  // closes the file
    if (!bodyFile_.empty()) {
      ::unlink(bodyFile_.c_str());  // the handler may have renamed it away
      bodyFile_.clear();
    }
  }

  void ReadHeader() {
    request_ = HttpRequest();
    fault_.reset();
    stringParser_.reset();
    streamParser_.reset();
    RemoveBodyFile();
    method_.clear();
    path_.clear();
    headerParser_.emplace();
    headerParser_->header_limit(kHeaderLimit);
    headerParser_->body_limit(server_.bodyLimit);
    Lowest().expires_after(kIdleTimeout);
    http::async_read_header(
        stream_, buffer_, *headerParser_,
        [self = Self()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    started_ = std::chrono::steady_clock::now();
    if (ec) return ReadFailed(ec);
    auto& header = headerParser_->get();
    ReadRequestHeader(header, server_.baseUrl, server_.options.publicUrl, request_);
    method_ = request_.method;
    path_ = request_.path;
    keepAlive_ = header.keep_alive();
    if (!AbsoluteTarget(request_))
      return SendError(400, "bad_request", "the target must be an absolute path");

    if (!headerParser_->is_done() && SameText(header[http::field::expect], "100-continue")) {
      // Without this curl waits a second before every upload.
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      Lowest().expires_after(kIoTimeout);
      net::async_write(stream_, net::buffer(kContinue),
                       [self = Self()](beast::error_code ec, std::size_t) {
                         if (ec) return self->Abort();
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (headerParser_->is_done()) return BodyRead();
    // Room for whole TLS records: a buffer shrunk after the last request
    // would make every read of the body 512 bytes long.
    buffer_.reserve(kBodyReadRoom);
    auto length = headerParser_->content_length();
    if (length) {
      if (auto sink = OpenSink(*length)) {
        streamParser_.emplace(std::move(*headerParser_));
        streamParser_->get().body() = std::move(sink);
        return ReadSome(*streamParser_);
      }
    }
    if (length && *length <= kInMemoryBodyLimit) {
      stringParser_.emplace(std::move(*headerParser_));
      return ReadSome(*stringParser_);
    }
    // Large or of unknown length (chunked): to a temporary file.
    std::string path = server_.tmpDir + "/body-XXXXXX";
    int fd = ::mkstemp(&path[0]);
    if (fd < 0) return SendError(500, "server_error", "cannot create a temporary file");
    ::close(fd);
    bodyFile_ = path;
    fileParser_.emplace(std::move(*headerParser_));
    beast::error_code ec;
    // Opened without truncation (the file is new and empty): on ext4 cutting
    // a file to zero marks it to be written out in full when it is closed.
    fileParser_->get().body().open(path.c_str(), beast::file_mode::write_existing, ec);
    if (ec) return SendError(500, "server_error", "cannot write a temporary file");
    ReadSome(*fileParser_);
  }

  // A sink from the handler for a signed-in API request's body, checked with
  // the token check of Route. A request a queued fault could hit keeps the
  // ordinary way, so the fault does to it what it always did.
  std::shared_ptr<BodySink> OpenSink(std::uint64_t length) {
    if (!StartsWith(path_, "/api/")) return nullptr;
    if (server_.faults && server_.faults->Matches(method_, path_)) return nullptr;
    std::shared_ptr<BodySink> sink;
    try {
      request_.token = BearerToken(request_);
      request_.user = server_.identity.Validate(request_.token);
      request_.bodySize = length;
      if (!request_.user.empty()) sink = server_.sync.OpenBodySink(request_);
    } catch (const std::exception&) {
      sink.reset();
    }
    if (!sink) {
      // Route authenticates the request again once its body arrived.
      request_.user.clear();
      request_.token.clear();
      request_.bodySize = 0;
    }
    return sink;
  }

  template <class Parser>
  void ReadSome(Parser& parser) {
    Lowest().expires_after(kIoTimeout);
    http::async_read_some(stream_, buffer_, parser,
                          [self = Self(), &parser](beast::error_code ec, std::size_t) {
                            if (ec) return self->ReadFailed(ec);
                            if (!parser.is_done()) return self->ReadSome(parser);
                            self->BodyRead();
                          });
  }

  void BodyRead() {
    if (stringParser_) {
      request_.body = std::move(stringParser_->get().body());
      request_.bodySize = request_.body.size();
      stringParser_.reset();
    } else if (fileParser_) {
      fileParser_->get().body().close();
      fileParser_.reset();
      struct stat st;
      request_.bodySize =
          ::stat(bodyFile_.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      request_.bodyFile = bodyFile_;
    } else if (streamParser_) {
      // Written and taken by the sink already; bodySize is the announced length.
      request_.sink = std::move(streamParser_->get().body());
      streamParser_.reset();
    }
    headerParser_.reset();
    // A handler may hold the request (a long poll): no time-out while it does,
    // and no read buffer kept for it, so a thousand held polls stay cheap.
    Lowest().expires_never();
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    Dispatch();
  }

  void Dispatch() {
    MarkBusy();
    if (server_.faults && !StartsWith(path_, "/_dev/"))
      fault_ = server_.faults->Take(method_, path_);
    Respond respond = MakeRespond();
    if (fault_ && fault_->delayMs > 0) {
      timer_.expires_after(std::chrono::milliseconds(fault_->delayMs));
      timer_.async_wait([self = Self(), respond](beast::error_code ec) {
        if (ec) return self->Abort();
        self->Handle(respond);
      });
      return;
    }
    Handle(respond);
  }

  void Handle(const Respond& respond) {
    if (fault_ && fault_->Replaces()) return respond(fault_->MakeResponse());
    net::post(server_.workers, [server = &server_, request = std::move(request_),
                                respond]() mutable { server->Route(std::move(request), respond); });
  }

  // A Respond that answers once; one dropped unanswered still answers, with 500,
  // so a handler's mistake cannot hang the connection.
  Respond MakeRespond() {
    struct Once {
      std::shared_ptr<Session> session;
      std::atomic<bool> done{false};
      ~Once() {
        if (!done) session->Post(JsonError(500, "server_error", "the handler did not answer"));
      }
    };
    auto once = std::make_shared<Once>();
    once->session = Self();
    return [once](HttpResponse response) {
      if (once->done.exchange(true)) return;
      once->session->Post(std::move(response));
    };
  }

  void ReadFailed(beast::error_code ec) {
    streamParser_.reset();  // a sink cut short gives up its part at once
    if (IsQuietClose(ec) && ec != http::error::partial_message) return Abort();
    if (ec == http::error::header_limit)
      return SendError(431, "invalid_request", "request header too large");
    if (ec == http::error::body_limit)
      return SendError(413, "invalid_request", "request body too large");
    SendError(400, "invalid_request", "malformed request");
  }

  void SendError(int status, const char* error, const char* description) {
    keepAlive_ = false;
    fault_.reset();
    MarkBusy();
    Send(JsonError(status, error, description));
  }

  // On the strand: writes the answer, applying a fault's trickle or reset.
  void Send(HttpResponse response) {
    if (answering_) return;  // a second answer to one request (Close raced with Respond)
    answering_ = true;
    if (response.status < 100 || response.status > 599)
      response = JsonError(500, "server_error", "the handler gave an invalid status");
    status_ = response.status;
    bool isHead = method_ == "HEAD";
    bool bodyless = response.status < 200 || response.status == 204 || response.status == 304;

    fd_ = -1;
    if (!response.file.empty() && !isHead && !bodyless) {
      fd_ = ::open(response.file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) {
        response = JsonError(500, "server_error", "cannot read the content file");
        status_ = 500;
      }
    }
    bool fromFile = !response.file.empty() && (fd_ >= 0 || isHead);
    std::uint64_t length = fromFile ? response.fileLength : response.body.size();
    if (fd_ >= 0)
      ::posix_fadvise(fd_, static_cast<off_t>(response.fileOffset), static_cast<off_t>(length),
                      POSIX_FADV_SEQUENTIAL);

    http::response_header<> header;
    header.version(11);
    header.result(static_cast<unsigned>(status_));
    std::string explicitLength;
    for (const auto& field : response.headers) {
      if (field.first.find_first_of("\r\n:") != std::string::npos ||
          field.second.find_first_of("\r\n") != std::string::npos || field.first.empty())
        continue;  // never let a value split the header
      if (SameText(field.first, "Content-Length")) {
        explicitLength = field.second;
        continue;
      }
      if (SameText(field.first, "Transfer-Encoding") || SameText(field.first, "Connection"))
        continue;
      header.insert(field.first, field.second);
    }
    header.set(http::field::server, "qova-devserver");
    if (!bodyless) {
      // A HEAD answer announces the length of what a GET would carry.
      if (isHead && length == 0 && !explicitLength.empty())
        header.set(http::field::content_length, explicitLength);
      else
        header.set(http::field::content_length, std::to_string(length));
    }
    resetting_ = fault_ && (fault_->resetAfterBytes >= 0 || fault_->resetBeforeEnd > 0);
    trickle_ = fault_ && fault_->trickle;
    if (resetting_) keepAlive_ = false;
    if (!keepAlive_) header.set(http::field::connection, "close");
    std::ostringstream out;
    out << header;
    head_ = out.str();

    body_.clear();
    fileOffset_ = response.fileOffset;
    fileRemaining_ = 0;
    if (!isHead && !bodyless) {
      if (fd_ >= 0)
        fileRemaining_ = response.fileLength;
      else
        body_ = std::move(response.body);
    }
    bodyAllowed_ = std::numeric_limits<std::uint64_t>::max();
    if (resetting_ && fault_->resetAfterBytes >= 0)
      bodyAllowed_ = static_cast<std::uint64_t>(fault_->resetAfterBytes);
    if (resetting_ && fault_->resetBeforeEnd > 0) {
      const std::uint64_t total = fd_ >= 0 ? fileRemaining_ : body_.size();
      const std::uint64_t cut = static_cast<std::uint64_t>(fault_->resetBeforeEnd);
      bodyAllowed_ = std::min(bodyAllowed_, total > cut ? total - cut : 0);
    }
    headSent_ = 0;
    bodySent_ = 0;
    Lowest().expires_after(kIoTimeout);
    if (trickle_)
      TrickleNext();
    else
      WriteNext();
  }

  std::uint64_t BodyLeft() const {
    std::uint64_t total = fd_ >= 0 ? fileRemaining_ : body_.size() - bodySent_;
    return std::min<std::uint64_t>(total, bodyAllowed_ - bodySent_);
  }

  void WriteNext() {
    auto done = [self = Self()](beast::error_code ec, std::size_t) {
      if (ec) return self->Abort();
      self->WriteNext();
    };
    Lowest().expires_after(kIoTimeout);
    if constexpr (kTls) {
      if (fd_ >= 0) return WriteSealed();
    }
    if (headSent_ < head_.size()) {
      // The header and an in-memory body leave in one write on a plain
      // connection. Over TLS a two-buffer write whose body spans more than one
      // record never delivers the body, so the header goes alone there.
      std::size_t bodyPart = fd_ >= 0 || kTls ? 0 : static_cast<std::size_t>(BodyLeft());
      std::array<net::const_buffer, 2> buffers{net::buffer(head_),
                                               net::buffer(body_.data(), bodyPart)};
      headSent_ = head_.size();
      bodySent_ += bodyPart;
      return net::async_write(stream_, buffers, done);
    }
    std::uint64_t left = BodyLeft();
    if (left == 0) return Finish();
    if (fd_ < 0) {
      const std::size_t offset = static_cast<std::size_t>(bodySent_);
      bodySent_ += left;
      return net::async_write(
          stream_, net::buffer(body_.data() + offset, static_cast<std::size_t>(left)), done);
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFileChunk));
    if (chunk_.size() < kFileChunk) chunk_.resize(kFileChunk);
    ssize_t got = ::pread(fd_, chunk_.data(), n, static_cast<off_t>(fileOffset_));
    if (got <= 0) return Abort();  // the file is shorter than announced
    fileOffset_ += static_cast<std::uint64_t>(got);
    fileRemaining_ -= static_cast<std::uint64_t>(got);
    bodySent_ += static_cast<std::uint64_t>(got);
    net::async_write(stream_, net::buffer(chunk_.data(), static_cast<std::size_t>(got)), done);
  }

  // A file body over TLS: the header (once) and the next piece of the file
  // are sealed into TLS records in one buffer, which leaves in one socket
  // write. Asio's stream would write each 16 KiB record on its own, with a
  // reactor round and a timer update for each.
  void WriteSealed() {
    records_.clear();
    if (headSent_ < head_.size()) {
      if (!Seal(head_.data(), head_.size())) return Abort();
      headSent_ = head_.size();
    } else if (BodyLeft() == 0) {
      return Finish();
    }
    if (const std::uint64_t left = BodyLeft()) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFileChunk));
      if (chunk_.size() < kFileChunk) chunk_.resize(kFileChunk);
      const ssize_t got = ::pread(fd_, chunk_.data(), n, static_cast<off_t>(fileOffset_));
      if (got <= 0) return Abort();  // the file is shorter than announced
      fileOffset_ += static_cast<std::uint64_t>(got);
      fileRemaining_ -= static_cast<std::uint64_t>(got);
      bodySent_ += static_cast<std::uint64_t>(got);
      if (!Seal(chunk_.data(), static_cast<std::size_t>(got))) return Abort();
    }
    net::async_write(Lowest(), net::buffer(records_),
                     [self = Self()](beast::error_code ec, std::size_t) {
                       if (ec) return self->Abort();
                       self->WriteNext();
                     });
  }

  // Encrypts `data` as TLS records appended to records_: the connection's
  // write BIO is swapped for sealed_ meanwhile. Call only while the stream
  // has no write of its own in flight, so records stay in order.
  bool Seal(const char* data, std::size_t size) {
    if constexpr (kTls) {
      SSL* ssl = stream_.native_handle();
      if (!sealed_ && !(sealed_ = NewRecordsBio(records_))) return false;
      BIO* own = SSL_get_wbio(ssl);
      if (!own || BIO_up_ref(own) != 1) return false;
      if (BIO_up_ref(sealed_) != 1) {
        BIO_free(own);
        return false;
      }
      SSL_set0_wbio(ssl, sealed_);  // the SSL drops its reference to `own`, takes one of ours
      bool ok = true;
      while (ok && size > 0) {
        std::size_t written = 0;
        ok = SSL_write_ex(ssl, data, size, &written) == 1;
        data += written;
        size -= written;
      }
      SSL_set0_wbio(ssl, own);  // and back: drops sealed_, takes our reference of `own`
      if (!ok) ERR_clear_error();
      return ok;
    }
    return false;
  }

  // One byte, then a second's pause: header and body alike.
  void TrickleNext() {
    char byte;
    if (headSent_ < head_.size()) {
      byte = head_[headSent_++];
    } else if (BodyLeft() == 0) {
      return Finish();
    } else if (fd_ >= 0) {
      if (::pread(fd_, &byte, 1, static_cast<off_t>(fileOffset_)) != 1) return Abort();
      ++fileOffset_;
      --fileRemaining_;
      ++bodySent_;
    } else {
      byte = body_[bodySent_++];
    }
    trickleByte_ = byte;
    Lowest().expires_after(kIoTimeout);
    net::async_write(stream_, net::buffer(&trickleByte_, 1),
                     [self = Self()](beast::error_code ec, std::size_t) {
                       if (ec) return self->Abort();
                       self->timer_.expires_after(std::chrono::seconds(1));
                       self->timer_.async_wait([self](beast::error_code ec) {
                         if (ec) return self->Abort();
                         self->TrickleNext();
                       });
                     });
  }

  void EndAnswer() {
    if (!answering_) return;
    answering_ = false;
    LogRequest(method_, path_, status_, bodySent_, started_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (sealed_) BIO_free(sealed_);  // a held long poll keeps no megabyte
    sealed_ = nullptr;
    records_ = std::vector<char>();
    body_.clear();
    body_.shrink_to_fit();
    RemoveBodyFile();
    MarkIdle();
  }

  void Finish() {
    EndAnswer();
    if (resetting_) return CutOff();
    if (keepAlive_) return ReadHeader();
    GracefulClose();
  }

  // Ends the TCP connection where the answer stands, without a TLS close:
  // a FIN after the bytes already written (a reset could destroy them in
  // flight), then drain until the client gives up.
  void CutOff() {
    beast::error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    Lowest().expires_after(kCloseTimeout);
    Drain();
  }

  void GracefulClose() {
    Lowest().expires_after(kCloseTimeout);
    if constexpr (kTls) {
      stream_.async_shutdown([self = Self()](beast::error_code) { self->Abort(); });
    } else {
      // Half-close and drain, so unread input cannot turn the close into a
      // reset that destroys the answer before the client reads it.
      beast::error_code ignored;
      Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      Drain();
    }
  }

  void Drain() {
    drain_.resize(4096);
    Lowest().async_read_some(net::buffer(drain_),
                             [self = Self()](beast::error_code ec, std::size_t) {
                               if (ec) return self->Abort();
                               self->Drain();
                             });
  }

  // Closes the TCP connection at once (a reset when it is still open).
  void Abort() {
    EndAnswer();
    timer_.cancel();
    auto& socket = Lowest().socket();
    if (socket.is_open()) {
      beast::error_code ignored;
      socket.set_option(net::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
    }
  }

  ServerState& server_;
  Stream stream_;
  net::any_io_executor executor_;  // the connection's strand
  net::steady_timer timer_;        // fault delays and trickle pauses
  beast::flat_buffer buffer_;      // must persist between reads: it may hold the next request

  std::optional<http::request_parser<http::empty_body>> headerParser_;
  std::optional<http::request_parser<http::string_body>> stringParser_;
  std::optional<http::request_parser<http::file_body>> fileParser_;
  std::optional<http::request_parser<StreamedBody>> streamParser_;
  HttpRequest request_;  // moved to the handler
  std::string method_;   // of the current request, for the answer and the log
  std::string path_;
  std::string bodyFile_;  // temporary file of the current request's body ("" none)
  bool keepAlive_ = false;
  bool busy_ = false;
  std::optional<Fault> fault_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

  // The answer being written.
  bool answering_ = false;
  int status_ = 0;
  std::string head_;
  std::string body_;
  int fd_ = -1;
  std::uint64_t fileOffset_ = 0;
  std::uint64_t fileRemaining_ = 0;
  std::uint64_t headSent_ = 0;
  std::uint64_t bodySent_ = 0;
  std::uint64_t bodyAllowed_ = 0;
  bool resetting_ = false;
  bool trickle_ = false;
  char trickleByte_ = 0;
  std::vector<char> chunk_;
  std::vector<char> records_;  // TLS records of a file body, waiting for the socket
  BIO* sealed_ = nullptr;      // appends to records_
  std::vector<char> drain_;
};

std::shared_ptr<SessionBase> StartSession(ServerState& server, tcp::socket socket,
                                          ssl::context* tls) {
  if (tls) {
    using TlsSession = Session<beast::ssl_stream<beast::tcp_stream>>;
    auto s = std::make_shared<TlsSession>(server, std::move(socket), *tls);
    s->Run();
    return s;
  }
  auto s = std::make_shared<Session<beast::tcp_stream>>(server, std::move(socket));
  s->Run();
  return s;
}

}  // namespace devserver
