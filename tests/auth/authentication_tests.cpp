// Sign-in sessions without the identity service: creation and the base URL
// rule, application tokens, the per-user lock, ending sessions, the token
// response reader, and many threads working on sessions at once.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/thread/recursive_mutex.hpp>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "auth/QOVAClientSettings.h"
#include "auth/QOVAConnectionInfo.h"
#include "auth/QOVASessionRegistry.h"
#include "qova/JsonHandler.h"
#include "qova/QOVAAuthentication.h"
#include "support/QOVAPropStore.h"

namespace {

namespace fs = std::filesystem;
using namespace TavroQOVA;

// Each test gets its own temporary directory holding the property store file that
// QOVAPropStore::Instance() opens. Stored URLs and client settings therefore start empty and do
// not leak between tests.
class AuthenticationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qova_auth_XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in the string's buffer, so pattern.data() must be writable.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    Dir = pattern;
    ASSERT_TRUE(QOVAPropStore::Instance().Open(QOVAFilePath(Dir + "/QOVAEng.cfg"), true));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(Dir, ignored);
  }

  static void PutSetting(const std::string& key, const std::string& value) {
    // The QOVAPropStoreAccess object is held around the Put, as the other store writes in this
    // file do.
    QOVAPropStoreAccess access(QOVAPropStore::Instance());
    QOVAPropStore::Instance().Put(key, value);
  }

  // A session signed in with an application token.
  static QOVAAuthHandle SignedIn(const std::string& token, const std::string& user) {
    QOVAAuthHandle handle;
    // EXPECT rather than ASSERT, because the helper returns a value and gtest's ASSERT macros only
    // work in void functions.
    EXPECT_EQ(QOVAAuthentication::CreateNewSession("https://id.example", QOVANetworkSettings(),
                                                   nullptr, handle),
              QOVA_OK);
    EXPECT_EQ(QOVAAuthentication::SetUserToken(handle, token, user), QOVA_OK);
    return handle;
  }

  std::string Dir;
};

TEST_F(AuthenticationTest, SessionLifecycleWithApplicationToken) {
  int context = 0;
  QOVANetworkSettings settings;
  settings.Timeout(77);
  QOVAAuthHandle handle;
  // A stale key on the handle must be replaced by the new session's key.
  handle.AuthKey("left over");
  ASSERT_EQ(QOVAAuthentication::CreateNewSession("https://id.example/", settings, &context, handle),
            QOVA_OK);
  // The new key has 36 characters, the same form as the unknown key used in the next test.
  EXPECT_EQ(handle.AuthKey().size(), 36u);
  EXPECT_EQ(handle.Settings().Timeout(), 77u);

  QOVAUserConnectInfo info = QOVAAuthentication::GetQOVAConnectionInfo(handle);
  // The trailing slash of the argument has been dropped from the stored service URL.
  EXPECT_EQ(info.ServiceURL, "https://id.example");
  // The context pointer given at creation is handed back unchanged.
  EXPECT_EQ(info.Context, &context);
  EXPECT_EQ(info.AccessToken, "");
  EXPECT_EQ(info.UserId, "");
  EXPECT_EQ(info.ExpiresIn, 0);
  // Created, not signed in.
  EXPECT_EQ(QOVAAuthentication::VerifyAuthentication(handle), QOVA_ERR_INVALID_PARAM);

  // The empty token is refused while the session stays usable, as the next call shows.
  EXPECT_EQ(QOVAAuthentication::SetUserToken(handle, "", "user"), QOVA_ERR_INVALID_PARAM);
  ASSERT_EQ(QOVAAuthentication::SetUserToken(handle, "token-1", "jane@corp@realm"), QOVA_OK);
  EXPECT_EQ(QOVAAuthentication::VerifyAuthentication(handle), QOVA_OK);
  info = QOVAAuthentication::GetQOVAConnectionInfo(handle);
  EXPECT_EQ(info.AccessToken, "token-1");
  EXPECT_EQ(info.UserId, "jane@corp@realm");  // the application's id is kept whole
  EXPECT_EQ(info.ServiceURL, "https://id.example");

  // A renewal replaces the token.
  ASSERT_EQ(QOVAAuthentication::SetUserToken(handle, "token-2", "jane"), QOVA_OK);
  EXPECT_EQ(QOVAAuthentication::GetQOVAConnectionInfo(handle).AccessToken, "token-2");

  // A copy of the handle names the same session; the library did not sign
  // in, so no sign-out is due and the session simply goes.
  const QOVAAuthHandle copy = handle;
  // Ending the session through a copy also ends it for `handle`. Its data, lock and handle all
  // stop resolving afterwards.
  EXPECT_EQ(QOVAAuthentication::TerminateSession(copy), QOVA_OK);
  info = QOVAAuthentication::GetQOVAConnectionInfo(handle);
  EXPECT_EQ(info.ServiceURL, "");
  EXPECT_EQ(info.AccessToken, "");
  EXPECT_EQ(info.Context, nullptr);
  EXPECT_EQ(QOVAAuthentication::VerifyAuthentication(handle), QOVA_ERR_INVALID_PARAM);
  // A second termination finds no session.
  EXPECT_EQ(QOVAAuthentication::TerminateSession(handle), QOVA_ERR_INVALID_HANDLE);
  EXPECT_FALSE(QOVAAuthentication::GetSessionLock(handle));
}

