/*
 * Builds the sync service's JSON and text responses with rapidjson: error bodies, a node's
 * representation, collection listings and per-item status lists. It also has helpers that read
 * preconditions and the body from a request. Node objects share NodeFields, so each starts with
 * id, name, entityTag, created and modified. Representations and listings end with a _links.self
 * href.
 */
#include "ServiceReplies.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <fstream>
#include <iterator>

#include "PathCodec.h"

namespace devserver {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void Str(Writer& w, const char* key, const std::string& value) {
  w.Key(key);
  // Passing the length keeps values that contain NUL characters whole instead of cut at the first
  // one.
  w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

// "_links": {"self": {"href": selfUrl}}
void SelfLinks(Writer& w, const std::string& selfUrl) {
  w.Key("_links");
  w.StartObject();
  w.Key("self");
  w.StartObject();
  Str(w, "href", selfUrl);
  w.EndObject();
  w.EndObject();
}

// The members every description of a node starts with.
void NodeFields(Writer& w, const Node& node) {
  Str(w, "id", node.PublicId());
  Str(w, "name", node.name);
  Str(w, "entityTag", node.etag);
  Str(w, "created", node.created);
  Str(w, "modified", node.modified);
}

void WriteItem(Writer& w, const Node& node) {
  w.StartObject();
  NodeFields(w, node);
  // Assets add size and md5, plus mimeType only when known. Mounts add "mount": true, and plain
  // collections carry only the common members.
  if (node.kind == NodeKind::kAsset) {
    w.Key("size");
    w.Int64(node.size);
    Str(w, "md5", node.md5);
    if (!node.mime.empty()) Str(w, "mimeType", node.mime);
  }
  if (node.kind == NodeKind::kMount) {
    w.Key("mount");
    w.Bool(true);
  }
  w.EndObject();
}

}  // namespace

HttpResponse ServiceReplies::Json(int status, std::string body, const char* type) {
  HttpResponse response;
  response.status = status;
  response.SetHeader("Content-Type", type);
  response.body = std::move(body);
  return response;
}

HttpResponse ServiceReplies::Error(int status, const std::string& message) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  w.Key("status");
  w.Int(status);
  Str(w, "message", message);
  w.EndObject();
  return Json(status, buffer.GetString());
}

HttpResponse ServiceReplies::Text(int status, const std::string& text) {
  HttpResponse response;
  response.status = status;
  response.SetHeader("Content-Type", "text/plain");
  response.body = text;
  return response;
}

std::string ServiceReplies::ResourceUrl(const std::string& baseUrl,
                                        const std::vector<std::string>& path, bool collection) {
  std::string url = baseUrl + "/api/v1/resources/" + PathCodec::EncodePath(PathCodec::Join(path));
  // The check avoids doubling a slash the encoded path already ends with.
  if (collection && url.back() != '/') url += '/';
  return url;
}

std::string ServiceReplies::Representation(const Node& node, const Node& effective,
                                           const std::string& selfUrl) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  NodeFields(w, node);
  // A node whose effective node is an asset is "asset"; otherwise a mount is "mount" and anything
  // else "collection". Size, md5 and mimeType come from `effective`, while the leading members
  // describe `node`.
  Str(w, "type",
      effective.kind == NodeKind::kAsset ? "asset"
      : node.kind == NodeKind::kMount    ? "mount"
                                         : "collection");
  if (effective.kind == NodeKind::kAsset) {
    w.Key("size");
    w.Int64(effective.size);
    Str(w, "md5", effective.md5);
    if (!effective.mime.empty()) Str(w, "mimeType", effective.mime);
  }
  SelfLinks(w, selfUrl);
  w.EndObject();
  return buffer.GetString();
}

std::string ServiceReplies::Listing(const std::vector<Node>& children, const std::string& selfUrl) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  w.Key("assets");
  w.StartArray();
  // Two passes split children by kind: assets go to "assets", and collections and mounts both go
  // to "sub_collections", each keeping its order.
  for (const auto& child : children)
    if (child.kind == NodeKind::kAsset) WriteItem(w, child);
  w.EndArray();
  w.Key("sub_collections");
  w.StartArray();
  for (const auto& child : children)
    if (child.kind != NodeKind::kAsset) WriteItem(w, child);
  w.EndArray();
  SelfLinks(w, selfUrl);
  w.EndObject();
  return buffer.GetString();
}

std::string ServiceReplies::StatusList(const std::vector<ItemStatus>& items) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  w.Key("status");
  w.StartArray();
  for (const auto& item : items) {
    w.StartObject();
    Str(w, "href", item.href);
    w.Key("status");
    w.Int(item.status);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return buffer.GetString();
}

Preconditions ServiceReplies::ConditionsOf(const HttpRequest& request) {
  Preconditions conditions;
  // Presence is kept apart from the tag list, so a header that is present but yields no tags still
  // counts as given.
  conditions.hasIfMatch = request.HasHeader("If-Match");
  conditions.hasIfNoneMatch = request.HasHeader("If-None-Match");
  if (conditions.hasIfMatch) conditions.ifMatch = PathCodec::EntityTags(request.Header("If-Match"));
  if (conditions.hasIfNoneMatch)
    conditions.ifNoneMatch = PathCodec::EntityTags(request.Header("If-None-Match"));
  return conditions;
}

std::uint64_t ServiceReplies::BodySize(const HttpRequest& request) {
  // A body spooled to a file reports its size through bodySize, and one held in memory through its
  // string.
  return request.bodyFile.empty() ? request.body.size() : request.bodySize;
}

bool ServiceReplies::BodyText(const HttpRequest& request, std::size_t limit, std::string& text) {
  if (request.bodyFile.empty()) {
    if (request.body.size() > limit) return false;
    text = request.body;
    return true;
  }
  // The declared size is checked before reading, so an oversized file is never loaded. It is
  // checked again afterwards in case the file holds more than bodySize said. A file that cannot be
  // opened fails.
  if (request.bodySize > limit) return false;
  std::ifstream in(request.bodyFile, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return text.size() <= limit;
}

}  // namespace devserver
