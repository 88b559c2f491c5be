/*
 * Serializes journal entries as compact JSON strings with rapidjson. JournalEntryJson describes a
 * changed node, ErrorEntryJson describes a rejected change, and StatusCause supplies a cause text
 * for an HTTP status. Both writers share WriteLinks, which turns paths into href links through
 * PathCodec::EncodePath. Most optional members are left out when their input string is empty.
 */
#include "JournalEntries.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "PathCodec.h"

namespace devserver {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// source is always written; destination only when dest is non-empty.
void WriteLinks(Writer& w, const std::string& path, const std::string& dest) {
  w.Key("links");
  w.StartObject();
  w.Key("source");
  w.StartObject();
  w.Key("href");
  w.String(PathCodec::EncodePath(path).c_str());
  w.EndObject();
  if (!dest.empty()) {
    w.Key("destination");
    w.StartObject();
    w.Key("href");
    w.String(PathCodec::EncodePath(dest).c_str());
    w.EndObject();
  }
  w.EndObject();
}

void WriteTagValues(Writer& w, const std::vector<std::string>& tags) {
  w.Key("values");
  w.StartArray();
  for (const auto& tag : tags) w.String(tag.c_str(), static_cast<rapidjson::SizeType>(tag.size()));
  w.EndArray();
}

}  // namespace

std::string JournalEntryJson(const char* modification, const Node& node, const std::string& path,
                             const std::string& dest, const std::string& requestId,
                             const std::string& when) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  // A null modification is treated as empty, which leaves the modification member out.
  const std::string mod = modification ? modification : "";
  w.StartObject();
  if (!requestId.empty()) {
    w.Key("requestId");
    w.String(requestId.c_str(), static_cast<rapidjson::SizeType>(requestId.size()));
  }
  if (!when.empty()) {
    w.Key("created");
    w.String(when.c_str());
  }
  if (!mod.empty()) {
    w.Key("modification");
    w.String(mod.c_str());
  }
  w.Key("resource");
  w.StartObject();
  w.Key("id");
  w.String(node.PublicId().c_str());
  w.Key("created");
  w.String(node.created.c_str());
  // For "updated_tags" the resource holds only id, created and a tags object with values and a
  // source link, whatever the node's kind.
  if (mod == "updated_tags") {
    // A tag-only entry: the item is named by the tags' own link.
    w.Key("tags");
    w.StartObject();
    WriteTagValues(w, node.tags);
    WriteLinks(w, path, "");
    w.EndObject();
  } else {
    // For an asset, links, etag and modified go inside the nested content object beside md5 and
    // size. For a mount or collection they sit directly in that object.
    if (node.kind == NodeKind::kAsset) {
      w.Key("asset");
      w.StartObject();
      w.Key("content");
      w.StartObject();
      w.Key("md5");
      w.String(node.md5.c_str());
      w.Key("size");
      w.Int64(node.size);
    } else {
      w.Key(node.kind == NodeKind::kMount ? "mount" : "collection");
      w.StartObject();
    }
    WriteLinks(w, path, dest);
    w.Key("etag");
    w.String(node.etag.c_str());
    w.Key("modified");
    w.String(node.modified.c_str());
    if (node.kind == NodeKind::kAsset) {
      // Closes content first so that mimeType lands on the asset object. The EndObject below then
      // closes the asset, mount or collection.
      w.EndObject();  // content
      if (!node.mime.empty()) {
        w.Key("mimeType");
        w.String(node.mime.c_str());
      }
    }
    w.EndObject();
    if (!node.tags.empty()) {
      w.Key("tags");
      w.StartObject();
      WriteTagValues(w, node.tags);
      w.EndObject();
    }
  }
  // These close resource and then the outer entry.
  w.EndObject();
  w.EndObject();
  return buffer.GetString();
}

std::string ErrorEntryJson(const std::string& path, const std::string& entityId,
                           const std::string& cause, const std::string& message,
                           const std::string& requestId, const std::string& when) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  if (!requestId.empty()) {
    w.Key("requestId");
    w.String(requestId.c_str());
  }
  // Unlike JournalEntryJson, created is written even when `when` is empty.
  w.Key("created");
  w.String(when.c_str());
  w.Key("modification");
  w.String("rejected");
  w.Key("error");
  w.StartObject();
  // The error object gets links only when a path is given, and entityId only when one is given.
  if (!path.empty()) WriteLinks(w, path, "");
  if (!entityId.empty()) {
    w.Key("entityId");
    w.String(entityId.c_str());
  }
  w.Key("cause");
  w.String(cause.c_str(), static_cast<rapidjson::SizeType>(cause.size()));
  w.Key("message");
  w.String(message.c_str(), static_cast<rapidjson::SizeType>(message.size()));
  w.EndObject();
  w.EndObject();
  return buffer.GetString();
}

// Any status not listed, such as 500, maps to "failed".
const char* StatusCause(int status) {
  switch (status) {
    case 400:
      return "invalid_path";
    case 403:
      return "forbidden";
    case 404:
      return "not_found";
    case 409:
      return "conflict";
    case 412:
      return "precondition_failed";
    default:
      return "failed";
  }
}

}  // namespace devserver
