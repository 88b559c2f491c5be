// The service client's shared request machinery: base URL, common headers,
// request identifiers, per-call network overrides, the header generator and
// the refusal of every operation without an access token.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "ScriptedServiceClient.h"
#include "engine/QOVACallData.h"
#include "qova/QOVASCSSConfig.h"
#include "syncclient/QOVASyncHeaderGenerator.h"
#include "syncclient/QOVASyncSupport.h"

namespace {

using namespace qovatest;
using TavroQOVA::JsonValue;
using TavroQOVA::QOVAAuthHandle;
using TavroQOVA::QOVABatchJob;
using TavroQOVA::QOVAError;
using TavroQOVA::QOVAFileObj;
using TavroQOVA::QOVAFileObjList;
using TavroQOVA::QOVAFilePath;
using TavroQOVA::QOVANetworkSettings;
using TavroQOVA::QOVASyncHeaderGenerator;

// Shape of a clock-made request id: "SyncClient-", eight digits, "T", six digits and an optional
// six-digit fraction. Tests use it to recognise the fallback whenever no other source supplied an
// id.
const std::regex kGeneratedId(R"(SyncClient-\d{8}T\d{6}(\.\d{6})?)");

using ClientCoreTest = ScriptedClientTest;

TEST_F(ClientCoreTest, EndpointGetsExactlyOneTrailingSeparator) {
  const struct {
    const char* given;
    const char* base;
  } cases[] = {
      {"https://svc.example", "https://svc.example/"},
      {"https://svc.example/", "https://svc.example/"},
      {"https://svc.example\\", "https://svc.example\\"},
      {"https://svc.example/sub", "https://svc.example/sub/"},
  };
  // Each form gains a '/' unless it already ends in '/' or '\'. The backslash case shows that a
  // trailing backslash is neither doubled nor replaced.
  for (const auto& c : cases) {
    client.SetSyncEndPoint(c.given);
    EXPECT_EQ(client.GetSyncBase(), c.base) << c.given;
  }
  // No endpoint: the stored or built-in base, still ending in a separator.
  client.SetSyncEndPoint("");
  ASSERT_FALSE(client.GetSyncBase().empty());
  EXPECT_EQ(client.GetSyncBase().back(), '/');
}

// Accepts and rewrites the seed: seed "seed" with data "x" gives "app-seed-x". The data pointer
// must point to a C string.
bool AcceptingCallback(std::string& id, void* data) {
  id = "app-" + id + "-" + static_cast<const char*>(data);
  return true;
}
// Returns false, so its rewritten id must be ignored and the clock id used instead.
bool RefusingCallback(std::string& id, void*) {
  id = "ignored";
  return false;
}
// Accepts but leaves the id empty, which the client must also treat as having no id.
bool EmptyingCallback(std::string& id, void*) {
  id.clear();
  return true;
}
bool ThrowingCallback(std::string&, void*) { throw std::runtime_error("no id"); }

TEST_F(ClientCoreTest, RequestIdComesFromCallDataThenCallbackThenClock) {
  // Call data wins, once.
  ASSERT_TRUE(TavroQOVA::SetCallData("requestid", JsonValue("fixed-id")));
  client.RequestIdCallback(&AcceptingCallback, const_cast<char*>("x"));
  // The call-data id is taken and removed, so the second call falls through to the callback.
  EXPECT_EQ(client.GetRequestID("seed"), "fixed-id");
  EXPECT_EQ(client.GetRequestID("seed"), "app-seed-x");

  // A number is not an identifier: ignored and left in place.
  ASSERT_TRUE(TavroQOVA::SetCallData("requestid", JsonValue(5.0)));
  // The number under "requestid" is skipped and the callback supplies "app-s-x". The entry stays
  // in place, so the test erases it before it can leak into later tests.
  EXPECT_EQ(client.GetRequestID("s"), "app-s-x");
  JsonValue left;
  EXPECT_TRUE(TavroQOVA::GetCallData("requestid", left));
  TavroQOVA::EraseCallData("requestid");

  // Each way a callback can fail (refusing, emptying or throwing) must end in a clock id rather
  // than an error.
  for (TavroQOVA::QOVARequestIdCallback refusing :
       {&RefusingCallback, &EmptyingCallback, &ThrowingCallback}) {
    client.RequestIdCallback(refusing, nullptr);
    EXPECT_TRUE(std::regex_match(client.GetRequestID("seed"), kGeneratedId));
  }
  client.RequestIdCallback(nullptr, nullptr);
  // With no callback and an empty seed, a clock id is still produced.
  EXPECT_TRUE(std::regex_match(client.GetRequestID(""), kGeneratedId));
}

TEST_F(ClientCoreTest, CommonHeaders) {
  client.DeviceId("device-1");
  Properties headers;
  headers.set("X-User-Token", "stale");
  // An empty token leaves X-User-Token as the caller had it, and an empty user agent adds no
  // User-Agent. The request id and the device id are still written.
  client.SetCommonHeaders("ignored", "", headers, "");
  // No token: the stale entry is not replaced, and no user agent is set.
  EXPECT_EQ(headers.get("X-User-Token", "", false), "stale");
  EXPECT_TRUE(std::regex_match(headers.get("X-Request-Id", "", false), kGeneratedId));
  EXPECT_FALSE(headers.has("User-Agent", true));
  EXPECT_EQ(headers.get("X-Device-ID", "", false), "device-1");

  ASSERT_TRUE(TavroQOVA::SetCallData("requestid", JsonValue("next-one")));
  // The same headers object is reused. The token gains a "Bearer " prefix, and the call-data id
  // replaces the id written by the first call.
  client.SetCommonHeaders("", "tok", headers, "Agent/1");
  EXPECT_EQ(headers.get("X-User-Token", "", false), "Bearer tok");
  EXPECT_EQ(headers.get("X-Request-Id", "", false), "next-one");
  EXPECT_EQ(headers.get("User-Agent", "", false), "Agent/1");
}

TEST_F(ClientCoreTest, HeaderGeneratorRegeneratesIdsOnlyForAPendingSeed) {
  client.RequestIdCallback(&AcceptingCallback, const_cast<char*>("g"));
  Properties held;
  held.set("x-request-id", "first");
  held.set("If-Match", "\"e1\"");
  // The generator keeps a copy of held. With an empty seed nothing is pending, so requestHeaders
  // is empty and chunkHeaders0 returns held as given.
  QOVASyncHeaderGenerator generator(held, "", &client);

  EXPECT_TRUE(generator.requestHeaders().empty());
  EXPECT_EQ(generator.chunkHeaders0().at("x-request-id"), "first");

  // A pending seed makes chunkHeaders2 ask the client for a new id through the callback
  // ("app-srv-1-g"). The id is written under the existing key's spelling, matched without regard
  // to case.
  generator.setRequestIdSeed("srv-1");
  const auto chunk = generator.chunkHeaders2();
  EXPECT_EQ(chunk.at("x-request-id"), "app-srv-1-g");
  EXPECT_EQ(chunk.at("If-Match"), "\"e1\"");
  EXPECT_EQ(chunk.count("X-Request-Id"), 0u);  // replaced in place, not added
  // The seed is used up.
  EXPECT_EQ(generator.chunkHeaders0().at("x-request-id"), "app-srv-1-g");
  EXPECT_TRUE(generator.requestHeaders().empty());

  // A fresh seed with requestHeaders gives a single header spelled "X-Request-Id"; the held
  // headers are not part of that result.
  generator.setRequestIdSeed("srv-2");
  const auto plain = generator.requestHeaders();
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain.at("X-Request-Id"), "app-srv-2-g");

