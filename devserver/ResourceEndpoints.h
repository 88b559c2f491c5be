#pragma once
// The resource endpoints: /api/v1/resources/<path> (representations,
// listings, downloads with ranges, collection creation, uploads, deletion,
// moves, the start of a chunked upload) and /api/v1/uploads/<session> (parts,
// status, commit and cancel).
//
// Holds no lock of its own: the tree, the content store and the upload
// sessions it uses are each thread-safe.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HttpExchange.h"
#include "ResourceTree.h"
#include "ServerOptions.h"

namespace devserver {

class ChunkedUploads;
class ContentStore;
struct UploadSession;

class ResourceEndpoints {
 public:
  using WakeFn = std::function<void(const Wakes&)>;
  ResourceEndpoints(const SyncServiceOptions& options, ResourceTree& tree,
                    const ContentStore& content, ChunkedUploads& uploads, WakeFn wake);

  // `encodedPath` is the request path after "/api/v1/resources/".
  HttpResponse Resource(const HttpRequest& request, const std::string& encodedPath);
  // `sessionId` is the request path after "/api/v1/uploads/".
  HttpResponse Session(const HttpRequest& request, const std::string& sessionId);
  // A sink for the body of a part PUT on its header alone (see
  // RequestHandler::OpenBodySink), when Session would take that part as it
  // is; nullptr leaves the request to Session with its whole body.
  std::shared_ptr<BodySink> OpenPart(const HttpRequest& head, const std::string& sessionId);
  // Digests what a part answered 204 added to the session's received prefix.
  // Called after the answer went out, so the client sends its next part
  // meanwhile; blocks for the read and MD5 of that part.
  void DigestAfterPart(const HttpRequest& request, const std::string& sessionId);

 private:
  HttpResponse Read(const HttpRequest& request, const std::vector<std::string>& path);
  HttpResponse Content(const HttpRequest& request, const TreeResult& found);
  HttpResponse Upload(const HttpRequest& request, const std::vector<std::string>& path);
  HttpResponse BeginSession(const HttpRequest& request, const std::vector<std::string>& path);
  HttpResponse Status(UploadSession& session);
  HttpResponse Commit(const HttpRequest& request, const std::shared_ptr<UploadSession>& session);
  HttpResponse Move(const HttpRequest& request, const std::vector<std::string>& path);
  // Shared end of a single upload and of a commit.
  HttpResponse Install(const HttpRequest& request, const std::vector<std::string>& path,
                       UploadSpec spec, const std::string& digest);
  bool Times(const HttpRequest& request, std::string& created, std::string& modified);

  const SyncServiceOptions& options_;
  ResourceTree& tree_;
  const ContentStore& content_;
  ChunkedUploads& uploads_;
  WakeFn wake_;
};

}  // namespace devserver
