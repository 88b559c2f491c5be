#include "qova/QOVAError.h"

#include <cstddef>
#include <sstream>
#include <utility>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "engine/QOVAErrorClassifier.h"
#include "qova/JsonHandler.h"

namespace TavroQOVA {
namespace {

struct StatusRule {
  unsigned code;
  QOVAErrorType type;
};

// Codes below 100 are the transfer layer's own failures, reported when no
// HTTP status exists.
constexpr StatusRule kStatusRules[] = {
    {200, QOVA_OK},
    {201, QOVA_OK},
    {202, QOVA_OK},
    {204, QOVA_ERR_NO_CONTENT},
    {207, QOVA_ERR_MULTI_STATUS},
    {400, QOVA_ERR_INVALID_PARAM},
    {401, QOVA_ERR_UNAUTHORIZED},
    {511, QOVA_ERR_UNAUTHORIZED},
    {403, QOVA_ERR_FORBIDDEN},  // refined from the body below
    {404, QOVA_ERR_NOT_FOUND},
    {407, QOVA_ERR_PROXY_AUTH},
    {409, QOVA_ERR_CONFLICT},
    {412, QOVA_ERR_PRECONDITION},
    {429, QOVA_ERR_UNAVAILABLE},
    {503, QOVA_ERR_UNAVAILABLE},
    {500, QOVA_ERR_SERVER},
    {501, QOVA_ERR_NOT_SUPPORTED},
    {507, QOVA_ERR_QUOTA},
    {408, QOVA_ERR_TIMEOUT},
    {522, QOVA_ERR_TIMEOUT},
    {29, QOVA_ERR_TIMEOUT},
    {5, QOVA_ERR_CANCELLED},
    {16, QOVA_ERR_TRANSFER_E},
    {18, QOVA_ERR_TRANSFER_A},
    {36, QOVA_ERR_TRANSFER_A},
    {37, QOVA_ERR_TRANSFER_A},
    {33, QOVA_ERR_TRANSFER_B},
    {34, QOVA_ERR_TRANSFER_C},
    {35, QOVA_ERR_TRANSFER_D},
    {9, QOVA_ERR_TRANSFER_F},
    {10, QOVA_ERR_TRANSFER_F},
    {11, QOVA_ERR_TRANSFER_F},
    {27, QOVA_ERR_TRANSFER_F},
    {28, QOVA_ERR_TRANSFER_F},
    {31, QOVA_ERR_TRANSFER_F},
};

// The XML reader recurses once per nesting level, so a hostile or broken body
// could exhaust the stack. An error document has a handful of elements; a body
// with more element starts than this (which bounds its depth, whatever its
// comments or closing tags say) is not handed to the reader.
constexpr std::size_t kMaxXmlElements = 256;

bool SmallEnoughForXml(const std::string& body) {
  std::size_t elements = 0;
  for (std::size_t i = 0; i + 1 < body.size(); ++i) {
    if (body[i] != '<') continue;
    const char next = body[i + 1];
    if (next != '/' && next != '?' && next != '!' && ++elements > kMaxXmlElements) return false;
  }
  return true;
}

// Only reached for 403: "subStatus" 1 is an exhausted quota; an XML error
// "RequestTimeTooSkewed" is a local clock the storage back end rejects. Any
// body that does not parse leaves a plain 403.
QOVAErrorType Refine403(const std::string& body) {
  try {
    const JsonHandler json(body);
    if (json.isValid() && json.GetValue().GetType() == JsonValue::ObjectType &&
        json.Has("subStatus")) {
      return json.GetNumber("subStatus") == 1 ? QOVA_ERR_QUOTA : QOVA_ERR_FORBIDDEN;
    }
  } catch (...) {
    return QOVA_ERR_FORBIDDEN;
  }

  if (!SmallEnoughForXml(body)) return QOVA_ERR_FORBIDDEN;
  try {
    std::istringstream stream(body);
    boost::property_tree::ptree tree;
    boost::property_tree::read_xml(stream, tree);
    const boost::optional<std::string> code = tree.get_optional<std::string>("Error.Code");
    if (code && *code == "RequestTimeTooSkewed") return QOVA_ERR_CLOCK_SKEW;
  } catch (...) {
  }
  return QOVA_ERR_FORBIDDEN;
}

}  // namespace

QOVAErrorType ClassifyResponse(unsigned statusCode, const std::string& body) {
  for (const StatusRule& rule : kStatusRules) {
    if (rule.code != statusCode) continue;
    return statusCode == 403 ? Refine403(body) : rule.type;
  }
  return QOVA_ERR_UNKNOWN;
}

QOVAError::QOVAError() : Type(QOVA_OK) {}
QOVAError::QOVAError(QOVAErrorType type) : Type(type) {}
QOVAError::QOVAError(const QOVAError& other) = default;
QOVAError::QOVAError(QOVAError&& other) noexcept = default;
QOVAError::QOVAError(const QOVANetworkResponse& response) : Type(QOVA_OK) { *this = response; }
QOVAError::~QOVAError() = default;

QOVAError& QOVAError::operator=(const QOVAError& other) = default;
QOVAError& QOVAError::operator=(QOVAError&& other) noexcept = default;

QOVAError& QOVAError::operator=(const QOVANetworkResponse& response) {
  QOVANetworkResponse::operator=(response);
  // The network layer marks a failure by its error text; a status alone
  // (a 404 without text, say) is not a failure here.
  if (WasCancelled())
    Type = QOVA_ERR_CANCELLED;
  else if (IsError())
    Type = ClassifyResponse(StatusCode(), Response());
  else
    Type = QOVA_OK;
  return *this;
}

QOVAError& QOVAError::operator=(QOVAErrorType type) {
  Type = type;
  return *this;
}

}  // namespace TavroQOVA
