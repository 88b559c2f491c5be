/*
 * Helpers for the service client's operations: reading JSON answers, building URL text, and taking
 * values out of the calling thread's call data. Member is the one lookup the other JSON readers
 * use. Required and LinkHref throw std::invalid_argument for a member that is missing or of the
 * wrong type, while OptionalString only returns false. ApplyNetworkCallData uses
 * TakeCallDataNumber, so each call-data value it reads is used once and then removed.
 */
#include "syncclient/QOVASyncSupport.h"

#include <cmath>
#include <limits>

#include "engine/QOVACallData.h"
#include "qova/QOVALogger.h"
#include "qova/QOVANetworkSettingsBase.h"
#include "support/QOVASharedUtils.h"

namespace TavroQOVA {
namespace syncclient {

const JsonValue* Member(const JsonValue& object, const std::string& key) {
  if (object.GetType() != JsonValue::ObjectType) return nullptr;
  const auto& members = object.GetMap();
  const auto found = members.find(key);
  return found == members.end() ? nullptr : &found->second;
}

const JsonValue& Required(const JsonValue& object, const std::string& key, JsonValue::Type type,
                          const char* failure) {
  const JsonValue* member = Member(object, key);
  if (!member || member->GetType() != type) throw std::invalid_argument(failure);
  return *member;
}

bool OptionalString(const JsonValue& object, const std::string& key, std::string& value) {
  const JsonValue* member = Member(object, key);
  if (!member || member->GetType() != JsonValue::StringType) return false;
  value = member->GetString();
  return true;
}

bool LinkHref(const JsonValue& links, const std::string& key, std::string& href,
              const char* failure) {
  const JsonValue* link = Member(links, key);
  if (!link || link->GetType() != JsonValue::ObjectType) return false;
  href = Required(*link, "href", JsonValue::StringType, failure).GetString();
  return true;
}

QOVAError ParseFailure(const char* what) {
  QOVALogger::LogAlways("QOVAEng", QOVA_LOG_CRITICAL, std::string(what));
  return QOVAError(QOVA_ERR_PARSE);
}

std::string CollapseSlashes(const std::string& url) {
  std::string::size_type start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  std::string result = url.substr(0, start);
  result.reserve(url.size());
  for (std::string::size_type i = start; i < url.size(); ++i) {
    if (url[i] == '/' && !result.empty() && result.back() == '/' && result.size() > start) continue;
    result.push_back(url[i]);
  }
  return result;
}

std::string QuoteETag(const std::string& etag) {
  // A lone "\"" has size 1, so it is wrapped rather than returned as it is.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return etag;
  return "\"" + etag + "\"";
}

std::string Encoded(const std::string& text, bool pathMode) {
  std::string out;
  UrlEncode(text, out, pathMode);
  return out;
}

std::string Decoded(const std::string& text) {
  std::string out;
  UrlDecode(text, out);
  return out;
}

bool TakeCallDataString(const std::string& name, std::string& value) {
  JsonValue data;
  if (!GetCallData(name, data) || data.GetType() != JsonValue::StringType) return false;
  value = data.GetString();
  EraseCallData(name);
  return true;
}

bool TakeCallDataNumber(const std::string& name, long long& value) {
  JsonValue data;
  if (!GetCallData(name, data) || data.GetType() != JsonValue::NumberType) return false;
  // Truncation toward zero turns 2.9 into 2 and -0.5 into -0.0, which is not below zero and so is
  // applied as 0.
  const double number = std::trunc(data.GetNumber());
  EraseCallData(name);
  // A value no setting can hold is consumed but not applied.
  if (!std::isfinite(number) || number < 0 ||
      number > static_cast<double>(std::numeric_limits<unsigned>::max()))
    return false;
  // The range check above makes this value, and the unsigned casts its callers make, exact.
  value = static_cast<long long>(number);
  return true;
}

void ApplyNetworkCallData(QOVANetworkSettings& settings) {
  long long number = 0;
  // Each key is taken on its own, so a value that is absent or out of range leaves the matching
  // setting unchanged without affecting the other two.
  if (TakeCallDataNumber("nettimeout", number)) settings.Timeout(static_cast<unsigned>(number));
  if (TakeCallDataNumber("netErrorRetryCnt", number))
    settings.DefaultRetryCnt(static_cast<unsigned>(number));
  if (TakeCallDataNumber("netRetryIntervalOverride", number))
    settings.OverrideRetryInterval(static_cast<unsigned>(number));
}

}  // namespace syncclient
}  // namespace TavroQOVA
