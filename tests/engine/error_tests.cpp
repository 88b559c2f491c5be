/*
 * These tests cover how a status or transfer-layer code plus a response body becomes an error
 * type, and how QOVAError carries that type together with the response it came from.
 * ClassifyResponse turns a code into a type and reads the body only for 403, where a top-level
 * JSON subStatus of 1 gives quota and an XML RequestTimeTooSkewed code gives clock skew. It must
 * also survive bodies several megabytes long or nested hundreds of thousands of levels deep.
 * Building or assigning a QOVAError from a network response classifies it only when the response
 * carries error text or was cancelled. Assigning a bare type afterwards replaces just the type and
 * keeps the stored response fields.
 */
#include "qova/QOVAError.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/QOVAErrorClassifier.h"

using namespace TavroQOVA;

namespace {

struct StatusCase {
  // Either an HTTP status or a transfer-layer code; both share one unsigned range.
  unsigned code;
  QOVAErrorType expected;
};

// Several codes share a type: 401 and 511, 429 and 503, and 408, 522 and transfer code 29.
// Unlisted neighbours such as 203, 302, 410, 502 and the largest unsigned value must all fall to
// UNKNOWN.
TEST(ClassifyResponseTest, MapsEveryListedCodeAndNothingElse) {
  const StatusCase cases[] = {
      // HTTP statuses.
      {200, QOVA_OK},
      {201, QOVA_OK},
      {202, QOVA_OK},
      {204, QOVA_ERR_NO_CONTENT},
      {207, QOVA_ERR_MULTI_STATUS},
      {400, QOVA_ERR_INVALID_PARAM},
      {401, QOVA_ERR_UNAUTHORIZED},
      {511, QOVA_ERR_UNAUTHORIZED},
      {403, QOVA_ERR_FORBIDDEN},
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
      // Transfer-layer codes.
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
      // Not listed.
      {0, QOVA_ERR_UNKNOWN},
      {4, QOVA_ERR_UNKNOWN},
      {30, QOVA_ERR_UNKNOWN},
      {203, QOVA_ERR_UNKNOWN},
      {302, QOVA_ERR_UNKNOWN},
      {410, QOVA_ERR_UNKNOWN},
      {502, QOVA_ERR_UNKNOWN},
      {4294967295u, QOVA_ERR_UNKNOWN},
  };
  for (const StatusCase& c : cases) {
    // Each code is checked twice, once with an empty body and once with a quota body. Only a case
    // expecting FORBIDDEN may change: for example 403 becomes QUOTA, while 404 stays NOT_FOUND.
    EXPECT_EQ(ClassifyResponse(c.code, ""), c.expected) << "status " << c.code;
    // Only 403 looks at the body.
    EXPECT_EQ(ClassifyResponse(c.code, R"({"subStatus":1})"),
              c.expected == QOVA_ERR_FORBIDDEN ? QOVA_ERR_QUOTA : c.expected)
        << "status " << c.code;
  }
}

struct BodyCase {
  // Printed with a failed expectation to identify the case.
  const char* name;
  std::string body;
  QOVAErrorType expected;
};

TEST(ClassifyResponseTest, Refines403FromItsBody) {
  // A full clock-skew error document. The bare variant below gives the same result, so only the
  // Code element inside Error decides it.
  const std::string skewed =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Error><Code>RequestTimeTooSkewed</Code>"
      "<Message>The difference between the request time and the current time is too large."
      "</Message><RequestTime>20240101T000000Z</RequestTime>"
      "<MaxAllowedSkewMilliseconds>900000</MaxAllowedSkewMilliseconds>"
      "<RequestId>4442587FB7D0A2F9</RequestId></Error>";
  // Only an exact match refines 403. The subStatus must be the integer 1, at the top level of a
  // complete JSON object, and the XML Code must read exactly RequestTimeTooSkewed inside an Error
  // element of a closed document. Anything else stays FORBIDDEN, including JSON without subStatus,
  // which is then tried as XML.
  const BodyCase cases[] = {
      {"json quota", R"({"subStatus":1,"message":"quota"})", QOVA_ERR_QUOTA},
      {"json other substatus", R"({"subStatus":2})", QOVA_ERR_FORBIDDEN},
      {"json substatus as text", R"({"subStatus":"1"})", QOVA_ERR_FORBIDDEN},
      {"json substatus null", R"({"subStatus":null})", QOVA_ERR_FORBIDDEN},
      {"json nested substatus", R"({"error":{"subStatus":1}})", QOVA_ERR_FORBIDDEN},
      {"json array root", R"([{"subStatus":1}])", QOVA_ERR_FORBIDDEN},
      {"json truncated", R"({"subStatus":1)", QOVA_ERR_FORBIDDEN},
      {"xml clock skew", skewed, QOVA_ERR_CLOCK_SKEW},
      {"xml clock skew, no declaration", "<Error><Code>RequestTimeTooSkewed</Code></Error>",
       QOVA_ERR_CLOCK_SKEW},
      {"xml other code", "<Error><Code>AccessDenied</Code></Error>", QOVA_ERR_FORBIDDEN},
      {"xml code not under Error", "<Fault><Code>RequestTimeTooSkewed</Code></Fault>",
       QOVA_ERR_FORBIDDEN},
      {"xml code padded", "<Error><Code> RequestTimeTooSkewed </Code></Error>", QOVA_ERR_FORBIDDEN},
      {"xml unclosed", "<Error><Code>RequestTimeTooSkewed</Code>", QOVA_ERR_FORBIDDEN},
      {"plain text", "Forbidden", QOVA_ERR_FORBIDDEN},
      {"empty", "", QOVA_ERR_FORBIDDEN},
      {"json without substatus falls through to xml", R"({"Error":{"Code":"x"}})",
       QOVA_ERR_FORBIDDEN},
  };
  for (const BodyCase& c : cases) EXPECT_EQ(ClassifyResponse(403, c.body), c.expected) << c.name;
}

TEST(ClassifyResponseTest, HugeOrDeeplyNested403BodiesDoNotBreakIt) {
  // A valid quota answer stays recognised however much it carries.
  const std::string bigJson = R"({"pad":")" + std::string(8 << 20, 'x') + R"(","subStatus":1})";
  EXPECT_EQ(ClassifyResponse(403, bigJson), QOVA_ERR_QUOTA);

  // Nesting that would exhaust the stack of a recursive XML reader.
  std::string deepXml;
  // One million unclosed "<a>" tags, 3,000,000 bytes with no matching close tags.
  for (int i = 0; i < 1000000; ++i) deepXml += "<a>";
  EXPECT_EQ(ClassifyResponse(403, deepXml), QOVA_ERR_FORBIDDEN);

  // 200,000 opening brackets and nothing else, which is neither valid JSON nor XML.
  std::string deepJson(200000, '[');
  EXPECT_EQ(ClassifyResponse(403, deepJson), QOVA_ERR_FORBIDDEN);

  // The deciding Code element comes first, followed by 8 MiB of padding inside the same Error
  // element.
  const std::string bigXml = "<Error><Code>RequestTimeTooSkewed</Code><Pad>" +
                             std::string(8 << 20, 'x') + "</Pad></Error>";
  EXPECT_EQ(ClassifyResponse(403, bigXml), QOVA_ERR_CLOCK_SKEW);
}

// Succeeded is left at its default here; tests that need it set it themselves.
QOVANetworkResponse MakeResponse(unsigned status, const std::string& error, bool cancelled,
                                 const std::string& body = "") {
  QOVANetworkResponse response;
  response.StatusCode(status);
  response.Error(error);
  response.Cancelled(cancelled);
  response.Response(body);
  return response;
}

TEST(QOVAErrorTest, AssignmentClassifiesOnlyWhatTheNetworkLayerMarkedAsFailed) {
  struct Case {
    const char* name;
    QOVANetworkResponse response;
    QOVAErrorType expected;
  } cases[] = {
      {"404 without error text", MakeResponse(404, "", false), QOVA_OK},
      {"404 with error text", MakeResponse(404, "Not Found", false), QOVA_ERR_NOT_FOUND},
      {"cancelled 200", MakeResponse(200, "", true), QOVA_ERR_CANCELLED},
      {"cancelled 404 with text", MakeResponse(404, "gone", true), QOVA_ERR_CANCELLED},
      {"207 without error text", MakeResponse(207, "", false), QOVA_OK},
      {"403 quota body", MakeResponse(403, "Forbidden", false, R"({"subStatus":1})"),
       QOVA_ERR_QUOTA},
      {"transfer time-out", MakeResponse(29, "Timeout", false), QOVA_ERR_TIMEOUT},
      {"302 with text", MakeResponse(302, "Found", false), QOVA_ERR_UNKNOWN},
  };
  for (const Case& c : cases) {
    // Start from a failure so a stale type would show.
    QOVAError assigned(QOVA_ERR_EXCEPTION);
    assigned = c.response;
    EXPECT_EQ(assigned.GetQOVAError(), c.expected) << c.name;
    // Construction must agree with assignment; the cast checks the conversion to QOVAErrorType.
    const QOVAError constructed(c.response);
    EXPECT_EQ(static_cast<QOVAErrorType>(constructed), c.expected) << c.name;
  }
}

TEST(QOVAErrorTest, AssignmentFromResponseCopiesEveryField) {
  QOVANetworkResponse response = MakeResponse(500, "Internal", false, "body");
  // Set explicitly so the failure flag is part of what is copied.
  response.Succeeded(false);
  response.Header(Properties(std::map<std::string, std::string>{{"Retry-After", "7"}}));
  response.StartTime(1000);
  response.EndTime(4500);
  response.RequestURI("https://example.test/r");

  QOVAError error;
  error = response;
  EXPECT_EQ(error.GetQOVAError(), QOVA_ERR_SERVER);
  EXPECT_EQ(error.StatusCode(), 500u);
  EXPECT_EQ(error.Error(), "Internal");
  EXPECT_EQ(error.Response(), "body");
  // The lookup uses a lowercase key with the third argument set to true and is still expected to
  // find the stored Retry-After header.
  EXPECT_EQ(error.Header().get("retry-after", "", true), "7");
  EXPECT_EQ(error.StartTime(), 1000);
  EXPECT_EQ(error.EndTime(), 4500);
  EXPECT_EQ(error.RequestURI(), "https://example.test/r");
}

TEST(QOVAErrorTest, AssigningATypeKeepsTheResponse) {
  QOVAError error(MakeResponse(404, "Not Found", false, "missing"));
  // Only the type changes; status, body and error text still come from the 404 response.
  error = QOVA_ERR_PARSE;
  EXPECT_EQ(error.GetQOVAError(), QOVA_ERR_PARSE);
  EXPECT_EQ(error.StatusCode(), 404u);
  EXPECT_EQ(error.Response(), "missing");
  EXPECT_EQ(error.Error(), "Not Found");

  // Copies carry both parts.
  QOVAError copy;
  copy = error;
  EXPECT_EQ(copy.GetQOVAError(), QOVA_ERR_PARSE);
  EXPECT_EQ(copy.Response(), "missing");
  // Moving keeps both the type and the response fields, as the copy above does.
  const QOVAError moved(std::move(copy));
  EXPECT_EQ(moved.GetQOVAError(), QOVA_ERR_PARSE);
  EXPECT_EQ(moved.StatusCode(), 404u);
}

TEST(QOVAErrorTest, TypeConstructorLeavesAnEmptyResponse) {
  const QOVAError error = QOVA_ERR_INVALID_HANDLE;
  EXPECT_EQ(error, QOVA_ERR_INVALID_HANDLE);
  EXPECT_EQ(error.StatusCode(), 0u);
  EXPECT_TRUE(error.Response().empty());
  // IsError reports false here even though the type is a failure, so it does not follow the type
  // alone.
  EXPECT_FALSE(error.IsError());
  // A default-constructed error holds QOVA_OK.
  EXPECT_EQ(QOVAError().GetQOVAError(), QOVA_OK);
}

}  // namespace
