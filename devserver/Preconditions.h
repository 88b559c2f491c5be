#pragma once
// The If-Match / If-None-Match conditions of a request and their check
// against the item they address. Pure; no lock.

#include <string>
#include <vector>

#include "Node.h"

namespace devserver {

struct Preconditions {
  bool hasIfMatch = false;
  bool hasIfNoneMatch = false;
  std::vector<std::string> ifMatch;  // tags without quotes, or "*"
  std::vector<std::string> ifNoneMatch;
};

// 0 when the conditions hold for `existing` (null: nothing there), else 412.
int CheckPreconditions(const Node* existing, const Preconditions& conditions);

}  // namespace devserver