  // Without a back pointer nothing is generated.
  QOVASyncHeaderGenerator orphan(held, "seed", nullptr);
  EXPECT_TRUE(orphan.requestHeaders().empty());
  EXPECT_EQ(orphan.chunkHeaders0().at("x-request-id"), "first");
}

TEST(NetworkCallDataTest, NumbersOverrideSettingsOnceOthersAreLeft) {
  // Call data is thread state that later tests share, so every key set here is consumed or erased
  // before the test ends.
  QOVANetworkSettings settings;
  settings.Timeout(60);
  settings.DefaultRetryCnt(3);
  ASSERT_TRUE(TavroQOVA::SetCallData("nettimeout", JsonValue(5.9)));
  ASSERT_TRUE(TavroQOVA::SetCallData("netErrorRetryCnt", JsonValue("2")));
  ASSERT_TRUE(TavroQOVA::SetCallData("netRetryIntervalOverride", JsonValue(0.0)));
  // Numeric entries are applied and removed: 5.9 becomes 5, and 0.0 sets a zero retry interval.
  // The string "2" is neither applied nor removed.
  TavroQOVA::syncclient::ApplyNetworkCallData(settings);
  EXPECT_EQ(settings.Timeout(), 5u);          // truncated
  EXPECT_EQ(settings.DefaultRetryCnt(), 3u);  // a string is not a number
  EXPECT_EQ(settings.OverrideRetryInterval(), 0u);
  JsonValue value;
  EXPECT_FALSE(TavroQOVA::GetCallData("nettimeout", value));
  EXPECT_TRUE(TavroQOVA::GetCallData("netErrorRetryCnt", value));
  TavroQOVA::EraseCallData("netErrorRetryCnt");

  // Consumed: the next request keeps what it has.
  settings.Timeout(60);
  TavroQOVA::syncclient::ApplyNetworkCallData(settings);
  EXPECT_EQ(settings.Timeout(), 60u);
}

