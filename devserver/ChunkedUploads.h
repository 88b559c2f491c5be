#pragma once
// Sessions of the chunked-upload protocol: "begin" opens a session with a
// part file under content/tmp/, parts arrive in order and are written at
// their offset while their MD5 is updated, and "commit" hands over the
// finished file and its digest at once, however large the upload.
//
// A part goes one of two ways. Streamed (OpenPart): accepted on its header,
// written and digested while it arrives, and taken into the session when its
// last byte was written; one streamed part per session at a time. Or whole
// (AppendPart): from memory or the HTTP layer's body file once the body
// ended. Either way `received` and `md5` change only when a whole part was
// written, and parts count in the order their bodies ended: a whole part
// taken while one streams overtakes it (the streamed one stops writing and is
// answered as if it arrived second).
//
// Sessions live in memory (a restart forgets them; their parts are removed
// with content/tmp/). Locking: mutex_ guards the session map; each session's
// own mutex guards its fields below it, the part file's writes included, so
// parts of different sessions are written in parallel.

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

struct UploadSession {
  std::string id;
  std::string user;
  std::vector<std::string> path;
  std::uint64_t length = 0;
  std::string mime;
  std::string created, modified;  // from the session request's query

  std::mutex mutex;  // guards everything below
  std::uint64_t received = 0;
  std::uint64_t lastFirst = 0;  // first byte of the latest part, for a repeated part
  bool hasPart = false;
  Md5Stream md5;
  int fd = -1;
  std::string partFile;
  std::chrono::steady_clock::time_point touched;
  bool closed = false;
  bool streaming = false;  // a streamed part is in flight
};

class BodySink;

class ChunkedUploads {
 public:
  explicit ChunkedUploads(const ContentStore& content);
  ~ChunkedUploads();

  // Opens a session; nullptr when the user holds too many already.
  std::shared_ptr<UploadSession> Begin(const std::string& user,
                                       const std::vector<std::string>& path, std::uint64_t length,
                                       const std::string& mime, const std::string& created,
                                       const std::string& modified);
  // The user's session, or nullptr (unknown id, or another user's session).
  std::shared_ptr<UploadSession> Find(const std::string& id, const std::string& user);
  // Appends one part given by Content-Range; the body is `body` or the file
  // `bodyFile`. Answers 204, 400 (malformed range or body size) or 416 (a
  // range that does not continue the upload or leaves its length).
  int AppendPart(UploadSession& session, const std::string& contentRange, const std::string& body,
                 const std::string& bodyFile, std::uint64_t bodySize);
  // A sink that streams the part announced by `contentRange` and
  // `contentLength` into the session, or nullptr when AppendPart would not
  // simply take it (malformed or not continuing the upload, a resend of the
  // last part, a closed session, another part streaming).
  std::shared_ptr<BodySink> OpenPart(const std::shared_ptr<UploadSession>& session,
                                     const std::string& contentRange, std::uint64_t contentLength);
  // The answer to a request whose body went to a sink of OpenPart: 204 once
  // the part was taken, 404 when the session ended meanwhile, 500 otherwise.
  static int StreamedPartStatus(const BodySink& sink);
  // "bytes <first>-<last>/<total>" with first <= last; false when malformed.
  static bool ParseContentRange(const std::string& text, std::uint64_t& first, std::uint64_t& last,
                                std::uint64_t& total);
  // Ends the session; its part file is removed unless the caller took it.
  void Close(const std::shared_ptr<UploadSession>& session);

 private:
  class PartWriter;

  void ExpireLocked();

  const ContentStore& content_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<UploadSession>> sessions_;
};

}  // namespace devserver
