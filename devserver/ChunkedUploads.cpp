#include "ChunkedUploads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include "ContentStore.h"
#include "HttpExchange.h"
#include "PathCodec.h"

namespace devserver {

namespace {

constexpr std::size_t kSessionsPerUser = 64;
constexpr auto kIdleLimit = std::chrono::hours(2);

// Writes all of `data` at `offset`, whatever the descriptor's position.
bool WriteAllAt(int fd, const char* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t written = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
    offset += static_cast<std::uint64_t>(written);
  }
  return true;
}

}  // namespace

// Streams one part: writes each piece at its offset and digests it into a
// copy of the session's MD5; Finish hands the copy to the session. A whole
// part (AppendPart) taken meanwhile overtakes it: from then on nothing more is
// written and Finish answers as AppendPart would have for this part then.
class ChunkedUploads::PartWriter : public BodySink {
 public:
  // Called with the session's mutex held.
  PartWriter(std::shared_ptr<UploadSession> session, std::uint64_t first, std::uint64_t last)
      : session_(std::move(session)), first_(first), last_(last), offset_(first) {
    md5_.CopyFrom(session_->md5);
  }

  ~PartWriter() override { EndStreaming(); }  // a part cut short leaves the session as it was

  bool Write(const char* data, std::size_t size) override {
    if (ended_ || size > last_ + 1 - offset_) return Fail();
    {
      // Under the session's lock, so that a whole part written meanwhile is
      // never overwritten by what is left of this one.
      std::lock_guard<std::mutex> lock(session_->mutex);
      if (!overtaken_ && (session_->closed || session_->fd < 0 || session_->received != first_))
        overtaken_ = true;
      if (!overtaken_ && !WriteAllAt(session_->fd, data, size, offset_)) {
        session_->streaming = false;
        ended_ = true;
        return false;
      }
    }
    offset_ += size;
    if (overtaken_) return true;  // read on, and answer once the body ended
    try {
      md5_.Update(data, size);
    } catch (const std::exception&) {
      return Fail();
    }
    return true;
  }

  bool Finish() override {
    if (ended_ || offset_ != last_ + 1) return Fail();
    std::lock_guard<std::mutex> lock(session_->mutex);
    UploadSession& session = *session_;
    if (session.closed || session.fd < 0) {
      status_ = 404;
    } else if (!overtaken_ && session.received == first_) {
      session.md5.Swap(md5_);
      session.hasPart = true;
      session.lastFirst = first_;
      session.received = last_ + 1;
      status_ = 204;
    } else {
      // What AppendPart answers a part that arrives after the one that
      // overtook it: a repeat of that part, or one that does not fit.
      status_ = session.hasPart && first_ == session.lastFirst && last_ + 1 == session.received
                    ? 204
                    : 416;
    }
    session.touched = std::chrono::steady_clock::now();
    session.streaming = false;
    ended_ = true;
    return true;
  }

  int Status() const { return status_; }

 private:
  bool Fail() {
    EndStreaming();
    return false;
  }

  void EndStreaming() {
    if (ended_) return;
    ended_ = true;
    std::lock_guard<std::mutex> lock(session_->mutex);
    session_->streaming = false;
  }

  const std::shared_ptr<UploadSession> session_;
  const std::uint64_t first_, last_;
  std::uint64_t offset_;  // next byte of the part
  Md5Stream md5_;         // the session's digest with this part's bytes so far
  bool overtaken_ = false;
  bool ended_ = false;  // the session's streaming flag is released
  int status_ = 500;
};

ChunkedUploads::ChunkedUploads(const ContentStore& content) : content_(content) {}

ChunkedUploads::~ChunkedUploads() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : sessions_) {
    std::lock_guard<std::mutex> sessionLock(entry.second->mutex);
    if (entry.second->fd >= 0) ::close(entry.second->fd);
    entry.second->fd = -1;
    if (!entry.second->partFile.empty()) std::remove(entry.second->partFile.c_str());
  }
}

void ChunkedUploads::ExpireLocked() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<UploadSession>> idle;
  for (auto& entry : sessions_) {
    std::unique_lock<std::mutex> sessionLock(entry.second->mutex, std::try_to_lock);
    if (sessionLock && !entry.second->streaming && now - entry.second->touched > kIdleLimit)
      idle.push_back(entry.second);
  }
  for (auto& session : idle) {
    sessions_.erase(session->id);
    std::lock_guard<std::mutex> sessionLock(session->mutex);
    if (session->fd >= 0) ::close(session->fd);
    session->fd = -1;
    std::remove(session->partFile.c_str());
    session->closed = true;
  }
}