TEST_F(AuthenticationTest, HandlesWithoutSessionAreRefused) {
  QOVAAuthHandle never;
  // `never` carries no key; `unknown` carries a well-formed key that names no session.
  QOVAAuthHandle unknown;
  unknown.AuthKey("00000000-0000-0000-0000-000000000000");
  for (const QOVAAuthHandle* handle : {&never, &unknown}) {
    EXPECT_EQ(QOVAAuthentication::SetUserToken(*handle, "token", "user"), QOVA_ERR_INVALID_HANDLE);
    EXPECT_EQ(QOVAAuthentication::VerifyAuthentication(*handle), QOVA_ERR_INVALID_PARAM);
    EXPECT_EQ(QOVAAuthentication::TerminateSession(*handle), QOVA_ERR_INVALID_HANDLE);
    EXPECT_EQ(QOVAAuthentication::GetInfoString(*handle), "");
    EXPECT_FALSE(QOVAAuthentication::GetSessionLock(*handle));
    EXPECT_EQ(QOVAAuthentication::GetQOVAConnectionInfo(*handle).ServiceURL, "");
  }
  // The empty token is refused before the session is looked for.
  EXPECT_EQ(QOVAAuthentication::SetUserToken(never, "", "user"), QOVA_ERR_INVALID_PARAM);
}

struct UrlCase {
  const char* argument;
  // Each case stores this value under the service URL key before creating a session, so the
  // argument's precedence over the stored value shows.
  const char* stored;  // "QOVA.System.EP.OKA"
  const char* expected;
};

TEST_F(AuthenticationTest, ServiceURLComesFromArgumentThenStore) {
  const UrlCase cases[] = {
      {"https://arg.example", "https://store.example", "https://arg.example"},
      {"https://arg.example/", "", "https://arg.example"},
      {"https://arg.example\\", "", "https://arg.example"},
      {"https://arg.example//", "", "https://arg.example/"},  // one separator only
      {"", "https://store.example/", "https://store.example"},
      {"", "https://store.example/base", "https://store.example/base"},
  };
  for (const UrlCase& c : cases) {
    // An empty stored value also runs, which checks that an empty key leaves the argument in
    // charge.
    PutSetting("QOVA.System.EP.OKA", c.stored);
    QOVAAuthHandle handle;
    ASSERT_EQ(
        QOVAAuthentication::CreateNewSession(c.argument, QOVANetworkSettings(), nullptr, handle),
        QOVA_OK)
        << c.argument;
    EXPECT_EQ(QOVAAuthentication::GetQOVAConnectionInfo(handle).ServiceURL, c.expected)
        << "argument '" << c.argument << "', stored '" << c.stored << "'";
  }
}

