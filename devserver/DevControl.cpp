/*
 * Serves test control requests that change users' trees directly. Each handler refuses anything
 * but POST, parses a JSON object body of up to 16 MiB and validates its members. It then calls
 * ResourceTree, passes the tree's wakes to wake_, and answers {"id","entityTag"} (or
 * {"id","mount"} for a share) or an error carrying the tree's status and message. Members are read
 * as strings, so a missing or non-string member reads as empty and fails the "required" checks.
 * Each request gets a fresh request id whose prefix names its kind.
 */
#include "DevControl.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <stdexcept>

#include "ContentStore.h"
#include "Md5Stream.h"
#include "PathCodec.h"
#include "ServiceReplies.h"

namespace devserver {

namespace {

// Empty both for a missing member and for one that is not a string; callers cannot tell either
// apart from a member that is really "".
std::string Member(const rapidjson::Value& object, const char* name) {
  auto found = object.FindMember(name);
  if (found == object.MemberEnd() || !found->value.IsString()) return std::string();
  return std::string(found->value.GetString(), found->value.GetStringLength());
}

// A plain (not percent-encoded) path of the JSON body, "/" separated.
bool SplitPlainPath(const std::string& text, std::vector<std::string>& path) {
  // Strips at most one leading and one trailing slash, so "/a/b/" gives {"a","b"} and "" or "/"
  // gives the empty path with true; every name must pass PathCodec::ValidName, or the whole path
  // is refused.
  path.clear();
  std::string rest = text;
  if (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty()) return true;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rest.find('/', start);
    const std::string name =
        rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!PathCodec::ValidName(name)) return false;
    path.push_back(name);
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

bool ParseBody(const HttpRequest& request, rapidjson::Document& body) {
  std::string text;
  // 16 << 20 caps the body text at 16 MiB; a false BodyText is answered by callers like a body
  // that is not a JSON object.
  if (!ServiceReplies::BodyText(request, 16 << 20, text)) return false;
  body.Parse(text.c_str(), text.size());
  return !body.HasParseError() && body.IsObject();
}

HttpResponse Done(const TreeResult& result) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  w.Key("id");
  w.String(result.node.PublicId().c_str());
  w.Key("entityTag");
  w.String(result.node.etag.c_str());
  w.EndObject();
  return ServiceReplies::Json(200, buffer.GetString());
}

}  // namespace

DevControl::DevControl(ResourceTree& tree, const ContentStore& content, WakeFn wake)
    : tree_(tree), content_(content), wake_(std::move(wake)) {}

HttpResponse DevControl::Change(const HttpRequest& request) {
  if (request.method != "POST") return ServiceReplies::Error(405, "POST a change");
  rapidjson::Document body;
  if (!ParseBody(request, body)) return ServiceReplies::Error(400, "expected a JSON object");
  const std::string user = Member(body, "user"), op = Member(body, "op");
  std::vector<std::string> path;
  if (user.empty() || op.empty() || !SplitPlainPath(Member(body, "path"), path))
    return ServiceReplies::Error(400, "\"user\", \"op\" and a valid \"path\" are required");
  const std::string requestId = "devchange-" + PathCodec::RandomHex(6);
  TreeResult result;
  // The content is hashed and written to its own content file before the tree sees it, so the tree
  // receives a finished content id together with its MD5 and size.
  if (op == "create" || op == "update") {
    const std::string bytes = Member(body, "content");
    UploadSpec spec;
    Md5Stream md5;
    md5.Update(bytes.data(), bytes.size());
    spec.md5Hex = PathCodec::Hex(md5.Finish());
    spec.size = static_cast<std::int64_t>(bytes.size());
    spec.mime = "application/octet-stream";
    if (op == "create") {
      // With If-None-Match "*" a create succeeds only where nothing exists yet; with If-Match "*"
      // an update succeeds only where something already does.
      spec.conditions.hasIfNoneMatch = true;
      spec.conditions.ifNoneMatch = {"*"};
    } else {
      spec.conditions.hasIfMatch = true;
      spec.conditions.ifMatch = {"*"};
    }
    spec.contentId = content_.WriteNew(bytes);
    result = tree_.Upload(user, path, spec, requestId);
    // Any answer other than 200 or 201 leaves the new content file unreferenced, so it is removed
    // here.
    if (result.status != 200 && result.status != 201) content_.Remove(spec.contentId);
  } else if (op == "mkdir") {
    result = tree_.MakeCollection(user, path, requestId, true);
  } else if (op == "delete") {
    result = tree_.Delete(user, path, Preconditions(), requestId);
  } else if (op == "move") {
    std::vector<std::string> to;
    // Both paths must be non-empty. The destination's last name becomes the new name and the rest
    // its folder, so "x/y/z" moves into {"x","y"} under the name "z".
    if (!SplitPlainPath(Member(body, "to"), to) || to.empty() || path.empty())
      return ServiceReplies::Error(400, "\"to\" must name the new path");
    std::vector<MoveItem> items{
        {PathCodec::EncodePath(PathCodec::Join(path)), PathCodec::EncodePath(to.back()), 0}};
    const std::vector<std::string> folder(to.begin(), to.end() - 1);
    const int status = tree_.Move(user, folder, items, requestId, result.wakes);
    // A nonzero status from Move fails the whole request; zero means the single item's own status
    // decides.
    result.status = status ? status : items[0].status;
    // After a 200 the answer describes the node at its new path, keeping the wakes the move
    // produced.
    if (result.status == 200)
      result = [&] {
        TreeResult moved = tree_.Get(user, to);
        moved.wakes = result.wakes;
        return moved;
      }();
  } else if (op == "tag") {
    std::vector<std::string> tags;
    auto found = body.FindMember("tags");
    if (found != body.MemberEnd()) {
      if (!found->value.IsArray())
        return ServiceReplies::Error(400, "\"tags\" must be an array of strings");
      for (const auto& tag : found->value.GetArray()) {
        // A tag that contains a newline is refused, just like a tag that is not a string.
        if (!tag.IsString() || std::string(tag.GetString()).find('\n') != std::string::npos)
          return ServiceReplies::Error(400, "\"tags\" must be an array of strings");
        tags.emplace_back(tag.GetString(), tag.GetStringLength());
      }
    }
    result = tree_.SetTags(user, path, tags, requestId);
  } else if (op == "error") {
    // Recording an error is always answered with 200; an empty cause or message is replaced by a
    // default.
    std::string cause = Member(body, "cause"), message = Member(body, "message");
    result.wakes =
        tree_.RecordError(user, PathCodec::Join(path), cause.empty() ? "device_error" : cause,
                          message.empty() ? "a change could not be applied" : message, requestId);
    result.status = 200;
  } else {
    return ServiceReplies::Error(400, "unknown op");
  }
  // Wakes are sent before the status check, so a failed change still wakes whatever the tree
  // reported.
  wake_(result.wakes);
  if (result.status >= 300)
    return ServiceReplies::Error(result.status,
                                 result.message.empty() ? op + " failed" : result.message);
  return Done(result);
}

