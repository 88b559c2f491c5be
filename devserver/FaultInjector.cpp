/*
 * Holds the fault queue behind the /_dev/faults control resource and lets the HTTP layer consume
 * its entries. HandleControl validates a POSTed description with ParseFault and appends it under
 * mutex_; DELETE clears the queue and GET lists it. For each request, Matches peeks at the queue
 * and Take consumes one use of the oldest fault whose method and path glob fit. A fault whose
 * status or notJson is set then answers through MakeResponse instead of the service.
 */
#include "FaultInjector.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <limits>

namespace devserver {

namespace {

// Every control answer goes through here, so each one is labelled as JSON.
HttpResponse JsonAnswer(int status, const std::string& body) {
  HttpResponse response;
  response.status = status;
  response.SetHeader("Content-Type", "application/json");
  response.body = body;
  return response;
}

// The writer escapes quotes and control characters in the message, so any text yields a valid
// {"error": ...} object.
std::string ErrorBody(const std::string& message) {
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> writer(out);
  writer.StartObject();
  writer.Key("error");
  writer.String(message.c_str(), static_cast<rapidjson::SizeType>(message.size()));
  writer.EndObject();
  return out.GetString();
}

}  // namespace

// A fault with notJson but no status answers 200. Without notJson and with an empty body, the
// answer has no Content-Type and an empty body.
HttpResponse Fault::MakeResponse() const {
  HttpResponse response;
  response.status = status != 0 ? status : 200;
  if (!retryAfter.empty()) response.SetHeader("Retry-After", retryAfter);
  if (!location.empty()) response.SetHeader("Location", location);
  if (notJson) {
    // Announced as JSON so that only parsing it can tell.
    response.SetHeader("Content-Type", "application/json");
    response.body = "<html><body>this is not JSON</body></html>";
  } else if (!body.empty()) {
    response.SetHeader("Content-Type", "application/json");
    response.body = body;
  }
  return response;
}

// Example: pattern "/a*c" against "/abc". "/" and "a" match, the "*" records star=2 and resume=2,
// then "c" fails against "b", so t retries from 3 and "c" matches "c", ending with p at 4, the
// pattern's length.
bool FaultInjector::GlobMatch(const std::string& pattern, const std::string& text) {
  // Greedy matching with one back-track point: the latest "*".
  size_t p = 0, t = 0, star = std::string::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      // Let the last "*" swallow one more character and retry the rest of the pattern from just
      // after it.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Absent members keep their defaults. String and bool members are written into `fault` as they are
// read, so they may already be set when a later member fails.
std::string FaultInjector::ParseFault(const std::string& json, Fault& fault) {
  rapidjson::Document doc;
  doc.Parse(json.c_str(), json.size());
  if (doc.HasParseError() || !doc.IsObject()) return "the body is not a JSON object";
  auto intMember = [&](const char* name, std::int64_t min, std::int64_t max,
                       std::int64_t& out) -> std::string {
    auto it = doc.FindMember(name);
    if (it == doc.MemberEnd()) return "";
    if (!it->value.IsInt64() || it->value.GetInt64() < min || it->value.GetInt64() > max)
      return std::string("\"") + name + "\" must be an integer from " + std::to_string(min) +
             " to " + std::to_string(max);
    out = it->value.GetInt64();
    return "";
  };
  auto stringMember = [&](const char* name, std::string& out) -> std::string {
    auto it = doc.FindMember(name);
    if (it == doc.MemberEnd()) return "";
    if (!it->value.IsString()) return std::string("\"") + name + "\" must be a string";
    out.assign(it->value.GetString(), it->value.GetStringLength());
    return "";
  };
  auto boolMember = [&](const char* name, bool& out) -> std::string {
    auto it = doc.FindMember(name);
    if (it == doc.MemberEnd()) return "";
    if (!it->value.IsBool()) return std::string("\"") + name + "\" must be true or false";
    out = it->value.GetBool();
    return "";
  };

  // Integers are staged here and copied into `fault` only after every check passes. status 0 and
  // reset -1 stand for "not given".
  std::int64_t count = 1, status = 0, delay = 0, reset = -1, resetBeforeEnd = -1;
  std::string error;
  if (!(error = stringMember("method", fault.method)).empty()) return error;
  if (!(error = stringMember("path", fault.path)).empty()) return error;
  // The bounds keep count, status and delayMs within int range for the casts below.
  if (!(error = intMember("count", 1, 1000000, count)).empty()) return error;
  if (!(error = intMember("status", 100, 599, status)).empty()) return error;
  if (!(error = stringMember("retryAfter", fault.retryAfter)).empty()) return error;
  if (!(error = stringMember("body", fault.body)).empty()) return error;
  if (!(error = intMember("delayMs", 0, 600000, delay)).empty()) return error;
  if (!(error = intMember("resetAfterBytes", 0, std::numeric_limits<std::int64_t>::max(), reset))
           .empty())
    return error;
  if (!(error = intMember("resetBeforeEnd", 1, std::numeric_limits<std::int64_t>::max(),
                          resetBeforeEnd))
           .empty())
    return error;
  if (!(error = stringMember("location", fault.location)).empty()) return error;
  if (!(error = boolMember("notJson", fault.notJson)).empty()) return error;
  if (!(error = boolMember("trickle", fault.trickle)).empty()) return error;
  // The defaults are "*", so this only rejects values given explicitly as "".
  if (fault.method.empty() || fault.path.empty())
    return "\"method\" and \"path\" must not be empty";
  // Header values go out verbatim: no line breaks may sneak in.
  if (fault.retryAfter.find_first_of("\r\n") != std::string::npos ||
      fault.location.find_first_of("\r\n") != std::string::npos)
    return "\"retryAfter\" and \"location\" must not hold a line break";
  fault.count = static_cast<int>(count);
  fault.status = static_cast<int>(status);
  fault.delayMs = static_cast<int>(delay);
  fault.resetAfterBytes = reset;
  fault.resetBeforeEnd = resetBeforeEnd;
  return "";
}

HttpResponse FaultInjector::HandleControl(const HttpRequest& request) {
  // Only the exact path is served; "/_dev/faults/" or a query-free variant with a different path
  // gets 404.
  if (request.path != "/_dev/faults") return JsonAnswer(404, ErrorBody("no such control resource"));
  if (request.method == "POST") {
    // A body large enough to be streamed to a temporary file is refused, not read.
    if (!request.bodyFile.empty()) return JsonAnswer(413, ErrorBody("fault description too large"));
    Fault fault;
    std::string error = ParseFault(request.body, fault);
    if (!error.empty()) return JsonAnswer(400, ErrorBody(error));
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(fault));
    // The reply carries the queue length including the new fault.
    return JsonAnswer(201, "{\"queued\":" + std::to_string(queue_.size()) + "}");
  }
  if (request.method == "DELETE") {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
    return JsonAnswer(200, "{\"queued\":0}");
  }
  // Lists each fault with method, path and remaining count, plus only the fields that differ from
  // their defaults, in a shape ParseFault accepts again.
  if (request.method == "GET") {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    writer.StartObject();
    writer.Key("faults");
    writer.StartArray();
    {
      // The lock covers only the walk over the queue; the answer is finished after it is released.
      std::lock_guard<std::mutex> lock(mutex_);
      for (const Fault& fault : queue_) {
        writer.StartObject();
        writer.Key("method");
        writer.String(fault.method.c_str());
        writer.Key("path");
        writer.String(fault.path.c_str());
        writer.Key("count");
        writer.Int(fault.count);
        if (fault.status != 0) {
          writer.Key("status");
          writer.Int(fault.status);
        }
        if (!fault.retryAfter.empty()) {
          writer.Key("retryAfter");
          writer.String(fault.retryAfter.c_str());
        }
        if (!fault.body.empty()) {
          writer.Key("body");
          writer.String(fault.body.c_str(), static_cast<rapidjson::SizeType>(fault.body.size()));
        }
        if (fault.delayMs != 0) {
          writer.Key("delayMs");
          writer.Int(fault.delayMs);
        }
        if (fault.resetAfterBytes >= 0) {
          writer.Key("resetAfterBytes");
          writer.Int64(fault.resetAfterBytes);
        }
        if (fault.resetBeforeEnd > 0) {
          writer.Key("resetBeforeEnd");
          writer.Int64(fault.resetBeforeEnd);
        }
        if (!fault.location.empty()) {
          writer.Key("location");
          writer.String(fault.location.c_str());
        }
        if (fault.notJson) {
          writer.Key("notJson");
          writer.Bool(true);
        }
        if (fault.trickle) {
          writer.Key("trickle");
          writer.Bool(true);
        }
        writer.EndObject();
      }
    }
    writer.EndArray();
    writer.EndObject();
    return JsonAnswer(200, out.GetString());
  }
  HttpResponse response = JsonAnswer(405, ErrorBody("method not allowed"));
  response.SetHeader("Allow", "GET, POST, DELETE");
  return response;
}

// Scans oldest first, so an earlier fault shadows a later one for the same request.
std::optional<Fault> FaultInjector::Take(const std::string& method, const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if ((it->method == "*" || it->method == method) && GlobMatch(it->path, path)) {
      // The copy is taken before the decrement and keeps the count as it stood before this use.
      Fault taken = *it;
      if (--it->count <= 0) queue_.erase(it);
      return taken;
    }
  }
  return std::nullopt;
}

// Uses the same predicate as Take, so a true answer means Take would return a fault now unless
// another thread takes it first.
bool FaultInjector::Matches(const std::string& method, const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& fault : queue_)
    if ((fault.method == "*" || fault.method == method) && GlobMatch(fault.path, path)) return true;
  return false;
}

}  // namespace devserver