TEST_F(AuthenticationTest, WithoutArgumentOrStoredURLTheBuildDefaultApplies) {
  PutSetting("QOVA.System.EP.OKA", "");
  QOVAAuthHandle handle;
  handle.AuthKey("old");
  const QOVAError result =
      QOVAAuthentication::CreateNewSession("", QOVANetworkSettings(), nullptr, handle);
  std::string expected = DefaultIdentityServiceURL();
  // The test accepts both build variants, so it holds whether or not a default URL was compiled
  // in.
  if (expected.empty()) {
    // A build configured without a default identity service.
    EXPECT_EQ(result, QOVA_ERR_NO_SERVICE_URL);
    // A failed creation clears the "old" key the handle carried.
    EXPECT_EQ(handle.AuthKey(), "");
  } else {
    ASSERT_EQ(result, QOVA_OK);
    if (expected.back() == '/' || expected.back() == '\\') expected.pop_back();
    EXPECT_EQ(QOVAAuthentication::GetQOVAConnectionInfo(handle).ServiceURL, expected);
  }
}

TEST_F(AuthenticationTest, StoredClientSettingsOverrideTheBuild) {
  PutSetting("QOVA.System.EP.OKA", "");
  PutSetting("QOVA.System.OKA.ClientId", "");
  PutSetting("QOVA.System.OKA.ClientSecret", "");
  const std::string builtId = ClientRegistrationId();
  const std::string builtSecret = ClientRegistrationSecret();
  // Empty stored values count as absent, so the build's default URL applies.
  EXPECT_EQ(IdentityServiceURL(), DefaultIdentityServiceURL());

  PutSetting("QOVA.System.EP.OKA", "https://store.example");
  PutSetting("QOVA.System.OKA.ClientId", "stored-client");
  PutSetting("QOVA.System.OKA.ClientSecret", "stored-secret");
  EXPECT_EQ(IdentityServiceURL(), "https://store.example");
  EXPECT_EQ(ClientRegistrationId(), "stored-client");
  EXPECT_EQ(ClientRegistrationSecret(), "stored-secret");

  // Removing the keys brings the build's values back.
  {
    QOVAPropStoreAccess access(QOVAPropStore::Instance());
    // Removing the keys, not just emptying them, is what this block checks; the built values must
    // come back either way.
    QOVAPropStore::Instance().Remove("QOVA.System.OKA.ClientId");
    QOVAPropStore::Instance().Remove("QOVA.System.OKA.ClientSecret");
  }
  EXPECT_EQ(ClientRegistrationId(), builtId);
  EXPECT_EQ(ClientRegistrationSecret(), builtSecret);
}

TEST_F(AuthenticationTest, NewSessionOnSameHandleLeavesTheOldOne) {
  QOVAAuthHandle handle = SignedIn("token-a", "user-a");
  const QOVAAuthHandle first = handle;
  // Reusing a handle creates a second session and leaves the first one registered, reachable
  // through the copy `first`.
  ASSERT_EQ(QOVAAuthentication::CreateNewSession("https://other.example", QOVANetworkSettings(),
                                                 nullptr, handle),
            QOVA_OK);
  EXPECT_NE(handle.AuthKey(), first.AuthKey());
  EXPECT_EQ(QOVAAuthentication::GetQOVAConnectionInfo(first).AccessToken, "token-a");
  EXPECT_EQ(QOVAAuthentication::GetQOVAConnectionInfo(handle).AccessToken, "");
  EXPECT_EQ(QOVAAuthentication::GetQOVAConnectionInfo(handle).ServiceURL, "https://other.example");
  // Each session has its own lock object.
  EXPECT_NE(QOVAAuthentication::GetSessionLock(first), QOVAAuthentication::GetSessionLock(handle));
}

