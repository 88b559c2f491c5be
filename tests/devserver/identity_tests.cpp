// The identity service of qova-devserver, over HTTPS with plain libcurl.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>

#include "DevServer.h"
#include "HttpProbe.h"

namespace {

using namespace qova_test;

struct Tokens {
  long status = 0;
  std::string error;
  std::string access;
  std::string refresh;
  std::string body;
};

class Identity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The lifetime passed here must match the expires_in value the password-grant test expects, so
    // changing one means changing the other.
    DevServerOptions options;
    options.extraArgs = {"--token-lifetime", "1234"};
    // One server is shared by every test in the suite, so tokens issued by one test stay live for
    // later ones; each test signs in afresh instead of relying on earlier state.
    server_ = new DevServer(options);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // The form string is sent unchanged as the body, so callers must encode values themselves; for
  // example, %2D in the encoded-password case must reach the server and be decoded there to a
  // hyphen.
  static Tokens Post(const std::string& path, const std::string& form) {
    Call call;
    call.method = "POST";
    call.url = server_->BaseUrl() + path;
    call.body = form;
    call.caFile = server_->CaFile();
    call.headers = {"Content-Type: application/x-www-form-urlencoded"};
    return Parse(Fetch(call));
  }

  // Status and raw body are always kept; the three string fields are filled only when the body is
  // a JSON object.
  static Tokens Parse(const Reply& reply) {
    Tokens tokens;
    tokens.status = reply.status;
    tokens.body = reply.body;
    rapidjson::Document doc;
    doc.Parse(reply.body.c_str());
    // A body that is not a JSON object still yields status and body, so callers can assert on the
    // status alone.
    if (doc.HasParseError() || !doc.IsObject()) return tokens;
    // A missing or non-string member gives an empty string, so an empty error field means the
    // reply carried no error.
    auto text = [&](const char* name) {
      return doc.HasMember(name) && doc[name].IsString() ? std::string(doc[name].GetString())
                                                         : std::string();
    };
    tokens.error = text("error");
    tokens.access = text("access_token");
    tokens.refresh = text("refresh_token");
    return tokens;
  }

  // Fields are joined without encoding, so user, password and client must already be safe to put
  // in a form.
  static Tokens Login(const std::string& user, const std::string& password,
                      const std::string& client = "qova-desktop") {
    return Post("/oka/login/v1/token",
                "username=" + user + "&password=" + password + "&scope=openid&client_id=" + client);
  }

  // Status of a sync request made with `token`.
  static long ApiStatus(const std::string& token) {
    Call call;
    call.url = server_->BaseUrl() + "/api/v1/";
    call.caFile = server_->CaFile();
    // Callers treat any status other than 401 as the token being accepted and 401 as it being
    // refused.
    call.headers = {"X-User-Token: Bearer " + token};
    return Fetch(call).status;
  }

  static Tokens Logout(const std::string& query) {
    Call call;
    // Logout is a GET whose parameters all travel in the query string; Parse still reads an error
    // field if the reply is JSON.
    call.url = server_->BaseUrl() + "/oka/logout/v1?" + query;
    call.caFile = server_->CaFile();
    return Parse(Fetch(call));
  }

  static DevServer* server_;
};

DevServer* Identity::server_ = nullptr;

