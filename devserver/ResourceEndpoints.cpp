/*
 * Turns HTTP requests on resource paths and upload-session URLs into calls on ResourceTree,
 * ContentStore and ChunkedUploads, and turns their results into JSON or file-backed replies.
 * Resource decodes the path and dispatches by method. GET and HEAD go to Read, which answers with
 * a representation, a listing or Content with byte ranges. PUT goes to Upload or collection
 * creation, DELETE to the tree, and POST either starts a session or performs a move. Whole-body
 * uploads and committed sessions both end in Install, which checks Content-MD5 and times, hands
 * the stored content to the tree and removes that content when the tree refuses. Every tree change
 * passes its wakes to wake_ before the reply is built.
 */
#include "ResourceEndpoints.h"

#include <rapidjson/document.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "ChunkedUploads.h"
#include "ContentStore.h"
#include "Md5Stream.h"
#include "PathCodec.h"
#include "ServiceReplies.h"

namespace devserver {

namespace {

// This media type marks resource representations. A PUT carrying it with an empty body creates a
// collection instead of uploading content.
const char kResourceType[] = "application/vnd.corvalo.resource+json";

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// A single "bytes=" range against `size`: 0 none (or not understood, which
// means the whole content), 1 satisfiable, -1 not satisfiable.
int ParseRange(const std::string& header, std::uint64_t size, std::uint64_t& first,
               std::uint64_t& length) {
  // Several ranges are not understood, so the whole content is served. With size 100, "bytes=-30"
  // gives first 70 and length 30, "bytes=90-" gives 90 and 10, "bytes=50-200" is cut to 50 and 50,
  // and "bytes=100-" or "bytes=-0" answer -1.
  if (header.compare(0, 6, "bytes=") != 0 || header.find(',') != std::string::npos) return 0;
  const std::string spec = header.substr(6);
  const std::size_t dash = spec.find('-');
  if (dash == std::string::npos) return 0;
  const std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  std::uint64_t x = 0, y = 0;
  if (a.empty()) {  // the last y bytes
    if (!PathCodec::ParseDecimal(b, y)) return 0;
    if (y == 0 || size == 0) return -1;
    if (y > size) y = size;
    first = size - y;
    length = y;
    return 1;
  }
  if (!PathCodec::ParseDecimal(a, x)) return 0;
  // An end before the start is treated as not understood (the whole content), not as
  // unsatisfiable.
  if (!b.empty() && (!PathCodec::ParseDecimal(b, y) || y < x)) return 0;
  if (x >= size) return -1;
  const std::uint64_t last = b.empty() || y >= size ? size - 1 : y;
  first = x;
  length = last - x + 1;
  return 1;
}

// Every reply about a node carries that node's quoted tag as its ETag.
HttpResponse WithTag(HttpResponse response, const Node& node) {
  response.SetHeader("ETag", ServiceReplies::QuotedTag(node.etag));
  return response;
}

}  // namespace

ResourceEndpoints::ResourceEndpoints(const SyncServiceOptions& options, ResourceTree& tree,
                                     const ContentStore& content, ChunkedUploads& uploads,
                                     WakeFn wake)
    : options_(options),
      tree_(tree),
      content_(content),
      uploads_(uploads),
      wake_(std::move(wake)) {}

HttpResponse ResourceEndpoints::Resource(const HttpRequest& request,
                                         const std::string& encodedPath) {
  std::vector<std::string> path;
  if (!PathCodec::DecodePath(encodedPath, path))
    return ServiceReplies::Error(400, "invalid resource path");
  const std::string& method = request.method;
  if (method == "GET" || method == "HEAD") return Read(request, path);
  if (method == "PUT") {
    // The type alone is not enough. A body makes the PUT an upload even under the resource type.
    const bool collection = Has(request.Header("Content-Type"), kResourceType) &&
                            ServiceReplies::BodySize(request) == 0;
    if (!collection) return Upload(request, path);
    // The tree answers 201 on success. Anything else becomes an error, with the tree's message
    // when it gave one.
    TreeResult made = tree_.MakeCollection(request.user, path, request.Header("X-Request-Id"));
    wake_(made.wakes);
    if (made.status != 201)
      return ServiceReplies::Error(made.status,
                                   made.message.empty() ? "cannot create" : made.message);
    return WithTag(
        ServiceReplies::Json(201,
                             ServiceReplies::Representation(
                                 made.node, made.effective,
                                 ServiceReplies::ResourceUrl(request.baseUrl, path, true)),
                             kResourceType),
        made.node);
  }
  if (method == "DELETE") {
    TreeResult gone = tree_.Delete(request.user, path, ServiceReplies::ConditionsOf(request),
                                   request.Header("X-Request-Id"));
    wake_(gone.wakes);
    if (gone.status != 200)
      return ServiceReplies::Error(gone.status,
                                   gone.message.empty() ? "cannot delete" : gone.message);
    return ServiceReplies::Json(200, "{}");
  }
  if (method == "POST") {
    const std::string session = request.Header("X-Upload-Session");
    // Only "begin" is handled on a resource path. Status, part and commit actions must use the
    // session URL, which Session serves.
    if (session == "begin") return BeginSession(request, path);
    if (!session.empty())
      return ServiceReplies::Error(400, "a session commit goes to the session URL");
    return Move(request, path);
  }
  HttpResponse refused = ServiceReplies::Error(405, "method not allowed");
  refused.SetHeader("Allow", "GET, HEAD, PUT, POST, DELETE");
  return refused;
}

HttpResponse ResourceEndpoints::Read(const HttpRequest& request,
                                     const std::vector<std::string>& path) {
  const TreeResult found = tree_.Get(request.user, path);
  // Every failure of the lookup is reported as 404, whatever status the tree gave.
  if (found.status != 200) return ServiceReplies::Error(404, "no such resource");
  const std::string accept = request.Header("Accept");
  const bool collection = found.effective.kind == NodeKind::kCollection;
  const bool head = request.method == "HEAD";
  const std::string self = ServiceReplies::ResourceUrl(request.baseUrl, path, collection);
  const bool wantsRepresentation =
      Has(accept, kResourceType) ||
      (!collection && Has(accept, "json") && !Has(accept, "octet-stream") && !Has(accept, "*/*"));
  if (wantsRepresentation) {
    HttpResponse response = WithTag(
        ServiceReplies::Json(200, ServiceReplies::Representation(found.node, found.effective, self),
                             kResourceType),
        found.node);
    // HEAD keeps the headers built for GET, including the content type, and only drops the body.
    if (head) response.body.clear();
    return response;
  }
  if (collection) {
    std::vector<Node> children;
    const TreeResult listed = tree_.List(request.user, path, children);
    if (listed.status != 200) return ServiceReplies::Error(404, "no such resource");
    // The listing is tagged with the effective node's tag, while the representation above uses
    // found.node's.
    HttpResponse response = WithTag(
        ServiceReplies::Json(200, ServiceReplies::Listing(children, self), "application/hal+json"),
        listed.effective);
    if (head) response.body.clear();
    return response;
  }
  return Content(request, found);
}

HttpResponse ResourceEndpoints::Content(const HttpRequest& request, const TreeResult& found) {
  const Node& asset = found.effective;
  HttpResponse response;
  response.SetHeader("ETag", ServiceReplies::QuotedTag(asset.etag));
  response.SetHeader("Content-Type", asset.mime.empty() ? "application/octet-stream" : asset.mime);
  response.SetHeader("Accept-Ranges", "bytes");
  {
    // The stored digest is hex; the header wants Base64 of the raw bytes.
    std::string raw;
    // Each pair of hex digits becomes one raw byte, so "0aff" gives the bytes 0x0a and 0xff. A
    // trailing odd digit is ignored.
    for (std::size_t i = 0; i + 1 < asset.md5.size(); i += 2)
      raw.push_back(static_cast<char>(std::strtoul(asset.md5.substr(i, 2).c_str(), nullptr, 16)));
    response.SetHeader("Content-MD5", Md5Stream::Base64(raw));
  }
  const std::uint64_t size = static_cast<std::uint64_t>(asset.size);
  std::uint64_t first = 0, length = size;
  int range = 0;
  if (request.HasHeader("Range")) {
    bool rangeApplies = true;
    // A weak tag or a date fails the quote or tag test and loses the range, so the full content is
    // sent with 200.
    if (request.HasHeader("If-Range")) {
      const auto tags = PathCodec::EntityTags(request.Header("If-Range"));
      const std::string raw = request.Header("If-Range");
      // Only a strong entity tag that is still current keeps the range.
      rangeApplies = !raw.empty() && raw[0] == '"' && tags.size() == 1 && tags[0] == asset.etag;
    }
    if (rangeApplies) range = ParseRange(request.Header("Range"), size, first, length);
  }
  if (range < 0) {
    HttpResponse refused = ServiceReplies::Error(416, "range not satisfiable");
    refused.SetHeader("Content-Range", "bytes */" + std::to_string(size));
    return refused;
  }
  // Range 0, whether no header, not understood or an If-Range mismatch, means the whole content.
  if (range == 0) {
    first = 0;
    length = size;
  }
  response.status = range > 0 ? 206 : 200;
  // This states the inclusive end. First 70 and length 30 of 100 give "bytes 70-99/100".
  if (range > 0)
    response.SetHeader("Content-Range", "bytes " + std::to_string(first) + "-" +
                                            std::to_string(first + length - 1) + "/" +
                                            std::to_string(size));
  // Seeded empty assets own no content file.
  if (request.method == "HEAD" || asset.content.empty()) return response;
  // The body is not copied into the response. The sender reads `length` bytes of the content file
  // from `first`.
  response.file = content_.PathOf(asset.content);
  response.fileOffset = first;
  response.fileLength = length;
  return response;
}

// An absent or empty parameter leaves its output as it was. A non-empty value that does not
// normalize fails the whole call.
bool ResourceEndpoints::Times(const HttpRequest& request, std::string& created,
                              std::string& modified) {
  std::string value;
  if (PathCodec::QueryValue(request.query, "syncCreated", value) && !value.empty() &&
      !PathCodec::NormalizeTime(value, created))
    return false;
  if (PathCodec::QueryValue(request.query, "syncUpdated", value) && !value.empty() &&
      !PathCodec::NormalizeTime(value, modified))
    return false;
  return true;
}

HttpResponse ResourceEndpoints::Upload(const HttpRequest& request,
                                       const std::vector<std::string>& path) {
  const std::uint64_t size = ServiceReplies::BodySize(request);
  // The limit is checked on the declared body size before any digest or storage work is done.
  if (size > options_.maxUploadSize)
    return ServiceReplies::Error(413, "larger than the upload limit");
  if (path.empty()) return ServiceReplies::Error(405, "the root takes no content");
  UploadSpec spec;
  // The times read here are only defaults; Install reads the same query again and overrides with
  // any non-empty value.
  if (!Times(request, spec.created, spec.modified))
    return ServiceReplies::Error(400, "invalid syncCreated or syncUpdated");
  Md5Stream md5;
  // The body is either in memory or spooled to bodyFile, and both are digested the same way.
  if (request.bodyFile.empty()) {
    md5.Update(request.body.data(), request.body.size());
  } else if (!md5.UpdateFromFile(request.bodyFile)) {
    return ServiceReplies::Error(500, "cannot read the body");
  }
  // These are the 16 raw bytes. Install compares them with the decoded Content-MD5 and stores them
  // as hex.
  const std::string digest = md5.Finish();
  spec.size = static_cast<std::int64_t>(size);
  // The content is stored before Install, so each refusal in Install must remove it, and it does.
  spec.contentId =
      request.bodyFile.empty() ? content_.WriteNew(request.body) : content_.Adopt(request.bodyFile);
  return Install(request, path, spec, digest);
}

HttpResponse ResourceEndpoints::Install(const HttpRequest& request,
                                        const std::vector<std::string>& path, UploadSpec spec,
                                        const std::string& digest) {
  if (request.HasHeader("Content-MD5")) {
    std::string claimed;
    // Both sides are raw 16-byte digests. A header that is not valid Base64 is refused just like a
    // mismatch.
    if (!Md5Stream::DecodeBase64(request.Header("Content-MD5"), claimed) || claimed != digest) {
      content_.Remove(spec.contentId);
      return ServiceReplies::Error(400, "Content-MD5 does not match the content");
    }
  }
  std::string created, modified;
  // For a committed session these are the commit request's times, which take precedence over those
  // given when the session began.
  if (!Times(request, created, modified)) {
    content_.Remove(spec.contentId);
    return ServiceReplies::Error(400, "invalid syncCreated or syncUpdated");
  }
  if (!created.empty()) spec.created = created;
  if (!modified.empty()) spec.modified = modified;
  spec.md5Hex = PathCodec::Hex(digest);
  spec.conditions = ServiceReplies::ConditionsOf(request);
  const std::string type = request.Header("Content-Type");
  // The resource media type never becomes an asset's mime. Without any other type, an existing
  // spec.mime, such as a session's, is kept, and the last fallback is octet-stream.
  if (!type.empty() && !Has(type, kResourceType)) spec.mime = type;
  if (spec.mime.empty()) spec.mime = "application/octet-stream";
  TreeResult done = tree_.Upload(request.user, path, spec, request.Header("X-Request-Id"));
  wake_(done.wakes);
  // 200 and 201 are the successes. Only 201 also gets a Location header.
  if (done.status != 200 && done.status != 201) {
    content_.Remove(spec.contentId);
    return ServiceReplies::Error(done.status,
                                 done.message.empty() ? "upload refused" : done.message);
  }
  HttpResponse response = WithTag(
      ServiceReplies::Json(
          done.status,
          ServiceReplies::Representation(done.node, done.effective,
                                         ServiceReplies::ResourceUrl(request.baseUrl, path, false)),
          kResourceType),
      done.node);
  // The reply echoes the computed digest, so a client can compare it even when it sent no
  // Content-MD5.
  response.SetHeader("Content-MD5", Md5Stream::Base64(digest));
  if (done.status == 201)
    response.SetHeader("Location", ServiceReplies::ResourceUrl(request.baseUrl, path, false));
  return response;
}

HttpResponse ResourceEndpoints::BeginSession(const HttpRequest& request,
                                             const std::vector<std::string>& path) {
  std::uint64_t length = 0;
  // The declared total is required, and ParseDecimal rejects a missing or malformed value.
  if (!PathCodec::ParseDecimal(request.Header("X-Upload-Length"), length))
    return ServiceReplies::Error(400, "X-Upload-Length is missing or invalid");
  if (length > options_.maxUploadSize)
    return ServiceReplies::Error(413, "larger than the upload limit");
  std::string created, modified;
  if (!Times(request, created, modified))
    return ServiceReplies::Error(400, "invalid syncCreated or syncUpdated");
  // The target and its conditions are checked before a session file exists, so a doomed upload is
  // refused at the start instead of at the commit.
  const TreeResult check =
      tree_.CheckUpload(request.user, path, ServiceReplies::ConditionsOf(request));
  if (check.status != 200)
    return ServiceReplies::Error(check.status,
                                 check.message.empty() ? "upload refused" : check.message);
  std::string type = request.Header("Content-Type");
  if (Has(type, kResourceType)) type.clear();
  bool full = false;
  // `full` tells a session limit (429) apart from a file error (500) when no session comes back.
  auto session = uploads_.Begin(request.user, path, length, type, created, modified, full);
  if (!session)
    return full ? ServiceReplies::Error(429, "too many open upload sessions")
                : ServiceReplies::Error(500, "cannot create the upload file");
  // The client sends its parts, status queries and commit to this URL, which Session serves.
  const std::string url = request.baseUrl + "/api/v1/uploads/" + session->id;
  HttpResponse response = ServiceReplies::Json(202, "{\"session\":\"" + url + "\"}");
  response.SetHeader("Location", url);
  return response;
}

std::shared_ptr<BodySink> ResourceEndpoints::OpenPart(const HttpRequest& head,
                                                      const std::string& sessionId) {
  // Without a sink, the part arrives as an ordinary body and Session appends it through
  // AppendPart.
  if (head.method != "PUT" || !head.HasHeader("Content-Range")) return nullptr;
  // The same owner check as Session: another user's part never gets a sink.
  auto session = uploads_.Find(sessionId, head.user, false);  // on an I/O thread
  if (!session) return nullptr;
  return uploads_.OpenPart(session, head.Header("Content-Range"), head.bodySize);
}

HttpResponse ResourceEndpoints::Session(const HttpRequest& request, const std::string& sessionId) {
  // The lookup also checks that the session belongs to the requesting user, so another user's
  // session answers 404.
  auto session = uploads_.Find(sessionId, request.user);
  if (!session) return ServiceReplies::Error(404, "no such upload session");
  if (request.method == "PUT") {
    if (!request.HasHeader("Content-Range"))
      return ServiceReplies::Error(400, "Content-Range is missing");
    // A streamed part was already written and taken with its last byte.
    const int status =
        request.sink ? ChunkedUploads::StreamedPartStatus(*request.sink)
                     : uploads_.AppendPart(*session, request.Header("Content-Range"), request.body,
                                           request.bodyFile, ServiceReplies::BodySize(request));
    // A part with a status other than 204 is refused, with 416 when it lies outside the declared
    // length.
    if (status == 204) {  // the digest follows in DigestAfterPart
      HttpResponse response;
      response.status = 204;
      return response;
    }
    return ServiceReplies::Error(
        status, status == 416 ? "the part lies outside the upload" : "invalid part");
  }
  if (request.method == "GET" || request.method == "HEAD") {
    // A GET or HEAD on a session URL answers only with the explicit status action.
    if (request.Header("X-Upload-Session") != "status")
      return ServiceReplies::Error(400, "expected X-Upload-Session: status");
    return Status(*session);
  }
  if (request.method == "POST") {
    if (request.Header("X-Upload-Session") != "commit")
      return ServiceReplies::Error(400, "expected X-Upload-Session: commit");
    return Commit(request, session);
  }
  if (request.method == "DELETE") {
    // DELETE abandons the session without touching the tree.
    uploads_.Close(session);
    return ServiceReplies::Json(200, "{}");
  }
  HttpResponse refused = ServiceReplies::Error(405, "method not allowed");
  refused.SetHeader("Allow", "GET, HEAD, PUT, POST, DELETE");
  return refused;
}

void ResourceEndpoints::DigestAfterPart(const HttpRequest& request, const std::string& sessionId) {
  // A failure shows at the commit, which digests whatever is left.
  if (auto session = uploads_.Find(sessionId, request.user, false))
    uploads_.AdvanceDigest(*session);
}

// Only headers are sent, so GET and HEAD answer the same.
HttpResponse ResourceEndpoints::Status(UploadSession& session) {
  // The expiry is rounded up to a whole second. An expiry 10.2 s past a second boundary becomes
  // 11, while one exactly on a boundary stays where it is.
  const auto expires = std::chrono::system_clock::to_time_t(
      uploads_.ExpiresAt(session) + std::chrono::seconds(1) - std::chrono::nanoseconds(1));
  HttpResponse response;
  response.status = 200;
  {
    // The session's length and received ranges are read under its mutex, since parts may be
    // updating them.
    std::lock_guard<std::mutex> lock(session.mutex);
    response.SetHeader("X-Upload-Length", std::to_string(session.length));
    response.SetHeader("X-Upload-Received", session.ReceivedText());
  }
  response.SetHeader("X-Upload-Expires", PathCodec::FormatTime(static_cast<std::int64_t>(expires)));
  return response;
}

HttpResponse ResourceEndpoints::Commit(const HttpRequest& request,
                                       const std::shared_ptr<UploadSession>& session) {
  std::string partFile, digest;
  // On success, Finish fills partFile with the assembled content and digest with the raw MD5.
  const int finished = uploads_.Finish(session, partFile, digest);
  if (finished == 404) return ServiceReplies::Error(404, "no such upload session");
  // An incomplete upload keeps its session open, so the client can send the missing parts and
  // commit again.
  if (finished == 409) {
    std::lock_guard<std::mutex> lock(session->mutex);
    HttpResponse refused = ServiceReplies::Error(
        409, "the upload is incomplete: received " +
                 (session->received.empty() ? std::string("nothing") : session->ReceivedText()) +
                 " of " + std::to_string(session->length) + " bytes");
    refused.SetHeader("X-Upload-Received", session->ReceivedText());
    return refused;
  }
  // Any other failure closes the session, so a retry must start over.
  if (finished != 200) {
    uploads_.Close(session);
    return ServiceReplies::Error(500, "cannot finish the upload file");
  }
  UploadSpec spec;
  spec.created = session->created;
  spec.modified = session->modified;
  spec.mime = session->mime;
  spec.size = static_cast<std::int64_t>(session->length);
  spec.contentId = content_.Adopt(partFile);
  // A commit request without a Content-Type carries the session's type, and Install then keeps
  // that type as the mime.
  HttpRequest commit = request;
  if (commit.Header("Content-Type").empty() && !spec.mime.empty())
    commit.headers.emplace_back("Content-Type", spec.mime);
  return Install(commit, session->path, spec, digest);
}

HttpResponse ResourceEndpoints::Move(const HttpRequest& request,
                                     const std::vector<std::string>& path) {
  std::string text;
  // The move body is read into memory only up to 1 MiB.
  if (!ServiceReplies::BodyText(request, 1 << 20, text))
    return ServiceReplies::Error(413, "body too large");
  rapidjson::Document body;
  body.Parse(text.c_str(), text.size());
  if (body.HasParseError() || !body.IsObject() || !body.HasMember("action") ||
      !body["action"].IsString() || std::string(body["action"].GetString()) != "move" ||
      !body.HasMember("resources") || !body["resources"].IsArray())
    return ServiceReplies::Error(400, "expected {\"action\":\"move\",\"resources\":[...]}");
  std::vector<MoveItem> items;
  for (const auto& entry : body["resources"].GetArray()) {
    if (!entry.IsObject() || !entry.HasMember("sourcePathHref") ||
        !entry["sourcePathHref"].IsString() || !entry.HasMember("destinationNameHref") ||
        !entry["destinationNameHref"].IsString())
      return ServiceReplies::Error(400,
                                   "each resource needs sourcePathHref and destinationNameHref");
    // Each item starts with status 0, and tree_.Move fills in a status for each one.
    items.push_back(
        {entry["sourcePathHref"].GetString(), entry["destinationNameHref"].GetString(), 0});
  }
  // The count is checked only after the whole array is parsed, so a request with more than 1000
  // items fails here with 400.
  if (items.size() > 1000) return ServiceReplies::Error(400, "too many resources");
  Wakes wakes;
  const int status = tree_.Move(request.user, path, items, request.Header("X-Request-Id"), wakes);
  wake_(wakes);
  // A non-zero status refuses the whole move before any per-item result is reported.
  if (status) return ServiceReplies::Error(status, "the destination collection cannot take items");
  bool allMoved = true;
  std::vector<ServiceReplies::ItemStatus> statuses;
  for (const auto& item : items) {
    allMoved = allMoved && item.status == 200;
    statuses.push_back({item.sourcePathHref, item.status});
  }
  // One item answers with its own status, so a failed move is never read as
  // a success; several answer 207 when any failed.
  if (items.size() == 1 && !allMoved)
    return ServiceReplies::Error(items[0].status, "the move failed");
  // Several items with any failure answer 207, each item listed with its own status. Three items
  // with one 404 give 207.
  return ServiceReplies::Json(allMoved ? 200 : 207, ServiceReplies::StatusList(statuses));
}

}  // namespace devserver
