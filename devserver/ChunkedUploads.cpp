/*
 * Keeps resumable uploads: each session owns a temporary part file opened by Begin, a map of
 * received byte ranges and an MD5 of the received prefix. Parts come whole through AppendPart or
 * streamed through a PartWriter from OpenPart; both take their range out of `received`, stop
 * streaming writers over the same bytes, and add the range back only once fully written.
 * AdvanceDigest extends the MD5 over the prefix from byte 0, and Finish, once the ranges cover the
 * length, digests the rest and hands the file to the caller. Sweep, run by Begin and Find, drops
 * idle sessions. Where locks nest they go mutex_, then digestMutex, then the session's mutex.
 */
#include "ChunkedUploads.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

// One MiB, used both to copy a body file and to read for the digest.
constexpr std::size_t kCopyBuffer = 1 << 20;

using Ranges = std::map<std::uint64_t, std::uint64_t>;

// Writes all of `data` at `offset`, whatever the descriptor's position.
bool WriteAllAt(int fd, const char* data, std::size_t size, std::uint64_t offset) {
  // pwrite leaves the descriptor's position alone, so digest reads through the same descriptor are
  // unaffected; short writes loop and EINTR retries.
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

// Adds [first, end) and merges it with the ranges it touches.
void AddRange(Ranges& ranges, std::uint64_t first, std::uint64_t end) {
  // Ranges map a start to an exclusive end. E.g. {0:10, 20:30} plus [10,20): the range before 10
  // ends at 10, so first becomes 0, both entries are absorbed and one 0:30 remains.
  auto it = ranges.upper_bound(first);
  if (it != ranges.begin() && std::prev(it)->second >= first) {
    --it;
    first = it->first;
  }
  while (it != ranges.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = ranges.erase(it);
  }
  ranges.emplace(first, end);
}

// Takes [first, end) out of the ranges.
void SubtractRange(Ranges& ranges, std::uint64_t first, std::uint64_t end) {
  // E.g. {0:30} minus [10,20): 0:30 is erased and 0:10 and 20:30 are put back; the loop then stops
  // at 20.
  auto it = ranges.upper_bound(first);
  if (it != ranges.begin()) --it;
  while (it != ranges.end() && it->first < end) {
    const std::uint64_t from = it->first, to = it->second;
    // A range that ends at or before `first` does not overlap and is kept.
    if (to <= first) {
      ++it;
      continue;
    }
    it = ranges.erase(it);
    if (from < first) ranges.emplace(from, first);
    if (to > end) it = ranges.emplace(end, to).first;
  }
}

}  // namespace

// first and last are inclusive; the record is shared by its PartWriter and the session's writers
// list.
struct UploadSession::Writer {
  std::uint64_t first, last;
  bool started = false;    // its range was taken out of `received`
  bool overtaken = false;  // a newer part over its range came
};

// Only one range from 0 to length counts as complete; a zero-length upload is complete from the
// start.
bool UploadSession::Complete() const {
  if (length == 0) return true;
  return received.size() == 1 && received.begin()->first == 0 && received.begin()->second == length;
}

// Prints inclusive ends, e.g. {0:10, 20:30} gives "0-9,20-29".
std::string UploadSession::ReceivedText() const {
  std::string text;
  for (const auto& range : received) {
    if (!text.empty()) text += ',';
    text += std::to_string(range.first) + "-" + std::to_string(range.second - 1);
  }
  return text;
}

namespace {

// A part about to be written over [first, last]: parts still streaming over
// any of it stop, and its bytes no longer count as received (nor digested)
// until it has been written whole. Caller holds the session's mutex.
void StartRewrite(UploadSession& session, std::uint64_t first, std::uint64_t last) {
  // digestReach is how far a digest pass may read; rewriting below it makes the MD5 restart in
  // AdvanceDigestLocked.
  SubtractRange(session.received, first, last + 1);
  if (first < session.digestReach) session.digestStale = true;
}

// Inclusive ranges overlap when each starts no later than the other ends; the newest part owns the
// bytes.
void OvertakeWriters(UploadSession& session, std::uint64_t first, std::uint64_t last) {
  for (auto& writer : session.writers)
    if (writer->first <= last && first <= writer->last) writer->overtaken = true;
}

}  // namespace