// Each operation must be refused before any network object is used. Requests, not Calls, is
// checked, so not even discovery may go out.
TEST_F(ClientCoreTest, EveryOperationWithoutTokenFailsWithoutRequest) {
  auth->Token("");
  std::string a, b;
  QOVAFileObjList list;
  QOVAFileObj info;
  QOVABatchJob job;
  const QOVAFilePath file(std::string("/nonexistent"));
  const std::vector<std::pair<const char*, std::function<QOVAError()>>> operations = {
      {"GetJournal", [&] { return client.GetJournal(handle, a, "", list, b); }},
      {"DoLongPoll", [&] { return client.DoLongPoll(handle, a, b); }},
      {"DownloadAsset",
       [&] { return client.DownloadAsset(handle, "R", "f", file, nullptr, nullptr, a); }},
      {"RemoveAsset", [&] { return client.RemoveAsset(handle, "R", "f", "e", nullptr, nullptr); }},
      {"RenameAsset", [&] { return client.RenameAsset(handle, "R", "f", "g", nullptr, nullptr); }},
      {"AssetInfo", [&] { return client.AssetInfo(handle, "R", "f", info); }},
      {"AssetExists", [&] { return client.AssetExists(handle, "R", "f"); }},
      {"MakeCollection", [&] { return client.MakeCollection(handle, "R", "f", nullptr, nullptr); }},
      {"RemoveCollection",
       [&] { return client.RemoveCollection(handle, "R/f", "e", nullptr, nullptr); }},
      {"MoveCollection",
       [&] { return client.MoveCollection(handle, "R/f", "R/g", nullptr, nullptr); }},
      {"ListCollection", [&] { return client.ListCollection(handle, "R", list, a, false); }},
      {"BatchDelete", [&] { return client.BatchDelete(handle, job); }},
      {"BatchMove", [&] { return client.BatchMove(handle, "R", job); }},
  };
  for (const auto& operation : operations) {
    const QOVAError result = operation.second();
    EXPECT_EQ(result.GetQOVAError(), TavroQOVA::QOVA_ERR_UNAUTHORIZED) << operation.first;
  }
  EXPECT_TRUE(peer.Requests().empty());
  // Some operations explain the refusal with the adapter's message.
  EXPECT_EQ(client.MakeCollection(handle, "R", "f", nullptr, nullptr).Error(), "signed out");
  EXPECT_EQ(client.BatchMove(handle, "R", job).Error(), "signed out");
}

}  // namespace
