/*
 * Routes the sync service's authenticated requests: the /_dev/ control resources when fault
 * injection is on, then discovery, resources and upload sessions, batches, journal reads and
 * resets, and long polls under /api/v1. The constructor builds the stores and helpers in
 * dependency order. It hands ResourceEndpoints and DevControl a wake callback that forwards each
 * entry's pair to the long-poll hub. Handle sends what Route returns unless Route has set answered
 * after passing respond on for a long poll. Accepted upload parts are digested after their answer
 * has been handed over.
 */
#include "SyncService.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "ChunkedUploads.h"
#include "ContentStore.h"
#include "DevControl.h"
#include "JournalPages.h"
#include "LongPollHub.h"
#include "PathCodec.h"
#include "ResourceEndpoints.h"
#include "ResourceTree.h"
#include "ServiceReplies.h"
#include "SyncStore.h"

namespace devserver {

namespace {

const char kApi[] = "/api/v1";
const char kResources[] = "/api/v1/resources";
const char kUploads[] = "/api/v1/uploads/";

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// The order matters: the tree needs the store and the content, leftover content can only be swept
// once the tree can list what it references, and hub_ exists before any wake callback can reach
// it.
SyncService::SyncService(const SyncServiceOptions& options) : options_(options) {
  std::error_code error;
  std::filesystem::create_directories(options_.dataDir, error);
  if (error) throw std::runtime_error("cannot create " + options_.dataDir + ": " + error.message());
  store_ = std::make_unique<SyncStore>(options_.dataDir + "/sync.db");
  content_ = std::make_unique<ContentStore>(options_.dataDir);
  tree_ = std::make_unique<ResourceTree>(*store_, *content_);
  // Content stored just before a crash, whose asset was never committed.
  content_->RemoveAllExcept(tree_->ContentIds());
  journal_ = std::make_unique<JournalPages>(*store_, *tree_, options_.pageSize);
  uploads_ = std::make_unique<ChunkedUploads>(
      *content_, std::chrono::milliseconds(options_.uploadSessionTtlMs),
      static_cast<std::size_t>(options_.uploadSessionCap));
  hub_ = std::make_unique<LongPollHub>(
      std::chrono::seconds(options_.longPollWaitSeconds > 0 ? options_.longPollWaitSeconds : 1));
  auto wake = [this](const Wakes& wakes) {
    for (const auto& entry : wakes) hub_->Notify(entry.first, entry.second);
  };
  resources_ = std::make_unique<ResourceEndpoints>(options_, *tree_, *content_, *uploads_, wake);
  dev_ = std::make_unique<DevControl>(*tree_, *content_, wake);
}

SyncService::~SyncService() { Shutdown(); }

void SyncService::Shutdown() {
  if (hub_) hub_->Shutdown();
}

void SyncService::Handle(HttpRequest request, Respond respond) {
  // Becomes true once Route has passed respond on for a long poll; from then on Handle must not
  // answer by itself, even after a throw.
  bool answered = false;
  HttpResponse response;
  try {
    response = Route(request, respond, answered);
  } catch (const std::exception& e) {
    if (answered) return;
    response = ServiceReplies::Error(500, std::string("internal error: ") + e.what());
  }
  if (answered) return;
  // A 204 to a PUT under the uploads prefix is an accepted chunk part; it is digested only after
  // respond has been called, and a failure there is dropped.
  const bool part =
      response.status == 204 && request.method == "PUT" && StartsWith(request.path, kUploads);
  respond(std::move(response));
  if (part) {
    try {
      // sizeof(kUploads) - 1 is the 16 characters of "/api/v1/uploads/", so
      // "/api/v1/uploads/abc/3" passes "abc/3".
      resources_->DigestAfterPart(request, request.path.substr(sizeof(kUploads) - 1));
    } catch (const std::exception&) {
      // The commit digests what is left.
    }
  }
}

std::shared_ptr<BodySink> SyncService::OpenBodySink(const HttpRequest& head) {
  // Null for unauthenticated requests and for paths outside the uploads prefix, so their bodies
  // are kept the ordinary way.
  if (head.user.empty() || !StartsWith(head.path, kUploads)) return nullptr;
  try {
    return resources_->OpenPart(head, head.path.substr(sizeof(kUploads) - 1));
  } catch (const std::exception&) {
    return nullptr;  // the request then takes the ordinary way and meets the fault there
  }
}

HttpResponse SyncService::Route(HttpRequest& request, Respond& respond, bool& answered) {
  const std::string& path = request.path;
  // /_dev/ paths are matched before the sign-in check, so they need no user; with fault injection
  // off they answer 404 like unknown paths.
  if (StartsWith(path, "/_dev/")) {
    if (!options_.faultInjection) return ServiceReplies::Error(404, "not found");
    if (path == "/_dev/change") return dev_->Change(request);
    if (path == "/_dev/share") return dev_->Share(request);
    if (path == "/_dev/seed") return dev_->Seed(request);
    // Held long polls, so that load tools can tell when every client is waiting.
    if (path == "/_dev/longpolls")
      return ServiceReplies::Json(200, "{\"held\":" + std::to_string(hub_->HeldCount()) + "}");
    return ServiceReplies::Error(404, "not found");
  }
  if (!StartsWith(path, kApi)) return ServiceReplies::Error(404, "not found");
  // Paths outside /api/v1 have already answered 404, so only API requests get 401.
  if (request.user.empty()) return ServiceReplies::Error(401, "sign in first");
  if (path == "/api/v1" || path == "/api/v1/") {
    if (request.method != "GET" && request.method != "HEAD")
      return ServiceReplies::Error(405, "method not allowed");
    return Discovery(request);
  }
  if (path == kResources || StartsWith(path, "/api/v1/resources/")) {
    // sizeof(kResources) is 18, one past the slash after "resources": "/api/v1/resources/a/b"
    // yields "a/b", while "/api/v1/resources" and "/api/v1/resources/" both yield an empty rest.
    const std::string rest =
        path.size() > sizeof(kResources) ? path.substr(sizeof(kResources)) : std::string();
    return resources_->Resource(request, rest);
  }
  if (StartsWith(path, kUploads))
    return resources_->Session(request, path.substr(sizeof(kUploads) - 1));
  if (path == "/api/v1/batch/delete" || path == "/api/v1/batch/archive") {
    if (request.method != "POST") return ServiceReplies::Error(405, "POST a batch");
    return Batch(request, path == "/api/v1/batch/archive");
  }
  if (path == "/api/v1/journal" || path == "/api/v1/journal/") {
    if (request.method != "GET") return ServiceReplies::Error(405, "method not allowed");
    const JournalAnswer answer = journal_->Read(request.user, request.query, request.baseUrl,
                                                request.baseUrl + request.target);
    return ServiceReplies::Json(answer.status, answer.body, "application/hal+json");
  }
  if (path == "/api/v1/journal/test") {
    if (request.method != "DELETE") return ServiceReplies::Error(405, "DELETE resets the journal");
    journal_->Reset(request.user);
    return ServiceReplies::Text(200, "journal reset\n");
  }
  if (path == "/api/v1/notifications" || path == "/api/v1/notifications/") {
    if (request.method != "GET") return ServiceReplies::Error(405, "method not allowed");
    // Set before the call so that Handle does not answer again; the empty response returned below
    // is never sent.
    answered = true;
    try {
      Notifications(request, respond);
    } catch (const std::exception& e) {
      // respond is tested because Notifications moves it away once the poll is held or answered;
      // only a throw before that point gets this 500.
      if (respond) respond(ServiceReplies::Error(500, std::string("internal error: ") + e.what()));
    }
    return HttpResponse();
  }
  if (path == "/api/v1/notifications/test") {
    if (request.method != "GET") return ServiceReplies::Error(405, "method not allowed");
    hub_->Force(request.user);
    return ServiceReplies::Text(200, "notified\n");
  }
  return ServiceReplies::Error(404, "not found");
}

HttpResponse SyncService::Discovery(const HttpRequest& request) {
  const std::string api = request.baseUrl + "/api/v1/";
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  // Writes one HAL link, name: {"href": href}, into the object that is open.
  auto link = [&](const char* name, const std::string& href) {
    w.Key(name);
    w.StartObject();
    w.Key("href");
    w.String(href.c_str());
    w.EndObject();
  };
  w.StartObject();
  w.Key("_links");
  w.StartObject();
  link("self", api);
  link("notifications", api + "notifications");
  link("journal", api + "journal");
  link("batchDelete", api + "batch/delete");
  link("batchArchive", api + "batch/archive");
  link("resources#root", api + "resources/");
  w.EndObject();
  // Only the major number comes from the options; minor, micro and qualifier are fixed.
  w.Key("version");
  w.StartObject();
  w.Key("componentName");
  w.String("qova-devserver");
  w.Key("major");
  w.Int(options_.apiMajorVersion);
  w.Key("minor");
  w.Int(1);
  w.Key("micro");
  w.Int(0);
  w.Key("qualifier");
  w.String("dev");
  w.EndObject();
  w.Key("config");
  w.StartObject();
  w.Key("resources");
  w.StartObject();
  w.Key("multipartUploadThreshold");
  w.Int(options_.multipartUploadThreshold);
  w.Key("maxUploadSize");
  w.Uint64(options_.maxUploadSize);
  w.EndObject();
  w.Key("batchDelete");
  w.StartObject();
  w.Key("maxBatchDelete");
  w.Int(options_.maxBatchDelete);
  w.EndObject();
  w.EndObject();
  w.EndObject();
  return ServiceReplies::Json(200, buffer.GetString(), "application/hal+json");
}

HttpResponse SyncService::Batch(const HttpRequest& request, bool archive) {
  std::string text;
  // 4 << 20 is 4,194,304 bytes; an unreadable body also lands on this 413.
  if (!ServiceReplies::BodyText(request, 4 << 20, text))
    return ServiceReplies::Error(413, "body too large");
  rapidjson::Document body;
  body.Parse(text.c_str(), text.size());
  if (body.HasParseError() || !body.IsObject() || !body.HasMember("resources") ||
      !body["resources"].IsArray())
    return ServiceReplies::Error(400, "expected {\"resources\":[...]}");
  std::vector<BatchItem> items;
  // Any malformed entry rejects the whole batch with 400 before the tree is touched.
  for (const auto& entry : body["resources"].GetArray()) {
    if (!entry.IsObject() || !entry.HasMember("pathHref") || !entry["pathHref"].IsString())
      return ServiceReplies::Error(400, "each resource needs a pathHref string");
    BatchItem item;
    item.pathHref = entry["pathHref"].GetString();
    if (entry.HasMember("entityTag")) {
      if (!entry["entityTag"].IsString())
        return ServiceReplies::Error(400, "entityTag must be a string");
      item.entityTag = entry["entityTag"].GetString();
    }
    items.push_back(item);
  }
  // Archives are capped at 1000 and deletions at maxBatchDelete. A setting of zero or less becomes
  // 0, which refuses any non-empty delete batch: one item then gets "more than 0 resources in one
  // batch".
  const std::size_t limit =
      archive ? 1000
              : static_cast<std::size_t>(options_.maxBatchDelete > 0 ? options_.maxBatchDelete : 0);
  if (items.size() > limit)
    return ServiceReplies::Error(400,
                                 "more than " + std::to_string(limit) + " resources in one batch");
  Wakes wakes;
  // The tree fills in each item's status and collects the wakes; these reach the hub only after
  // the tree call returns.
  tree_->Batch(request.user, items, archive, request.Header("X-Request-Id"), wakes);
  for (const auto& entry : wakes) hub_->Notify(entry.first, entry.second);
  bool allDone = true;
  std::vector<ServiceReplies::ItemStatus> statuses;
  for (const auto& item : items) {
    allDone = allDone && item.status == 200;
    statuses.push_back({item.pathHref, item.status});
  }
  // An empty list keeps allDone true and answers 200; any single item other than 200 turns the
  // whole answer into 207.
  return ServiceReplies::Json(allDone ? 200 : 207, ServiceReplies::StatusList(statuses));
}

void SyncService::Notifications(const HttpRequest& request, Respond& respond) {
  // -1 is the store's default for a user who has never recorded a journal read.
  std::int64_t latest = 0, lastRead = -1;
  journal_->Positions(request.user, latest, lastRead);
  // A poll waits for entries after the older of the position its URL names
  // and the position the user last read the journal up to, so no change can
  // fall between a journal read and the next poll.
  std::int64_t threshold = latest;
  bool anchored = false;
  std::string sinceText;
  if (PathCodec::QueryValue(request.query, "since", sinceText)) {
    char* end = nullptr;
    const long long since = std::strtoll(sinceText.c_str(), &end, 10);
    // Rejects an empty value, trailing characters such as "12a", and negatives; respond is moved
    // out before answering, keeping the rule that it leaves only once answered.
    if (sinceText.empty() || *end != '\0' || since < 0) {
      Respond answer = std::move(respond);
      answer(ServiceReplies::Error(400, "invalid since"));
      return;
    }
    // A position beyond the journal (another server's) is answered at once.
    threshold = since > latest ? -1 : since;
    anchored = true;
  }
  // With latest 50: since 40 and lastRead 45 give 40; since 60 gives -1, which the min keeps; no
  // since with lastRead 45 gives 45; a lastRead of -1 leaves the threshold as it was.
  if (lastRead >= 0) threshold = anchored ? std::min(threshold, lastRead) : lastRead;
  // From here the hub owns respond and the answer.
  hub_->Hold(request.user, threshold, latest, request.baseUrl, std::move(respond));
}

}  // namespace devserver
