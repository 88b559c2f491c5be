#include "engine/QOVAErrorClassifier.h"

#include <cstddef>
#include <sstream>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "qova/JsonHandler.h"
#include "vexio/vexio.h"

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
    {VEXIO_E_TIMED_OUT, QOVA_ERR_TIMEOUT},
    {VEXIO_E_CANCELLED, QOVA_ERR_CANCELLED},
    {VEXIO_E_TLS, QOVA_ERR_TRANSFER_E},
    {VEXIO_E_LOCAL_FILE, QOVA_ERR_TRANSFER_A},
    {VEXIO_E_DESTINATION, QOVA_ERR_TRANSFER_A},
    {VEXIO_E_DISK_FULL, QOVA_ERR_TRANSFER_A},
    {VEXIO_E_NO_SESSION, QOVA_ERR_TRANSFER_B},
    {VEXIO_E_PART_FAILED, QOVA_ERR_TRANSFER_C},
    {VEXIO_E_SOURCE_CHANGED, QOVA_ERR_TRANSFER_D},
    {VEXIO_E_RESOLVE, QOVA_ERR_TRANSFER_F},
    {VEXIO_E_PROXY, QOVA_ERR_TRANSFER_F},
    {VEXIO_E_BAD_URL, QOVA_ERR_TRANSFER_F},
    {VEXIO_E_NO_MEMORY, QOVA_ERR_TRANSFER_F},
    {VEXIO_E_TOO_MANY_REDIRECTS, QOVA_ERR_TRANSFER_F},
    {VEXIO_E_BAD_ARGUMENTS, QOVA_ERR_TRANSFER_F},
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

}  // namespace TavroQOVA