TEST_F(Identity, PasswordGrantAnswersTokensOrTheRightError) {
  struct Case {
    const char* name;
    std::string form;
    long status;
    const char* error;
  } cases[] = {
      {"public client", "username=alice&password=alice-pw&client_id=qova-desktop", 200, ""},
      {"public client, empty secret sent",
       "username=alice&password=alice-pw&client_id=qova-desktop&client_secret=", 200, ""},
      {"confidential client",
       "username=bob&password=bob-pw&client_id=qova-test&client_secret=qova-test-secret", 200, ""},
      {"encoded password", "username=alice&password=alice%2Dpw&client_id=qova-desktop", 200, ""},
      {"confidential client, wrong secret",
       "username=bob&password=bob-pw&client_id=qova-test&client_secret=nope", 401,
       "invalid_client"},
      {"confidential client, no secret", "username=bob&password=bob-pw&client_id=qova-test", 401,
       "invalid_client"},
      {"unknown client", "username=alice&password=alice-pw&client_id=intruder", 401,
       "invalid_client"},
      {"no client", "username=alice&password=alice-pw", 401, "invalid_client"},
      {"wrong password", "username=alice&password=bob-pw&client_id=qova-desktop", 401,
       "invalid_grant"},
      {"prefix of the password", "username=alice&password=alice&client_id=qova-desktop", 401,
       "invalid_grant"},
      {"unknown user", "username=carol&password=alice-pw&client_id=qova-desktop", 401,
       "invalid_grant"},
      {"no password", "username=alice&client_id=qova-desktop", 400, "invalid_request"},
  };
  // Each row sends its form as given, so a missing field in the form is what produces
  // invalid_request rather than a credential error.
  for (const auto& c : cases) {
    Tokens tokens = Post("/oka/login/v1/token", c.form);
    EXPECT_EQ(c.status, tokens.status) << c.name << ": " << tokens.body;
    EXPECT_EQ(c.error, tokens.error) << c.name;
    // A 200 must carry both tokens, and any other status must carry neither.
    EXPECT_EQ(c.status == 200, !tokens.access.empty() && !tokens.refresh.empty()) << c.name;
  }

  // A separate sign-in is parsed again here because Tokens keeps only three fields and the rest of
  // the JSON shape must be checked.
  Tokens tokens = Login("alice", "alice-pw");
  rapidjson::Document doc;
  doc.Parse(tokens.body.c_str());
  ASSERT_TRUE(doc.IsObject());
  EXPECT_EQ(std::string("Bearer"), doc["token_type"].GetString());
  ASSERT_TRUE(doc["expires_in"].IsInt());  // a number, not a string
  EXPECT_EQ(1234, doc["expires_in"].GetInt());
  EXPECT_EQ(std::string("alice@devserver"), doc["userId"].GetString());
  EXPECT_NE(tokens.access, tokens.refresh);
  // Two sign-ins with the same credentials must give different access tokens.
  EXPECT_NE(tokens.access, Login("alice", "alice-pw").access);  // fresh every time
  EXPECT_NE(401, ApiStatus(tokens.access));
  EXPECT_EQ(401, ApiStatus(tokens.refresh));  // a refresh token is no access token
}

TEST_F(Identity, AuthorizationCodeIsSingleUseAndBoundToItsClient) {
  // Returns an empty string on any failure, including a non-200 status or a missing code, so the
  // following ASSERT_FALSE catches it.
  auto authorize = [](const std::string& client, const std::string& secret) {
    Tokens answer =
        Post("/oka/authorize/v1",
             "username=alice&password=alice-pw&client_id=" + client + "&client_secret=" + secret);
    rapidjson::Document doc;
    doc.Parse(answer.body.c_str());
    return answer.status == 200 && doc.IsObject() && doc.HasMember("code")
               ? std::string(doc["code"].GetString())
               : std::string();
  };
  // Bad credentials are refused at the authorize step itself, before any code exists.
  EXPECT_EQ(
      401,
      Post("/oka/authorize/v1", "username=alice&password=wrong&client_id=qova-desktop").status);

  std::string code = authorize("qova-test", "qova-test-secret");
  ASSERT_FALSE(code.empty());
  const std::string exchange =
      "grant_type=authorization_code&client_id=qova-test&client_secret=qova-test-secret&code=";
  Tokens first = Post("/oka/token/v1", exchange + code);
  ASSERT_EQ(200, first.status) << first.body;
  EXPECT_NE(401, ApiStatus(first.access));
  // Redeeming the same code a second time must fail with 400 invalid_grant, so a code is usable
  // once.
  Tokens second = Post("/oka/token/v1", exchange + code);
  EXPECT_EQ(400, second.status);
  EXPECT_EQ("invalid_grant", second.error);

  // A code issued to one client cannot be redeemed by another.
  std::string desktopCode = authorize("qova-desktop", "");
  ASSERT_FALSE(desktopCode.empty());
  // The exchange form carries the confidential client's valid credentials, so the failure comes
  // from the code's binding to the public client and shows as invalid_grant, not invalid_client.
  EXPECT_EQ("invalid_grant", Post("/oka/token/v1", exchange + desktopCode).error);

  // The last row fetches a fresh valid code, so its 401 can only come from the bad secret.
  struct Case {
    std::string form;
    long status;
    const char* error;
  } cases[] = {
      {"grant_type=authorization_code&client_id=qova-desktop&code=not-a-code", 400,
       "invalid_grant"},
      {"grant_type=authorization_code&client_id=qova-desktop", 400, "invalid_request"},
      {"grant_type=password&client_id=qova-desktop&username=alice&password=alice-pw", 400,
       "unsupported_grant_type"},
      {"grant_type=authorization_code&client_id=qova-test&client_secret=bad&code=" +
           authorize("qova-test", "qova-test-secret"),
       401, "invalid_client"},
  };
  for (const auto& c : cases) {
    Tokens answer = Post("/oka/token/v1", c.form);
    EXPECT_EQ(c.status, answer.status) << c.form;
    EXPECT_EQ(c.error, answer.error) << c.form;
  }
}