std::shared_ptr<UploadSession> ChunkedUploads::Begin(const std::string& user,
                                                     const std::vector<std::string>& path,
                                                     std::uint64_t length, const std::string& mime,
                                                     const std::string& created,
                                                     const std::string& modified) {
  std::lock_guard<std::mutex> lock(mutex_);
  ExpireLocked();
  std::size_t owned = 0;
  for (const auto& entry : sessions_)
    if (entry.second->user == user) ++owned;
  if (owned >= kSessionsPerUser) return nullptr;
  auto session = std::make_shared<UploadSession>();
  session->id = PathCodec::RandomHex(16);
  session->user = user;
  session->path = path;
  session->length = length;
  session->mime = mime;
  session->created = created;
  session->modified = modified;
  session->partFile = content_.NewTempPath();
  session->fd = ::open(session->partFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (session->fd < 0) return nullptr;
  session->touched = std::chrono::steady_clock::now();
  sessions_[session->id] = session;
  return session;
}

std::shared_ptr<UploadSession> ChunkedUploads::Find(const std::string& id,
                                                    const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = sessions_.find(id);
  if (found == sessions_.end() || found->second->user != user) return nullptr;
  return found->second;
}

bool ChunkedUploads::ParseContentRange(const std::string& text, std::uint64_t& first,
                                       std::uint64_t& last, std::uint64_t& total) {
  if (text.compare(0, 6, "bytes ") != 0) return false;
  const std::size_t dash = text.find('-', 6);
  const std::size_t slash = text.find('/', 6);
  if (dash == std::string::npos || slash == std::string::npos || slash < dash) return false;
  return PathCodec::ParseDecimal(text.substr(6, dash - 6), first) &&
         PathCodec::ParseDecimal(text.substr(dash + 1, slash - dash - 1), last) &&
         PathCodec::ParseDecimal(text.substr(slash + 1), total) && first <= last;
}

int ChunkedUploads::AppendPart(UploadSession& session, const std::string& contentRange,
                               const std::string& body, const std::string& bodyFile,
                               std::uint64_t bodySize) {
  std::uint64_t first = 0, last = 0, total = 0;
  if (!ParseContentRange(contentRange, first, last, total)) return 400;
  if (last - first + 1 != bodySize) return 400;
  // A part still streaming in does not count yet (see PartWriter).
  std::lock_guard<std::mutex> lock(session.mutex);
  if (session.closed || session.fd < 0) return 404;
  session.touched = std::chrono::steady_clock::now();
  if (total != session.length || last >= session.length) return 416;
  // A part sent again after its answer was lost: it is already here.
  if (session.hasPart && first == session.lastFirst && last + 1 == session.received) return 204;
  if (first != session.received) return 416;
  if (bodyFile.empty()) {
    if (body.size() != bodySize || !WriteAllAt(session.fd, body.data(), body.size(), first))
      return 500;
    session.md5.Update(body.data(), body.size());
  } else {
    std::FILE* in = std::fopen(bodyFile.c_str(), "rb");
    if (!in) return 500;
    std::vector<char> buffer(1 << 20);
    std::uint64_t copied = 0;
    bool ok = true;
    while (ok) {
      const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), in);
      if (got == 0) break;
      ok = WriteAllAt(session.fd, buffer.data(), got, first + copied);
      session.md5.Update(buffer.data(), got);
      copied += got;
    }
    std::fclose(in);
    if (!ok || copied != bodySize) {
      // The digest is now ahead of `received`; the session cannot continue.
      session.closed = true;
      return 500;
    }
  }
  session.hasPart = true;
  session.lastFirst = first;
  session.received = last + 1;
  return 204;
}

std::shared_ptr<BodySink> ChunkedUploads::OpenPart(const std::shared_ptr<UploadSession>& session,
                                                   const std::string& contentRange,
                                                   std::uint64_t contentLength) {
  std::uint64_t first = 0, last = 0, total = 0;
  if (!session || !ParseContentRange(contentRange, first, last, total) ||
      last - first + 1 != contentLength)
    return nullptr;
  std::lock_guard<std::mutex> lock(session->mutex);
  if (session->closed || session->fd < 0 || session->streaming) return nullptr;
  if (total != session->length || last >= session->length || first != session->received)
    return nullptr;
  std::shared_ptr<PartWriter> writer;
  try {
    writer = std::make_shared<PartWriter>(session, first, last);
  } catch (const std::exception&) {
    return nullptr;
  }
  session->streaming = true;
  session->touched = std::chrono::steady_clock::now();
  return writer;
}

int ChunkedUploads::StreamedPartStatus(const BodySink& sink) {
  const auto* writer = dynamic_cast<const PartWriter*>(&sink);
  return writer ? writer->Status() : 500;
}

void ChunkedUploads::Close(const std::shared_ptr<UploadSession>& session) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.erase(session->id);
  }
  std::lock_guard<std::mutex> sessionLock(session->mutex);
  session->closed = true;
  if (session->fd >= 0) ::close(session->fd);
  session->fd = -1;
  if (!session->partFile.empty()) std::remove(session->partFile.c_str());
}

}  // namespace devserver
