/*
 * Tests the network value types: default settings, copying settings and the Overridden mark, the
 * sync subclass, response fields and elapsed time, credential masking, and curl command rendering.
 * Unusual sets every settings field away from its default and ExpectUnusual checks each one back.
 * FilledResponse and ExpectEmpty do the same for responses. ShellWords runs an emitted curl line
 * through the shell and returns the arguments it would receive, so the quoting can be checked word
 * for word.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "network/QOVACredentialMask.h"
#include "qova/JsonHandler.h"
#include "qova/QOVANetwork.h"
#include "qova/QOVANetworkResponse.h"
#include "qova/QOVANetworkSettings.h"

#include "TestSupport.h"

using namespace TavroQOVA;

namespace {

// Compared only by address in ExpectUnusual, never called.
bool RetryNever(QOVANetworkResponse&, unsigned&) { return false; }

// Every field away from its default, so a field Copy forgets shows.
QOVANetworkSettings Unusual() {
  QOVANetworkSettings settings;
  // The pointer is only stored and compared, never dereferenced.
  settings.Engine(reinterpret_cast<movra::TransferEngine*>(0x1000));
  settings.Timeout(9);
  settings.WaitSleepTimeMilliSec(10);
  settings.DefaultRetryCnt(11);
  settings.DefaultChunkRetryCnt(12);
  settings.OverrideRetryInterval(13);
  settings.RetryHandler(&RetryNever);
  settings.RetryHandlerErrorList({7, 8});
  settings.TryChunkingUploads(true);
  settings.TryChunkingDownloads(false);
  settings.TryToCache(false);
  settings.TryPersistentConnections(true);
  settings.UseAdaptiveStrategy(false);
  settings.ProgressPeriod(14);
  settings.ServerType(QOVANetworkSettings::SERVER_TYPE_CHUNKED_UPLOAD);
  settings.Priority(QOVANetworkSettings::PRIORITY_HIGHEST);
  settings.TryToCompressResponse(true);
  return settings;
}

// Mirrors Unusual field by field. A field added to the settings needs a line in both, or the copy
// tests below will not notice if copying drops it.
void ExpectUnusual(const QOVANetworkSettings& s) {
  EXPECT_EQ(s.Engine(), reinterpret_cast<movra::TransferEngine*>(0x1000));
  EXPECT_EQ(s.Timeout(), 9u);
  EXPECT_EQ(s.WaitSleepTimeMilliSec(), 10u);
  EXPECT_EQ(s.DefaultRetryCnt(), 11u);
  EXPECT_EQ(s.DefaultChunkRetryCnt(), 12u);
  EXPECT_EQ(s.OverrideRetryInterval(), 13u);
  EXPECT_EQ(s.RetryHandler(), &RetryNever);
  EXPECT_EQ(s.RetryHandlerErrorList(), (std::list<int>{7, 8}));
  EXPECT_TRUE(s.TryChunkingUploads());
  EXPECT_FALSE(s.TryChunkingDownloads());
  EXPECT_FALSE(s.TryToCache());
  EXPECT_TRUE(s.TryPersistentConnections());
  EXPECT_FALSE(s.UseAdaptiveStrategy());
  EXPECT_EQ(s.ProgressPeriod(), 14u);
  EXPECT_EQ(s.ServerType(), QOVANetworkSettings::SERVER_TYPE_CHUNKED_UPLOAD);
  EXPECT_EQ(s.Priority(), QOVANetworkSettings::PRIORITY_HIGHEST);
  EXPECT_TRUE(s.TryToCompressResponse());
}

TEST(NetworkSettingsTest, Defaults) {
  const QOVANetworkSettings s;
  // Only copies carry the Overridden mark, as OverriddenMarksCopiesOnly shows, so a plain default
  // object has it cleared.
  EXPECT_FALSE(s.Overridden());
  EXPECT_EQ(s.Engine(), nullptr);
  EXPECT_EQ(s.Timeout(), 120u);
  EXPECT_EQ(s.WaitSleepTimeMilliSec(), 125u);
  EXPECT_EQ(s.DefaultRetryCnt(), 1u);
  EXPECT_EQ(s.DefaultChunkRetryCnt(), 3u);
  EXPECT_EQ(s.OverrideRetryInterval(), 0u);
  EXPECT_EQ(s.RetryHandler(), nullptr);
  // The same three codes the retry policy tests use as their default error list.
  EXPECT_EQ(s.RetryHandlerErrorList(), (std::list<int>{503, 29, 32}));
  EXPECT_FALSE(s.TryChunkingUploads());
  EXPECT_TRUE(s.TryChunkingDownloads());
  EXPECT_TRUE(s.TryToCache());
  EXPECT_FALSE(s.TryPersistentConnections());
  EXPECT_TRUE(s.UseAdaptiveStrategy());
  EXPECT_EQ(s.ProgressPeriod(), 2000u);
  EXPECT_EQ(s.ServerType(), 0);
  EXPECT_EQ(s.Priority(), 2);
  EXPECT_FALSE(s.TryToCompressResponse());
}

TEST(NetworkSettingsTest, OverriddenMarksCopiesOnly) {
  const QOVANetworkSettings filled = Unusual();
  EXPECT_FALSE(filled.Overridden());

  const QOVANetworkSettings copy(filled);
  // Copy-constructing marks the new object Overridden even though its source was not.
  EXPECT_TRUE(copy.Overridden());
  ExpectUnusual(copy);

  QOVANetworkSettings third;
  third = copy;
  EXPECT_TRUE(third.Overridden());
  // Assigning a default-constructed object clears the mark again, so assignment does not leave it
  // set once it was set.
  third = QOVANetworkSettings();
  EXPECT_FALSE(third.Overridden());

  QOVANetworkSettings target;
  // Copy moves every field but keeps the target's own Overridden value. Here it stays false
  // although the source is marked, and at 235 it stays true although the source is not.
  QOVANetworkSettings::Copy(&copy, &target);
  EXPECT_FALSE(target.Overridden());
  ExpectUnusual(target);
  QOVANetworkSettings overridden(target);
  QOVANetworkSettings::Copy(&filled, &overridden);
  EXPECT_TRUE(overridden.Overridden());
}

TEST(NetworkSettingsTest, ErrorListIsReplacedNeverMerged) {
  QOVANetworkSettings source;
  source.RetryHandlerErrorList({404});
  EXPECT_EQ(QOVANetworkSettings(source).RetryHandlerErrorList(), std::list<int>{404});

  // An empty source list empties the copy rather than leaving the default three codes in place.
  source.RetryHandlerErrorList({});
  EXPECT_TRUE(QOVANetworkSettings(source).RetryHandlerErrorList().empty());
  QOVANetworkSettings assigned;
  assigned = source;
  EXPECT_TRUE(assigned.RetryHandlerErrorList().empty());

  // Copying onto itself, or from or to nothing, leaves the object alone.
  QOVANetworkSettings self = Unusual();
  // Self-copy and null arguments must change nothing; ExpectUnusual afterwards proves every field
  // survived.
  QOVANetworkSettings::Copy(&self, &self);
  ExpectUnusual(self);
  QOVANetworkSettings::Copy(nullptr, &self);
  QOVANetworkSettings::Copy(&self, nullptr);
  ExpectUnusual(self);
}

TEST(SyncNetworkSettingsTest, CarriesTheBaseSettingsGeneratorAndConnection) {
  QOVASyncNetworkSettings sync(Unusual());
  // Built from base settings by copying, so it carries the Overridden mark like any other copy.
  EXPECT_TRUE(sync.Overridden());
  ExpectUnusual(sync);
  EXPECT_EQ(sync.HeaderGenerator(), nullptr);
  EXPECT_TRUE(sync.Connection().Id().empty());

  // Only its use count matters here; nothing dereferences it.
  const boost::shared_ptr<movra::TransferHeaderGenerator> generator(
      reinterpret_cast<movra::TransferHeaderGenerator*>(0x2000),
      [](movra::TransferHeaderGenerator*) {});
  QOVAHandle handle;
  handle.Id("conn");
  handle.Auth().AuthKey("alice");
  sync.HeaderGenerator(generator);
  sync.Connection(handle);

  // The network layer finds the subclass through a base pointer.
  const QOVANetworkSettings* base = &sync;
  // The cast works only because QOVANetworkSettings is polymorphic; the copy below must then keep
  // both the subclass fields and the base fields.
  const auto* found = dynamic_cast<const QOVASyncNetworkSettings*>(base);
  ASSERT_NE(found, nullptr);
  const QOVASyncNetworkSettings copy(*found);
  // shared_ptr equality compares the stored pointer, so this checks the copy shares the same
  // generator.
  EXPECT_EQ(copy.HeaderGenerator(), generator);
  EXPECT_EQ(copy.Connection().Id(), "conn");
  EXPECT_EQ(copy.Connection().Auth().AuthKey(), "alice");
  ExpectUnusual(copy);
}

QOVANetworkResponse FilledResponse() {
  QOVANetworkResponse response;
  response.Succeeded(true);
  response.Cancelled(true);
  response.StatusCode(201);
  response.Response("body");
  response.Error("error");
  // Stored as "ETag" and later read back as "etag", so the copy checks also cover a lookup in
  // different case.
  response.Header(Properties(std::map<std::string, std::string>{{"ETag", "\"1\""}}));
  response.StartTime(5);
  response.EndTime(6);
  response.RequestURI("https://example.test/x");
  return response;
}

void ExpectEmpty(const QOVANetworkResponse& r) {
  EXPECT_FALSE(r.Succeeded());
  EXPECT_FALSE(r.WasCancelled());
  EXPECT_EQ(r.StatusCode(), 0u);
  EXPECT_TRUE(r.Response().empty());
  EXPECT_TRUE(r.Error().empty());
  EXPECT_TRUE(r.Header().get().empty());
  EXPECT_EQ(r.StartTime(), 0);
  EXPECT_EQ(r.EndTime(), 0);
  EXPECT_TRUE(r.RequestURI().empty());
}

TEST(NetworkResponseTest, StartsEmptyClearsAndCopiesEveryField) {
  ExpectEmpty(QOVANetworkResponse());

  const QOVANetworkResponse filled = FilledResponse();
  QOVANetworkResponse assigned;
  assigned = filled;
  for (const QOVANetworkResponse& r : {QOVANetworkResponse(filled), assigned}) {
    EXPECT_TRUE(r.Succeeded());
    EXPECT_TRUE(r.WasCancelled());
    EXPECT_EQ(r.StatusCode(), 201u);
    EXPECT_EQ(r.Response(), "body");
    EXPECT_EQ(r.Error(), "error");
    // The third argument set to true lets the lookup match "ETag" stored in different case.
    EXPECT_EQ(r.Header().get("etag", "", true), "\"1\"");
    EXPECT_EQ(r.StartTime(), 5);
    EXPECT_EQ(r.EndTime(), 6);
    EXPECT_EQ(r.RequestURI(), "https://example.test/x");
  }
  // clear must return every field to the state a new response has, as ExpectEmpty checks.
  assigned.clear();
  ExpectEmpty(assigned);
}

TEST(NetworkResponseTest, IsErrorFollowsTheErrorTextAlone) {
  QOVANetworkResponse response;
  // A failed status 500 with no error text is not an error, and Succeeded(true) later does not
  // clear one, so IsError depends on the text alone.
  response.Succeeded(false);
  response.StatusCode(500);
  EXPECT_FALSE(response.IsError());
  response.Error("Internal Server Error");
  EXPECT_TRUE(response.IsError());
  response.Succeeded(true);
  EXPECT_TRUE(response.IsError());
}

TEST(NetworkResponseTest, ElapsedSecondsTruncatesTowardZero) {
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // ElapsedSeconds is expected to divide the millisecond difference by 1000 and truncate toward
  // zero. For example, 2999 - 1000 = 1999 gives 1, 1000 - 2999 = -1999 gives -1, and -1 gives 0.
  // The extremes differ by 2^64 - 1 ms, more than int64 holds. The expected value (kMax / 1000) *
  // 2 + 1 = 18446744073709551 is that difference divided by 1000, so the method must not overflow.
  struct Case {
    std::int64_t start, end, expected;
  } cases[] = {
      {1000, 2999, 1},
      {0, 999, 0},
      {0, 1000, 1},
      {2999, 1000, -1},
      {5, 5, 0},
      {0, -1, 0},
      {kMin, kMax, (kMax / 1000) * 2 + 1},
      {kMax, kMin, -((kMax / 1000) * 2 + 1)},
  };
  for (const Case& c : cases) {
    QOVANetworkResponse response;
    response.StartTime(c.start);
    response.EndTime(c.end);
    EXPECT_EQ(response.ElapsedSeconds(), c.expected) << c.start << " .. " << c.end;
  }
}

// Names match whole and without regard to case. "Authorization2" and "codes" contain a secret name
// but are not one, and the empty name matches nothing.
TEST(CredentialMaskTest, NamesCompareWithoutCaseAndOnlyWholeNamesCount) {
  const struct {
    const char* name;
    bool header;
    bool parameter;
  } cases[] = {
      {"Authorization", true, false},
      {"authorization", true, false},
      {"X-User-Token", true, false},
      {"COOKIE", true, false},
      {"Set-Cookie", true, false},
      {"Proxy-Authorization", true, false},
      {"password", false, true},
      {"Client_Secret", false, true},
      {"refresh_token", false, true},
      {"access_token", false, true},
      {"code", false, true},
      {"Content-Type", false, false},
      {"Authorization2", false, false},
      {"codes", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QOVACredentialMask::SecretHeader(c.name), c.header) << c.name;
    EXPECT_EQ(QOVACredentialMask::SecretParameter(c.name), c.parameter) << c.name;
  }
}

TEST(CredentialMaskTest, MasksSecretValuesAndKeepsTheRest) {
  Properties headers;
  headers.set("Authorization", "Bearer abc");
  headers.set("Accept", "*/*");
  std::string text;
  // The JSON lists keys in name order, Accept before Authorization though set the other way round.
  // The secret value becomes eight asterisks whatever its length.
  JsonHandler::JsonEncode(QOVACredentialMask::MaskedHeaders(headers), text);
  EXPECT_EQ(text, R"({"Accept":"*/*","Authorization":"********"})");

  Properties params;
  params.set("user", "alice");
  EXPECT_FALSE(QOVACredentialMask::CarriesSecretParameter(params));
  // A differently cased "Password" still counts, as the name table above expects.
  params.set("Password", "hunter2");
  EXPECT_TRUE(QOVACredentialMask::CarriesSecretParameter(params));
  JsonHandler::JsonEncode(QOVACredentialMask::MaskedParameters(params), text);
  // Only the secret value must vanish; the ordinary parameter's value stays readable.
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_NE(text.find("alice"), std::string::npos) << text;
}

TEST(EmitCurlTest, HeadersGoInNameOrderBetweenTheTwoArguments) {
  // Method and URL are single-quoted. The third argument gives no output in either case, while the
  // fourth supplies the -H pairs, sorted by name.
  EXPECT_EQ(QOVANetwork::EmitCurl("GET", "https://h/x", Properties(), Properties()),
            "curl -i 'GET' 'https://h/x'");

  Properties headers;
  headers.set("B", "2");
  headers.set("A", "1");
  Properties ignored;
  ignored.set("Z", "never");
  EXPECT_EQ(QOVANetwork::EmitCurl("GET", "https://h/x", ignored, headers),
            "curl -i 'GET' -H 'A: 1' -H 'B: 2' 'https://h/x'");
}

// Runs `line` through /bin/sh with "curl" replaced by a command that prints
// each argument followed by a NUL, and returns the arguments.
std::vector<std::string> ShellWords(const std::string& line) {
  // The "curl " prefix is swapped for printf '%s\0', so the shell expands and unquotes the rest
  // exactly as it would for curl. Each resulting argument is then printed with a NUL after it.
  const std::string prefix = "curl ";
  EXPECT_EQ(line.compare(0, prefix.size(), prefix), 0);
  const std::string command = "printf '%s\\0' " + line.substr(prefix.size());
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  size_t n;
  while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // A nonzero close status means the shell itself failed, for example on unbalanced quotes.
  if (pipe) EXPECT_EQ(pclose(pipe), 0);
  std::vector<std::string> words;
  size_t start = 0;
  // Split on each NUL; start then points just past the last terminator.
  for (size_t end; (end = output.find('\0', start)) != std::string::npos; start = end + 1)
    words.push_back(output.substr(start, end - start));
  // start reaches the end only when the output ends in a NUL, so a stray unterminated tail fails
  // here.
  EXPECT_EQ(start, output.size()) << "unterminated output";
  return words;
}

TEST(EmitCurlTest, EveryArgumentSurvivesTheShellUnchanged) {
  // Every value holds shell syntax (command substitution, ;, #, backquotes, variables, quotes,
  // newlines). The marker file appears only if one of them ran. The expected words show -i and the
  // method first, headers sorted by name, an empty value as "X-Empty: ", and the URL last.
  const qova_test::TempFolder temp("qova_curl");
  const std::string dir = temp.Path().string();
  const std::string marker = dir + "/ran";

  const std::string first = "POST $(touch " + marker + ")";
  const std::string second = "https://h/x?a=1&b=2;touch " + marker + " #'";
  Properties headers;
  headers.set("X-Backquote", "`touch " + marker + "`");
  headers.set("X-Quotes", "it's \"quoted\" ''");
  headers.set("X-Lines", "one\ntwo\r\n  three");
  headers.set("X-Vars", "$HOME ${PATH} \\ \\' *");
  headers.set("X-Empty", "");

  const std::vector<std::string> words =
      ShellWords(QOVANetwork::EmitCurl(first, second, Properties(), headers));
  const std::vector<std::string> expected = {
      "-i",   first,
      "-H",   "X-Backquote: `touch " + marker + "`",
      "-H",   "X-Empty: ",
      "-H",   "X-Lines: one\ntwo\r\n  three",
      "-H",   "X-Quotes: it's \"quoted\" ''",
      "-H",   "X-Vars: $HOME ${PATH} \\ \\' *",
      second,
  };
  EXPECT_EQ(words, expected);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a value ran as shell code";
}

}  // namespace