TEST_F(Identity, RefreshRotatesTheRefreshToken) {
  Tokens first = Login("alice", "alice-pw");
  const std::string refresh =
      "grant_type=refresh_token&client_id=qova-desktop&client_secret=&refresh_token=";
  // An empty client_secret is sent, which the first test's table shows the public client accepts.
  Tokens second = Post("/oka/token/v1", refresh + first.refresh);
  ASSERT_EQ(200, second.status) << second.body;
  EXPECT_NE(first.refresh, second.refresh);
  EXPECT_NE(first.access, second.access);
  EXPECT_NE(401, ApiStatus(second.access));

  // After rotation the old refresh token must be refused when it is replayed.
  Tokens replay = Post("/oka/token/v1", refresh + first.refresh);
  EXPECT_EQ(400, replay.status);
  EXPECT_EQ("invalid_grant", replay.error);
  // Another client cannot use it either.
  EXPECT_EQ("invalid_grant",
            Post("/oka/token/v1",
                 "grant_type=refresh_token&client_id=qova-test&client_secret=qova-test-secret"
                 "&refresh_token=" +
                     second.refresh)
                .error);
  // The new refresh token still works after the other client's failed attempt, so a refusal for a
  // wrong client does not use it up.
  EXPECT_EQ(200, Post("/oka/token/v1", refresh + second.refresh).status);
}

TEST_F(Identity, LogoutRevokesTheTokenPairAndIsIdempotent) {
  Tokens tokens = Login("alice", "alice-pw");
  // A second, independent pair for the same user, used to show that logout revokes only the pair
  // it names.
  Tokens other = Login("alice", "alice-pw");
  // An unknown client cannot sign a token out, and the token keeps working afterwards.
  EXPECT_EQ(401, Logout("client_id=intruder&access_token=" + tokens.access).status);
  EXPECT_NE(401, ApiStatus(tokens.access));

  EXPECT_EQ(
      200,
      Logout("client_id=qova-desktop&access_token=" + tokens.access + "&client_secret=").status);
  EXPECT_EQ(401, ApiStatus(tokens.access));
  // Revoking the access token also revokes the refresh token issued with it.
  EXPECT_EQ("invalid_grant",
            Post("/oka/token/v1",
                 "grant_type=refresh_token&client_id=qova-desktop&refresh_token=" + tokens.refresh)
                .error);
  EXPECT_NE(401, ApiStatus(other.access));  // only the pair signed out

  // Repeating a logout, or naming a token the server never issued, still answers 200.
  EXPECT_EQ(200, Logout("client_id=qova-desktop&access_token=" + tokens.access).status);
  EXPECT_EQ(200, Logout("client_id=qova-desktop&access_token=unknown").status);
}