// Streams one part into the session's file at its offset.
class ChunkedUploads::PartWriter : public BodySink {
 public:
  // Called with the session's mutex held.
  PartWriter(std::shared_ptr<UploadSession> session, std::uint64_t first, std::uint64_t last)
      : session_(std::move(session)),
        state_(std::make_shared<UploadSession::Writer>(UploadSession::Writer{first, last})),
        offset_(first) {
    // Done before registering itself, so it does not mark its own record.
    OvertakeWriters(*session_, first, last);
    session_->writers.push_back(state_);
  }

  // Only deregisters; the range is never added back, so the client must send it again.
  ~PartWriter() override { EndStreaming(); }  // a part cut short stays missing

  bool Write(const char* data, std::size_t size) override {
    // E.g. a part 0-99 at offset 90 accepts at most 10 more bytes.
    if (ended_ || size > state_->last + 1 - offset_) return Fail();
    std::lock_guard<std::mutex> lock(session_->mutex);
    UploadSession& session = *session_;
    // A closed session or a newer copy of the range: read on and answer
    // once the body ended.
    if (!session.closed && session.fd >= 0 && !state_->overtaken) {
      // The range leaves `received` on the first byte actually written, not when the part opens.
      if (!state_->started) {
        state_->started = true;
        StartRewrite(session, state_->first, state_->last);
      }
      if (!WriteAllAt(session.fd, data, size, offset_)) {
        EndStreamingLocked();
        return false;
      }
    }
    // Advances even when bytes were skipped, so Finish's length check still holds.
    offset_ += size;
    return true;
  }

  // An overtaken part still answers 204 but adds no range; a closed session answers 404. The
  // result is read later through StreamedPartStatus.
  bool Finish() override {
    if (ended_ || offset_ != state_->last + 1) return Fail();
    std::lock_guard<std::mutex> lock(session_->mutex);
    UploadSession& session = *session_;
    if (session.closed || session.fd < 0) {
      status_ = 404;
    } else {
      if (!state_->overtaken) AddRange(session.received, state_->first, state_->last + 1);
      session.touched = std::chrono::steady_clock::now();
      status_ = 204;
    }
    EndStreamingLocked();
    return true;
  }

  int Status() const { return status_; }
  UploadSession& Session() const { return *session_; }

 private:
  bool Fail() {
    EndStreaming();
    return false;
  }

  void EndStreaming() {
    if (ended_) return;
    std::lock_guard<std::mutex> lock(session_->mutex);
    EndStreamingLocked();
  }

  // Deregistering lets Expired treat the session as idle again; a second call does nothing.
  void EndStreamingLocked() {
    if (ended_) return;
    ended_ = true;
    auto& writers = session_->writers;
    writers.erase(std::remove(writers.begin(), writers.end(), state_), writers.end());
  }

  const std::shared_ptr<UploadSession> session_;
  const std::shared_ptr<UploadSession::Writer> state_;  // guarded by the session's mutex
  std::uint64_t offset_;                                // next byte of the part
  bool ended_ = false;                                  // no longer among the session's writers
  // Stays 500 unless Finish set a status.
  int status_ = 500;
};

ChunkedUploads::ChunkedUploads(const ContentStore& content, std::chrono::milliseconds ttl,
                               std::size_t sessionsPerUser)
    : content_(content), ttl_(ttl), sessionsPerUser_(sessionsPerUser) {}

ChunkedUploads::~ChunkedUploads() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : sessions_) Drop(*entry.second);
}

// digestMutex comes first so a digest pass reading through the descriptor ends before it is
// closed; `closed` makes parts still in flight skip their writes and answer 404.
void ChunkedUploads::Drop(UploadSession& session) {
  std::lock_guard<std::mutex> digestLock(session.digestMutex);
  std::lock_guard<std::mutex> lock(session.mutex);
  session.closed = true;
  session.received.clear();
  if (session.fd >= 0) ::close(session.fd);
  session.fd = -1;
  if (!session.partFile.empty()) std::remove(session.partFile.c_str());
  session.partFile.clear();
}

// A session with a streaming writer never expires, however old `touched` is. The caller holds the
// session's mutex.
bool ChunkedUploads::Expired(const UploadSession& session,
                             std::chrono::steady_clock::time_point now) const {
  return session.writers.empty() && now - session.touched >= ttl_;
}