HttpResponse DevControl::Share(const HttpRequest& request) {
  if (request.method != "POST") return ServiceReplies::Error(405, "POST a share");
  rapidjson::Document body;
  if (!ParseBody(request, body)) return ServiceReplies::Error(400, "expected a JSON object");
  const std::string owner = Member(body, "owner"), user = Member(body, "user");
  std::vector<std::string> source, at;
  if (owner.empty() || user.empty() || !SplitPlainPath(Member(body, "path"), source) ||
      !SplitPlainPath(Member(body, "at"), at))
    return ServiceReplies::Error(400, "\"owner\", \"path\", \"user\" and \"at\" are required");
  TreeResult result = tree_.Share(owner, source, user, at, "devshare-" + PathCodec::RandomHex(6));
  wake_(result.wakes);
  if (result.status >= 300)
    return ServiceReplies::Error(result.status,
                                 result.message.empty() ? "share failed" : result.message);
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  w.Key("id");
  w.String(result.effective.id.c_str());
  w.Key("mount");
  const std::string mount = PathCodec::Join(at);
  w.String(mount.c_str(), static_cast<rapidjson::SizeType>(mount.size()));
  w.EndObject();
  return ServiceReplies::Json(200, buffer.GetString());
}

HttpResponse DevControl::Seed(const HttpRequest& request) {
  constexpr std::int64_t kMaxSeed = 1000000;
  if (request.method != "POST") return ServiceReplies::Error(405, "POST a seed");
  rapidjson::Document body;
  if (!ParseBody(request, body)) return ServiceReplies::Error(400, "expected a JSON object");
  const std::string user = Member(body, "user");
  std::string prefix = Member(body, "prefix");
  if (prefix.empty()) prefix = "item-";
  std::vector<std::string> path;
  auto count = body.FindMember("count");
  // The prefix is checked through the name prefix + "1", not on its own; count must be a 64-bit
  // integer from 1 to kMaxSeed.
  if (user.empty() || !SplitPlainPath(Member(body, "path"), path) || path.empty() ||
      !PathCodec::ValidName(prefix + "1") || count == body.MemberEnd() || !count->value.IsInt64() ||
      count->value.GetInt64() < 1 || count->value.GetInt64() > kMaxSeed)
    return ServiceReplies::Error(400,
                                 "\"user\", a valid \"path\", a valid \"prefix\" and a \"count\" "
                                 "of 1 to 1000000 are required");
  const std::string requestId = "devseed-" + PathCodec::RandomHex(6);
  TreeResult folder = tree_.MakeCollection(user, path, requestId, true);
  // A 405 from MakeCollection does not stop the seed; any other status of 300 or more stops it
  // before any wake is sent.
  if (folder.status >= 300 && folder.status != 405)
    return ServiceReplies::Error(
        folder.status, folder.message.empty() ? "the collection cannot be made" : folder.message);
  wake_(folder.wakes);
  // Seeded assets are empty and own no content file (an empty content id
  // reads as no bytes), so a million of them cost no million files.
  TreeResult result = tree_.Seed(user, path, prefix, count->value.GetInt64(), requestId);
  // When the seed fails, the collection's wakes were already sent, but the seed's own are not.
  if (result.status >= 300) return ServiceReplies::Error(result.status, result.message);
  wake_(result.wakes);
  return Done(result);
}

}  // namespace devserver