TEST_F(Identity, ExpiredTokensAreRefusedBySyncRequests) {
  Tokens alice = Login("alice", "alice-pw");
  Tokens bob = Login("bob", "bob-pw");
  ASSERT_NE(401, ApiStatus(alice.access));
  // The control call expires only the named user's access tokens; the other user's token must stay
  // valid.
  server_->Control("POST", "/_dev/tokens/expire", R"({"user":"alice"})");
  EXPECT_EQ(401, ApiStatus(alice.access));
  EXPECT_NE(401, ApiStatus(bob.access));
  // The refresh token outlives its access token, so the client can recover.
  Tokens renewed =
      Post("/oka/token/v1",
           "grant_type=refresh_token&client_id=qova-desktop&refresh_token=" + alice.refresh);
  ASSERT_EQ(200, renewed.status);
  EXPECT_NE(401, ApiStatus(renewed.access));

  // With refresh set, the renewed access token and its refresh token both stop working.
  server_->Control("POST", "/_dev/tokens/expire", R"({"user":"alice","refresh":true})");
  EXPECT_EQ(401, ApiStatus(renewed.access));
  EXPECT_EQ("invalid_grant",
            Post("/oka/token/v1",
                 "grant_type=refresh_token&client_id=qova-desktop&refresh_token=" + renewed.refresh)
                .error);
  // A body that names the user under an unexpected key must make Control throw rather than pass
  // silently.
  EXPECT_THROW(server_->Control("POST", "/_dev/tokens/expire", R"({"name":"alice"})"),
               std::runtime_error);
}

TEST_F(Identity, WrongMethodsAndPathsAreRefused) {
  // One Call is reused for every row; only method and url change, so no body or headers are sent.
  Call call;
  call.caFile = server_->CaFile();
  struct Case {
    const char* method;
    const char* path;
    long status;
  } cases[] = {
      {"GET", "/oka/login/v1/token", 405},
      {"PUT", "/oka/token/v1", 405},
      {"POST", "/oka/logout/v1", 405},
      {"POST", "/oka/login/v2/token", 404},
  };
  // A known path with the wrong method gives 405, while an unknown API version gives 404.
  for (const auto& c : cases) {
    call.method = c.method;
    call.url = server_->BaseUrl() + c.path;
    EXPECT_EQ(c.status, Fetch(call).status) << c.method << " " << c.path;
  }
}

// This test uses its own server rather than the fixture's, because it restarts and stops it.
TEST(IdentityRestart, TokensSurviveARestartAndAreStoredOnlyAsDigests) {
  DevServer server;
  std::string token = server.SignIn("alice", "alice-pw");
  auto apiStatus = [&](const std::string& t) {
    Call call;
    call.url = server.BaseUrl() + "/api/v1/";
    call.caFile = server.CaFile();
    call.headers = {"X-User-Token: Bearer " + t};
    return Fetch(call).status;
  };
  ASSERT_NE(401, apiStatus(token));
  std::string caBefore;
  // Reading up to a NUL delimiter takes the whole text file in one string, which lets the CA be
  // compared byte for byte across the restart.
  std::getline(std::ifstream(server.CaFile()), caBefore, '\0');

  server.Restart();
  // The token issued before the restart must still be accepted afterwards.
  EXPECT_NE(401, apiStatus(token));
  std::string caAfter;
  std::getline(std::ifstream(server.CaFile()), caAfter, '\0');
  EXPECT_EQ(caBefore, caAfter);  // the same CA: clients keep trusting it

  // Stop is called before the data files are scanned.
  server.Stop();
  for (const auto& entry : std::filesystem::directory_iterator(server.DataDir())) {
    // rfind with position 0 is a starts-with test, so only files whose names begin with
    // identity.db are scanned; a name such as identity.db-wal also matches.
    if (entry.path().filename().string().rfind("identity.db", 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // The raw token must not appear anywhere in those files.
    EXPECT_EQ(std::string::npos, bytes.find(token)) << entry.path();
  }
}

}  // namespace
