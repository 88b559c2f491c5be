#pragma once
// Helpers the service client's operations share: reading members of parsed
// JSON answers, URL assembly, parse failures and the thread's call data.
// Stateless; callable from any thread (call data is the calling thread's
// own).

#include <stdexcept>
#include <string>

#include "qova/JsonValue.h"
#include "qova/QOVAError.h"

namespace TavroQOVA {

class QOVANetworkSettings;

namespace syncclient {

// The member `key` of `object`, or null when `object` is not an object or
// has no such member.
const JsonValue* Member(const JsonValue& object, const std::string& key);
// The member `key`, which must exist with `type`; otherwise raises
// std::invalid_argument with `failure` as its text.
const JsonValue& Required(const JsonValue& object, const std::string& key, JsonValue::Type type,
                          const char* failure);
// The string member `key` when present and a string; false otherwise.
bool OptionalString(const JsonValue& object, const std::string& key, std::string& value);
// object.key.href where key names an object: true with `href` set when the
// link object is there (its "href" must then be a string, else
// std::invalid_argument(failure)); false when the link is absent or not an
// object.
bool LinkHref(const JsonValue& links, const std::string& key, std::string& href,
              const char* failure);

// Logs `what` as critical and gives QOVA_ERR_PARSE: the result of an
// operation whose answer could not be read.
QOVAError ParseFailure(const char* what);

// Every "//" after the scheme's "://" made "/".
std::string CollapseSlashes(const std::string& url);
// The tag between double quotes, unless it already is.
std::string QuoteETag(const std::string& etag);
// Percent-encoding: path mode keeps "/".
std::string Encoded(const std::string& text, bool pathMode);
// Percent-decoding.
std::string Decoded(const std::string& text);

// The thread's call data `name` when it holds a string (removed) or a number
// (removed, truncated toward zero); false, and the entry left in place, when
// absent or of another kind.
bool TakeCallDataString(const std::string& name, std::string& value);
bool TakeCallDataNumber(const std::string& name, long long& value);
// Applies "nettimeout", "netErrorRetryCnt" and "netRetryIntervalOverride" to
// `settings` (Timeout, DefaultRetryCnt, OverrideRetryInterval).
void ApplyNetworkCallData(QOVANetworkSettings& settings);

}  // namespace syncclient
}  // namespace TavroQOVA
