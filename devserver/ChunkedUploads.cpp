#include "ChunkedUploads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ContentStore.h"
#include "PathCodec.h"

namespace devserver {

namespace {

constexpr std::size_t kSessionsPerUser = 64;
constexpr auto kIdleLimit = std::chrono::hours(2);

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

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
    if (sessionLock && now - entry.second->touched > kIdleLimit) idle.push_back(entry.second);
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

std::shared_ptr<UploadSession> ChunkedUploads::Begin(const std::string& user, const std::vector<std::string>& path,
                                                     std::uint64_t length, const std::string& mime,
                                                     const std::string& created, const std::string& modified) {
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

std::shared_ptr<UploadSession> ChunkedUploads::Find(const std::string& id, const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = sessions_.find(id);
  if (found == sessions_.end() || found->second->user != user) return nullptr;
  return found->second;
}

int ChunkedUploads::AppendPart(UploadSession& session, const std::string& contentRange, const std::string& body,
                               const std::string& bodyFile, std::uint64_t bodySize) {
  // "bytes <first>-<last>/<size>"
  if (contentRange.compare(0, 6, "bytes ") != 0) return 400;
  const std::size_t dash = contentRange.find('-', 6);
  const std::size_t slash = contentRange.find('/', 6);
  if (dash == std::string::npos || slash == std::string::npos || slash < dash) return 400;
  std::uint64_t first = 0, last = 0, total = 0;
  if (!PathCodec::ParseDecimal(contentRange.substr(6, dash - 6), first) ||
      !PathCodec::ParseDecimal(contentRange.substr(dash + 1, slash - dash - 1), last) ||
      !PathCodec::ParseDecimal(contentRange.substr(slash + 1), total))
    return 400;
  if (last < first) return 400;
  if (last - first + 1 != bodySize) return 400;
  std::lock_guard<std::mutex> lock(session.mutex);
  if (session.closed || session.fd < 0) return 404;
  session.touched = std::chrono::steady_clock::now();
  if (total != session.length || last >= session.length) return 416;
  // A part sent again after its answer was lost: it is already here.
  if (session.hasPart && first == session.lastFirst && last + 1 == session.received) return 204;
  if (first != session.received) return 416;
  if (bodyFile.empty()) {
    if (body.size() != bodySize || !WriteAll(session.fd, body.data(), body.size())) return 500;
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
      ok = WriteAll(session.fd, buffer.data(), got);
      session.md5.Update(buffer.data(), got);
      copied += got;
    }
    std::fclose(in);
    if (!ok || copied != bodySize) {
      // The part file and digest are now ahead of `received`; the session
      // cannot continue.
      session.closed = true;
      return 500;
    }
  }
  session.hasPart = true;
  session.lastFirst = first;
  session.received = last + 1;
  return 204;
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
