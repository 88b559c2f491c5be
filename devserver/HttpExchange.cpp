/*
 * Implements header look-ups and setting with ASCII case-insensitive names.
 */
#include "HttpExchange.h"

#include <strings.h>

namespace devserver {

namespace {

bool SameName(const std::string& a, const std::string& b) {
  // The length check comes first so that strncasecmp compares whole names, not prefixes.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string HttpRequest::Header(const std::string& name) const {
  // With repeated names, the first in arrival order wins.
  for (const auto& header : headers)
    if (SameName(header.first, name)) return header.second;
  return std::string();
}

bool HttpRequest::HasHeader(const std::string& name) const {
  for (const auto& header : headers)
    if (SameName(header.first, name)) return true;
  return false;
}

// Replaces the first header of that name in place, keeping its position and spelling; otherwise
// appends.
void HttpResponse::SetHeader(const std::string& name, const std::string& value) {
  for (auto& header : headers) {
    if (SameName(header.first, name)) {
      header.second = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

}  // namespace devserver