TEST_F(AuthenticationTest, SessionLockIsSharedByTheSessionsCopies) {
  QOVAAuthHandle handle = SignedIn("token", "user");
  const boost::shared_ptr<boost::recursive_mutex> lock = QOVAAuthentication::GetSessionLock(handle);
  // The lock is a shared_ptr, so this reference keeps the mutex alive after the session is gone.
  ASSERT_TRUE(lock);
  // Later copies of the session (after a Store) still hand out the same lock.
  ASSERT_EQ(QOVAAuthentication::SetUserToken(handle, "token-2", "user"), QOVA_OK);
  // The temporary handle copy resolves to the same lock, so a copy of the session's key is enough.
  EXPECT_EQ(QOVAAuthentication::GetSessionLock(QOVAAuthHandle(handle)), lock);

  // Recursive: a journal read may take it again inside a discovery refresh.
  boost::recursive_mutex::scoped_lock outer(*lock);
  // A recursive mutex lets the same thread lock it twice without deadlock.
  boost::recursive_mutex::scoped_lock inner(*lock);

  // Ending the session while the lock is held is safe: the holders keep it
  // alive and release it afterwards.
  EXPECT_EQ(QOVAAuthentication::TerminateSession(handle), QOVA_OK);
  // Destruction runs in reverse order: inner, then outer, unlock the mutex, and only then does
  // `lock` drop the last reference.
  EXPECT_FALSE(QOVAAuthentication::GetSessionLock(handle));
}

TEST_F(AuthenticationTest, SessionWithoutTokenEndsWithoutSignOutRequest) {
  // The identity service's address cannot be reached (a reserved name): a
  // sign-out request would fail, so success shows that none was sent.
  QOVAAuthHandle handle;
  // No token is set on this session before it is ended.
  ASSERT_EQ(QOVAAuthentication::CreateNewSession("https://id.invalid", QOVANetworkSettings(),
                                                 nullptr, handle),
            QOVA_OK);
  EXPECT_EQ(QOVAAuthentication::TerminateSession(handle), QOVA_OK);
  EXPECT_EQ(QOVAAuthentication::GetQOVAConnectionInfo(handle).ServiceURL, "");
  EXPECT_FALSE(QOVAAuthentication::GetSessionLock(handle));
}

TEST_F(AuthenticationTest, InfoStringIsHandedOutOnce) {
  QOVAAuthHandle handle = SignedIn("token", "user");
  QOVAAuthInfo info;
  // The info string is planted straight into the registry, through a Lookup and Store on the
  // session's key.
  ASSERT_TRUE(QOVASessionRegistry::Instance().Lookup(handle.AuthKey(), info));
  info.ConnectionInfo.InfoString = "invalid_grant";
  QOVASessionRegistry::Instance().Store(handle.AuthKey(), info);

  EXPECT_EQ(QOVAAuthentication::GetInfoString(handle), "invalid_grant");
  // The first read returns the message and clears it, so the second read gets an empty string.
  EXPECT_EQ(QOVAAuthentication::GetInfoString(handle), "");
  // Reading the message leaves the rest of the session alone.
  EXPECT_EQ(QOVAAuthentication::GetQOVAConnectionInfo(handle).AccessToken, "token");
}

struct TokenCase {
  const char* name;
  const char* body;
  const char* accessToken;
  const char* refreshToken;
  const char* userId;
  // The expected ExpiresIn; 7 means it was left at the starting value.
  int expiresIn;
};

