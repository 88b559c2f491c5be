#pragma once
// Answers and request pieces the sync service's endpoints share: JSON error
// answers, resource representations and listings, preconditions read from
// headers, and bounded reading of JSON bodies. Stateless; any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "HttpExchange.h"
#include "ResourceTree.h"

namespace devserver {

class ServiceReplies {
 public:
  static HttpResponse Json(int status, std::string body, const char* type = "application/json");
  static HttpResponse Error(int status, const std::string& message);
  static HttpResponse Text(int status, const std::string& text);

  // The URL of a resource as clients address it (a collection's ends in "/").
  static std::string ResourceUrl(const std::string& baseUrl, const std::vector<std::string>& path,
                                 bool collection);
  // The representation (media type application/vnd.corvalo.resource+json).
  static std::string Representation(const Node& node, const Node& effective,
                                    const std::string& selfUrl);
  // A collection listing (application/hal+json).
  static std::string Listing(const std::vector<Node>& children, const std::string& selfUrl);
  // Per-item outcomes of a batch: {"status": [{"href", "status"}, ...]}.
  struct ItemStatus {
    std::string href;
    int status;
  };
  static std::string StatusList(const std::vector<ItemStatus>& items);
  static std::string QuotedTag(const std::string& tag) { return "\"" + tag + "\""; }

  static Preconditions ConditionsOf(const HttpRequest& request);
  // The body as text, from memory or the body file; false when larger than
  // `limit` or unreadable.
  static bool BodyText(const HttpRequest& request, std::size_t limit, std::string& text);
  static std::uint64_t BodySize(const HttpRequest& request);
};

}  // namespace devserver
