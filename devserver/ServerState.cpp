/*
 * Routes each request by path prefix to the identity service, the fault-injection controls or the
 * sync service, and supplies the sessions' request helpers: header reading, base-URL choice, Host
 * validation and bearer-token extraction. Requests under /api/ need a token that identity.Validate
 * maps to a user; the user and token are attached before the sync service sees the request. An
 * exception escaping a handler becomes a 500 JSON error.
 */
#include "ServerState.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

#include <exception>

#include "FaultInjector.h"
#include "IdentityService.h"

namespace devserver {

namespace {

// The resource itself or anything below it.
bool IsUnder(const std::string& path, const std::string& resource) {
  // Matching resource + "/" keeps "/_dev/faultsX" from counting as under "/_dev/faults".
  return path == resource || StartsWith(path, (resource + "/").c_str());
}

}  // namespace

bool SameText(beast::string_view a, beast::string_view b) {
  // Comparing sizes first keeps strncasecmp within both views, which need not be NUL-terminated.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

HttpResponse JsonError(int status, const char* error, const char* description) {
  HttpResponse response;
  response.status = status;
  response.SetHeader("Content-Type", "application/json");
  response.body =
      std::string("{\"error\":\"") + error + "\",\"error_description\":\"" + description + "\"}";
  return response;
}

bool ValidHostValue(const std::string& host) {
  // Example: "[::1]:8443" finds ']' at 4, checks ':', ':' and '1', moves end to 5, then reads port
  // "8443" after the ':' there. end < 3 demands at least two characters between the brackets.
  if (host.empty() || host.size() > 255) return false;
  std::size_t end = 0;
  if (host[0] == '[') {
    end = host.find(']');
    if (end == std::string::npos || end < 3) return false;
    for (std::size_t i = 1; i < end; ++i)
      if (!std::isxdigit(static_cast<unsigned char>(host[i])) && host[i] != ':' && host[i] != '.')
        return false;
    ++end;
  } else {
    // With no colon, find gives npos and min turns it into the length, so "localhost" is all name
    // and returns true below.
    end = std::min(host.find(':'), host.size());
    if (end == 0) return false;
    for (std::size_t i = 0; i < end; ++i)
      if (!std::isalnum(static_cast<unsigned char>(host[i])) && host[i] != '-' && host[i] != '.')
        return false;
  }
  if (end == host.size()) return true;
  const std::string port = host.substr(end + 1);
  if (host[end] != ':' || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  // At most five digits, so stol cannot overflow; 0 and values above 65535 are refused.
  const long number = std::stol(port);
  return number > 0 && number <= 65535;
}

void ReadRequestHeader(const http::request_header<>& header, const std::string& ownBaseUrl,
                       const std::string& publicUrl, HttpRequest& request) {
  request.method = std::string(header.method_string());
  request.target = std::string(header.target());
  size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  for (const auto& field : header)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.baseUrl = ownBaseUrl;
  if (!publicUrl.empty()) {
    request.baseUrl = publicUrl;
  } else if (header.count(http::field::host) == 1) {
    const std::string host(header[http::field::host]);
    const std::size_t scheme = ownBaseUrl.find("://");
    if (ValidHostValue(host) && scheme != std::string::npos)
      request.baseUrl = ownBaseUrl.substr(0, scheme + 3) + host;
  }
}

std::string BearerToken(const HttpRequest& request) {
  std::string header = request.Header("X-User-Token");
  std::string token;
  // "Bearer " matches in any case, then spaces after it are skipped. When only spaces follow,
  // substr(size) yields "". "Bearer   abc \t" gives "abc".
  if (header.size() > 7 && SameText(beast::string_view(header.data(), 7), "Bearer "))
    token = header.substr(header.find_first_not_of(' ', 7) == std::string::npos
                              ? header.size()
                              : header.find_first_not_of(' ', 7));
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.pop_back();
  return token;
}

bool AbsoluteTarget(const HttpRequest& request) {
  return !request.target.empty() && request.target[0] == '/';
}

void ServerState::Route(HttpRequest request, const Respond& respond) {
  try {
    const std::string& path = request.path;
    if (StartsWith(path, "/oka/")) return identity.Handle(std::move(request), respond);
    // The faults and tokens controls are checked before the general /_dev/ prefix, which would
    // otherwise send them to the sync service. Without a FaultInjector both answer 404.
    if (IsUnder(path, "/_dev/faults")) {
      if (!faults) return respond(JsonError(404, "not_found", "no such resource"));
      return respond(faults->HandleControl(request));
    }
    if (IsUnder(path, "/_dev/tokens")) {
      if (!faults) return respond(JsonError(404, "not_found", "no such resource"));
      return respond(identity.HandleControl(request));
    }
    if (StartsWith(path, "/_dev/")) return sync.Handle(std::move(request), respond);
    if (StartsWith(path, "/api/")) {
      std::string token = BearerToken(request);
      std::string user = identity.Validate(token);
      if (user.empty()) {
        HttpResponse response =
            JsonError(401, "invalid_token", "missing, unknown or expired access token");
        response.SetHeader("WWW-Authenticate", "Bearer error=\"invalid_token\"");
        return respond(std::move(response));
      }
      request.user = user;
      request.token = token;
      return sync.Handle(std::move(request), respond);
    }
    respond(JsonError(404, "not_found", "no such resource"));
  } catch (const std::exception&) {
    // Ignored when the handler answered before it threw.
    respond(JsonError(500, "server_error", "the handler failed"));
  }
}

}  // namespace devserver
