#pragma once
// The sync service of the development server: discovery, per-user resource
// trees, uploads (single and chunked) and downloads, batches, journals and
// long polls, plus the /_dev/change and /_dev/share control resources and the
// held-poll count (GET /_dev/longpolls) when fault injection is on. The HTTP
// layer hands it authenticated requests.
//
// Choices where clients leave room:
// - Creating a collection that exists answers 405, under a missing parent 409.
// - Batch archival removes the items like a deletion and journals them as
//   "deleted"; only deletions are bound by maxBatchDelete (archives by 1000).
// - A failed batch item also appends an error entry ("rejected") to the
//   user's journal.
// - The journal's "md5" is lower-case hex; "Content-MD5" headers are Base64.
// - Upload sessions live in memory; a restart ends them (404 on their URLs).
//
// Thread safety: Handle may run on any number of threads at once. The store,
// upload sessions and long-poll hub each carry their own lock (see their
// headers); this class adds none.

#include <memory>

#include "HttpExchange.h"
#include "ServerOptions.h"

namespace devserver {

class ChunkedUploads;
class ContentStore;
class DevControl;
class JournalPages;
class LongPollHub;
class ResourceEndpoints;
class ResourceTree;
class SyncStore;

class SyncService : public RequestHandler {
 public:
  // Opens <dataDir>/sync.db and <dataDir>/content/; throws std::runtime_error.
  explicit SyncService(const SyncServiceOptions& options);
  ~SyncService() override;

  void Handle(HttpRequest request, Respond respond) override;
  // Streams chunked-upload parts that will be taken as they are into their
  // session (the other requests keep `body` / `bodyFile`).
  std::shared_ptr<BodySink> OpenBodySink(const HttpRequest& head) override;
  // Answers every held long poll and stops the timer thread. Idempotent.
  void Shutdown();

 private:
  HttpResponse Route(HttpRequest& request, Respond& respond, bool& answered);
  HttpResponse Discovery(const HttpRequest& request);
  HttpResponse Batch(const HttpRequest& request, bool archive);
  // Moves `respond` away only once the poll is held or answered.
  void Notifications(const HttpRequest& request, Respond& respond);

  SyncServiceOptions options_;
  std::unique_ptr<SyncStore> store_;
  std::unique_ptr<ContentStore> content_;
  std::unique_ptr<ResourceTree> tree_;
  std::unique_ptr<JournalPages> journal_;
  std::unique_ptr<ChunkedUploads> uploads_;
  std::unique_ptr<LongPollHub> hub_;
  std::unique_ptr<ResourceEndpoints> resources_;
  std::unique_ptr<DevControl> dev_;
};

}  // namespace devserver
