#pragma once
// Sessions of the chunked-upload protocol: "begin" opens a session with a
// part file under content/tmp/; parts arrive in any order, several at once,
// and are written at their offset; a part sent again replaces its range; the
// status request lists the received ranges; "commit" hands over the finished
// file and its MD5.
//
// A part goes one of two ways. Streamed (OpenPart): accepted on its header,
// written while it arrives, and counted as received when its last byte was
// written. Or whole (AppendPart): from memory or the HTTP layer's body file
// once the body ended. A part that starts writing over received bytes takes
// its range out of the received ones until it ends, so a rewrite cut short
// leaves a gap the client sees and sends again, never mixed bytes counted as
// received. A newer part over the range of one still streaming overtakes it:
// the older one writes nothing more.
//
// The MD5 follows the received prefix [0, n): after each part, AdvanceDigest
// reads back what became contiguous and digests it, so a commit of parts sent
// in order only finishes the digest. A part that rewrites digested bytes
// makes the digest start over.
//
// Expiry: a session is dropped, with its part file, `ttl` after it was opened
// or its last part ended; expired sessions are swept on every Begin and Find
// from a worker (a session with a part in flight is kept). Sessions live in memory: a
// restart forgets them (content/tmp/ is emptied at start-up) and their URLs
// answer 404, so clients start anew.
//
// Locking: mutex_ guards the session map. Per session, `digestMutex` guards
// the digest's reading of the part file and is taken before `mutex`, which
// guards the remaining fields (the part file's writes included). Closing the
// part file takes both. Parts of different sessions never share a lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Md5Stream.h"

namespace devserver {

class ContentStore;
class BodySink;

struct UploadSession {
  std::string id;
  std::string user;
  std::vector<std::string> path;
  std::uint64_t length = 0;
  std::string mime;
  std::string created, modified;  // from the session request's query

  std::mutex digestMutex;  // guards md5 and digestEnd; taken before `mutex`
  Md5Stream md5;           // over [0, digestEnd) of the part file
  std::uint64_t digestEnd = 0;

  std::mutex mutex;                                 // guards everything below
  std::map<std::uint64_t, std::uint64_t> received;  // merged ranges: first -> end (exclusive)
  std::uint64_t digestReach = 0;  // end of what the digest covers or is reading now
  bool digestStale = false;       // bytes below digestReach were rewritten
  int fd = -1;
  std::string partFile;
  std::chrono::steady_clock::time_point touched;  // opened, or the last part ended
  bool closed = false;
  struct Writer;
  std::vector<std::shared_ptr<Writer>> writers;  // streamed parts in flight

  // True when every byte of `length` was received. Caller holds `mutex`.
  bool Complete() const;
  // "first-last,..." of the received ranges (inclusive, ascending). Caller holds `mutex`.
  std::string ReceivedText() const;
};

class ChunkedUploads {
 public:
  ChunkedUploads(const ContentStore& content, std::chrono::milliseconds ttl,
                 std::size_t sessionsPerUser);
  ~ChunkedUploads();

  // Opens a session; nullptr when the user holds `sessionsPerUser` already
  // (or the part file cannot be created: `full` tells which).
  std::shared_ptr<UploadSession> Begin(const std::string& user,
                                       const std::vector<std::string>& path, std::uint64_t length,
                                       const std::string& mime, const std::string& created,
                                       const std::string& modified, bool& full);
  // The user's live session, or nullptr (unknown, expired or committed id, or
  // another user's session). `sweep` first drops every expired session (it
  // may wait for their locks and removes files: not on an I/O thread).
  std::shared_ptr<UploadSession> Find(const std::string& id, const std::string& user,
                                      bool sweep = true);
  // Takes one part given by Content-Range; the body is `body` or the file
  // `bodyFile`. Answers 204, 400 (malformed range or body size), 404 (the
  // session ended) or 416 (a range outside the upload's length).
  int AppendPart(UploadSession& session, const std::string& contentRange, const std::string& body,
                 const std::string& bodyFile, std::uint64_t bodySize);
  // A sink that streams the part announced by `contentRange` and
  // `contentLength` into the session, or nullptr when AppendPart would not
  // take it (malformed, outside the length, a closed session).
  std::shared_ptr<BodySink> OpenPart(const std::shared_ptr<UploadSession>& session,
                                     const std::string& contentRange, std::uint64_t contentLength);
  // The answer to a request whose body went to a sink of OpenPart: 204 once
  // the part was taken (or overtaken by a newer copy), 404 when the session
  // ended meanwhile, 500 otherwise.
  static int StreamedPartStatus(const BodySink& sink);
  // Digests what became contiguous since the last call. Call after a part
  // was taken, off the I/O threads; false when the part file cannot be read.
  bool AdvanceDigest(UploadSession& session);
  // When the session expires (or expired): now + ttl from its last part.
  std::chrono::system_clock::time_point ExpiresAt(UploadSession& session);

  // Ends a complete session for its commit: 200 with the part file moved to
  // `file` (the caller owns it now) and its raw MD5 in `digest`; 404 when
  // the session ended; 409 when bytes are missing (the session stays); 500
  // when the file cannot be read.
  int Finish(const std::shared_ptr<UploadSession>& session, std::string& file, std::string& digest);
  // Ends the session; its part file is removed.
  void Close(const std::shared_ptr<UploadSession>& session);

  // "bytes <first>-<last>/<total>" with first <= last; false when malformed.
  static bool ParseContentRange(const std::string& text, std::uint64_t& first, std::uint64_t& last,
                                std::uint64_t& total);

 private:
  class PartWriter;

  void Sweep();
  bool Expired(const UploadSession& session, std::chrono::steady_clock::time_point now) const;
  // Both locks of the session must be free; closes and removes the part file.
  static void Drop(UploadSession& session);
  bool AdvanceDigestLocked(UploadSession& session);

  const ContentStore& content_;
  const std::chrono::milliseconds ttl_;
  const std::size_t sessionsPerUser_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<UploadSession>> sessions_;
};

}  // namespace devserver
