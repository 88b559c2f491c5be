/*
 * Decides whether the If-Match and If-None-Match lists let a request go ahead against the
 * addressed node, answering 0 or 412.
 */
#include "Preconditions.h"

#include <algorithm>

namespace devserver {

namespace {

bool Contains(const std::vector<std::string>& tags, const std::string& tag) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

}  // namespace

int CheckPreconditions(const Node* existing, const Preconditions& conditions) {
  if (conditions.hasIfMatch) {
    // If-Match demands an existing item, even when the list is "*".
    if (!existing) return 412;
    if (!Contains(conditions.ifMatch, "*") && !Contains(conditions.ifMatch, existing->etag))
      return 412;
  }
  // If-None-Match can only fail when something exists, so against a missing item it passes.
  if (conditions.hasIfNoneMatch && existing) {
    if (Contains(conditions.ifNoneMatch, "*") || Contains(conditions.ifNoneMatch, existing->etag))
      return 412;
  }
  return 0;
}

}  // namespace devserver