// try_to_lock passes over sessions whose mutex is busy. Expired sessions leave the table under
// mutex_ but are dropped after it is released, so Drop's wait for digestMutex does not hold the
// table.
void ChunkedUploads::Sweep() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<UploadSession>> expired;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      // A session busy right now is in use, so not idle.
      std::unique_lock<std::mutex> sessionLock(it->second->mutex, std::try_to_lock);
      if (sessionLock && Expired(*it->second, now)) {
        // Unlocked before Drop, which locks the same non-recursive mutex again.
        sessionLock.unlock();
        expired.push_back(it->second);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& session : expired) Drop(*session);
}

// Returns null with `full` set when the user already has sessionsPerUser_ sessions, and null with
// `full` clear when the part file cannot be created; O_EXCL refuses a path that already exists.
std::shared_ptr<UploadSession> ChunkedUploads::Begin(const std::string& user,
                                                     const std::vector<std::string>& path,
                                                     std::uint64_t length, const std::string& mime,
                                                     const std::string& created,
                                                     const std::string& modified, bool& full) {
  Sweep();
  full = false;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto owned = std::count_if(sessions_.begin(), sessions_.end(),
                                   [&](const auto& entry) { return entry.second->user == user; });
  if (static_cast<std::size_t>(owned) >= sessionsPerUser_) {
    full = true;
    return nullptr;
  }
  auto session = std::make_shared<UploadSession>();
  session->id = PathCodec::RandomHex(16);
  session->user = user;
  session->path = path;
  session->length = length;
  session->mime = mime;
  session->created = created;
  session->modified = modified;
  session->partFile = content_.NewTempPath();
  session->fd = ::open(session->partFile.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (session->fd < 0) return nullptr;
  session->touched = std::chrono::steady_clock::now();
  sessions_[session->id] = session;
  return session;
}

// Returns the session only to its own user; one past its ttl but not yet swept is hidden too.
std::shared_ptr<UploadSession> ChunkedUploads::Find(const std::string& id, const std::string& user,
                                                    bool sweep) {
  if (sweep) Sweep();
  std::shared_ptr<UploadSession> session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = sessions_.find(id);
    if (found == sessions_.end() || found->second->user != user) return nullptr;
    session = found->second;
  }
  std::lock_guard<std::mutex> lock(session->mutex);
  return Expired(*session, std::chrono::steady_clock::now()) ? nullptr : session;
}

// Moves the steady-clock time left into wall-clock time; once the ttl has passed the result lies
// in the past.
std::chrono::system_clock::time_point ChunkedUploads::ExpiresAt(UploadSession& session) {
  std::lock_guard<std::mutex> lock(session.mutex);
  const auto left = session.touched + ttl_ - std::chrono::steady_clock::now();
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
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
  // E.g. bytes 0-99 needs a 100-byte body; first <= last keeps the subtraction from wrapping.
  if (last - first + 1 != bodySize) return 400;
  if (bodyFile.empty() && body.size() != bodySize) return 400;
  std::lock_guard<std::mutex> lock(session.mutex);
  if (session.closed || session.fd < 0) return 404;
  // 416 when the stated total is not the session's length or the range runs past it.
  if (total != session.length || last >= session.length) return 416;
  OvertakeWriters(session, first, last);
  StartRewrite(session, first, last);
  bool ok = true;
  if (bodyFile.empty()) {
    ok = WriteAllAt(session.fd, body.data(), body.size(), first);
  } else {
    std::FILE* in = std::fopen(bodyFile.c_str(), "rb");
    if (!in) return 500;
    std::vector<char> buffer(kCopyBuffer);
    std::uint64_t copied = 0;
    while (ok) {
      const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), in);
      if (got == 0) break;
      // Also stops when the file holds more bytes than declared.
      ok = copied + got <= bodySize && WriteAllAt(session.fd, buffer.data(), got, first + copied);
      copied += got;
    }
    std::fclose(in);
    ok = ok && copied == bodySize;
  }
  if (!ok) return 500;  // the range stays missing; the client sends it again
  AddRange(session.received, first, last + 1);
  session.touched = std::chrono::steady_clock::now();
  return 204;
}