// userId keeps everything before its last '@': "jane@realm" becomes "jane" and "jane@corp@realm"
// becomes "jane@corp". A bad member leaves every member after it in the body unapplied. In "token
// of wrong type", expires_in 60 is taken, then access_token 5 stops the reading, so refresh_token
// "rt" is never applied. "expiry as text" parses "3600", and 12.9 is truncated to 12.
TEST(UpdateUserFromJson, ReadsTokenResponsesAndStopsAtTheFirstBadMember) {
  // Every case starts from a session holding "old" values, so what a case
  // leaves alone shows.
  const TokenCase cases[] = {
      {"complete",
       R"({"access_token":"at","refresh_token":"rt","userId":"jane@realm","expires_in":3600})",
       "at", "rt", "jane", 3600},
      {"two at-signs", R"({"userId":"jane@corp@realm"})", "old-at", "old-rt", "jane@corp", 7},
      {"no at-sign", R"({"userId":"jane"})", "old-at", "old-rt", "jane", 7},
      {"expiry as text", R"({"expires_in":"3600","access_token":"at"})", "at", "old-rt", "old-user",
       3600},
      {"expiry of letters", R"({"expires_in":"soon","access_token":"at","userId":"x"})", "old-at",
       "old-rt", "old-user", 7},
      {"expiry of wrong type", R"({"expires_in":true,"access_token":"at"})", "old-at", "old-rt",
       "old-user", 7},
      {"fractional expiry", R"({"expires_in":12.9})", "old-at", "old-rt", "old-user", 12},
      {"token of wrong type", R"({"expires_in":60,"access_token":5,"refresh_token":"rt"})",
       "old-at", "old-rt", "old-user", 60},
      {"refresh token of wrong type", R"({"access_token":"at","refresh_token":null,"userId":"u"})",
       "at", "old-rt", "old-user", 7},
      {"user id of wrong type", R"({"access_token":"at","refresh_token":"rt","userId":{}})", "at",
       "rt", "old-user", 7},
      {"nothing known", R"({"token_type":"bearer"})", "old-at", "old-rt", "old-user", 7},
      {"not JSON", "access_token=at", "old-at", "old-rt", "old-user", 7},
      {"array document", R"([{"access_token":"at"}])", "old-at", "old-rt", "old-user", 7},
  };
  for (const TokenCase& c : cases) {
    _QOVAConnectionInfo info;
    info.AccessToken = "old-at";
    info.RefreshToken = "old-rt";
    info.UserId = "old-user";
    info.ExpiresIn = 7;
    // A body that is not an object, such as an array or form text, leaves all four fields at their
    // "old" values.
    info.UpdateUserFromJson(JsonHandler(c.body));
    EXPECT_EQ(info.AccessToken, c.accessToken) << c.name;
    EXPECT_EQ(info.RefreshToken, c.refreshToken) << c.name;
    EXPECT_EQ(info.UserId, c.userId) << c.name;
    EXPECT_EQ(info.ExpiresIn, c.expiresIn) << c.name;
  }
}

// 8 threads × 40 rounds give 320 short sessions. Each is created, renewed, read and ended, while
// every thread also reads, renews and locks one shared session.
TEST_F(AuthenticationTest, ManyThreadsWorkOnSessionsAtOnce) {
  QOVAAuthHandle shared = SignedIn("shared-token", "shared-user");
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the counters need no lock.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &shared, &failures] {
      for (int i = 0; i < 40; ++i) {
        const std::string token = "token-" + std::to_string(t) + "-" + std::to_string(i);
        QOVAAuthHandle own;
        if (QOVAAuthentication::CreateNewSession("https://id.example", QOVANetworkSettings(),
                                                 nullptr, own) != QOVA_OK ||
            QOVAAuthentication::SetUserToken(own, token, "user") != QOVA_OK ||
            QOVAAuthentication::GetQOVAConnectionInfo(own).AccessToken != token ||
            QOVAAuthentication::TerminateSession(own) != QOVA_OK) {
          ++failures[t];
        }
        // The shared session is only read and renewed with the same token.
        if (QOVAAuthentication::VerifyAuthentication(shared) != QOVA_OK) ++failures[t];
        if (QOVAAuthentication::SetUserToken(shared, "shared-token", "shared-user") != QOVA_OK) {
          ++failures[t];
        }
        (void)QOVAAuthentication::GetInfoString(shared);
        // The lock is taken and released each round, so lock hand-out runs alongside the other
        // session calls.
        boost::recursive_mutex::scoped_lock lock(*QOVAAuthentication::GetSessionLock(shared));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  // After all threads are joined, the shared session still holds its original token.
  EXPECT_EQ(QOVAAuthentication::GetQOVAConnectionInfo(shared).AccessToken, "shared-token");
}

}  // namespace
