#pragma once
// Control resources for tests, served only with fault injection enabled:
//   POST /_dev/change  a change as if made by another device of a user
//   POST /_dev/share   mounts one user's collection into another user's tree
//   POST /_dev/seed    {"user", "path", "count", "prefix"}: adds `count` empty
//                      assets to the collection (made when missing) at once
// Holds no lock of its own; the tree is thread-safe.

#include <functional>
#include <string>

#include "HttpExchange.h"
#include "ResourceTree.h"

namespace devserver {

class ContentStore;

class DevControl {
 public:
  using WakeFn = std::function<void(const Wakes&)>;
  DevControl(ResourceTree& tree, const ContentStore& content, WakeFn wake);

  HttpResponse Change(const HttpRequest& request);
  HttpResponse Share(const HttpRequest& request);
  HttpResponse Seed(const HttpRequest& request);

 private:
  ResourceTree& tree_;
  const ContentStore& content_;
  WakeFn wake_;
};

}  // namespace devserver