// Runs the same checks as AppendPart, but every failure gives null, with no status code.
std::shared_ptr<BodySink> ChunkedUploads::OpenPart(const std::shared_ptr<UploadSession>& session,
                                                   const std::string& contentRange,
                                                   std::uint64_t contentLength) {
  std::uint64_t first = 0, last = 0, total = 0;
  if (!session || !ParseContentRange(contentRange, first, last, total) ||
      last - first + 1 != contentLength)
    return nullptr;
  std::lock_guard<std::mutex> lock(session->mutex);
  if (session->closed || session->fd < 0) return nullptr;
  if (total != session->length || last >= session->length) return nullptr;
  try {
    return std::make_shared<PartWriter>(session, first, last);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// 500 for a sink that did not come from OpenPart.
int ChunkedUploads::StreamedPartStatus(const BodySink& sink) {
  const auto* writer = dynamic_cast<const PartWriter*>(&sink);
  return writer ? writer->Status() : 500;
}

bool ChunkedUploads::AdvanceDigest(UploadSession& session) {
  // A thread digesting already goes on until the prefix stops growing, this
  // part's bytes included (or the commit digests what is left).
  std::unique_lock<std::mutex> digestLock(session.digestMutex, std::try_to_lock);
  return !digestLock || AdvanceDigestLocked(session);
}

// Each round, under the session's mutex, takes the end of the range starting at 0 as the target;
// e.g. {0:100, 200:300} with digestEnd 0 gives 100. It returns true once the target is no further
// than digestEnd, and false when the descriptor is closed or a read fails.
bool ChunkedUploads::AdvanceDigestLocked(UploadSession& session) {
  std::vector<char> buffer;
  for (;;) {
    std::uint64_t target = 0;
    int fd = -1;
    {
      std::lock_guard<std::mutex> lock(session.mutex);
      if (session.fd < 0) return false;
      if (session.digestStale) {
        Md5Stream fresh;
        session.md5.Swap(fresh);
        session.digestEnd = 0;
        session.digestStale = false;
      }
      const auto prefix = session.received.find(0);
      target = prefix == session.received.end() ? 0 : prefix->second;
      if (target <= session.digestEnd) {
        session.digestReach = session.digestEnd;
        return true;
      }
      // Set before reading, so a part that rewrites bytes below the target while the lock is
      // released marks the digest stale.
      session.digestReach = target;
      fd = session.fd;  // stays open: closing it takes digestMutex
    }
    // Read without the session's lock, so parts go on meanwhile; a part that
    // rewrites these bytes marks the digest stale and it starts over.
    if (buffer.empty()) buffer.resize(kCopyBuffer);
    std::uint64_t at = session.digestEnd;
    while (at < target) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), target - at));
      const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      session.md5.Update(buffer.data(), static_cast<std::size_t>(got));
      at += static_cast<std::uint64_t>(got);
    }
    std::lock_guard<std::mutex> lock(session.mutex);
    // A stale digest keeps its old end; the next round resets it and reads again from 0.
    if (!session.digestStale) session.digestEnd = target;
  }
}

// On 200, `file` holds the part file's path and `digest` its MD5. Otherwise it answers 404 when
// the session is closed or lost its file, 409 when ranges are missing, and 500 when truncating or
// digesting fails.
int ChunkedUploads::Finish(const std::shared_ptr<UploadSession>& session, std::string& file,
                           std::string& digest) {
  {
    std::lock_guard<std::mutex> digestLock(session->digestMutex);
    {
      std::lock_guard<std::mutex> lock(session->mutex);
      if (session->closed || session->fd < 0) return 404;
      if (!session->Complete()) return 409;
      // From here no part writes: parts in flight are answered 404.
      session->closed = true;
      // Sets the file's size to exactly `length`.
      if (::ftruncate(session->fd, static_cast<off_t>(session->length)) != 0) return 500;
    }
    // The digest must cover all `length` bytes.
    if (!AdvanceDigestLocked(*session) || session->digestEnd != session->length) return 500;
    digest = session->md5.Finish();
    std::lock_guard<std::mutex> lock(session->mutex);
    ::close(session->fd);
    session->fd = -1;
    // Cleared so a later Drop or Close leaves the handed-over file in place.
    file = std::move(session->partFile);
    session->partFile.clear();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.erase(session->id);
  return 200;
}

// Leaves the table first so Find no longer returns it, then Drop deletes the part file.
void ChunkedUploads::Close(const std::shared_ptr<UploadSession>& session) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.erase(session->id);
  }
  Drop(*session);
}

}  // namespace devserver
