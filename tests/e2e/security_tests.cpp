// What the library promises about trust and secrets, checked through the
// facade against the development server: an unknown certificate authority is
// refused; no credential reaches a log line, log file, store file or journal
// dump; redirects are not followed; a mount origin over plain http receives
// nothing; and everything the library writes is readable by the user alone.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include <rapidjson/document.h>

#include "E2ESupport.h"
#include "engine/QOVAMountTable.h"
#include "qova/QOVALogger.h"
#include "qova/QOVASyncServerInf.h"
#include "support/QOVAPropStore.h"

namespace {

namespace fs = std::filesystem;
using namespace qovatest;
using TavroQOVA::QOVAAuthentication;
using TavroQOVA::QOVAEng;
using TavroQOVA::QOVAError;
using TavroQOVA::QOVAFileObj;
using TavroQOVA::QOVAFileObjList;
using TavroQOVA::QOVAFilePath;

const char kPassword[] = "Pw-of-carol-7f3a9c";
const char kClientId[] = "qova-test";
const char kClientSecret[] = "qova-test-secret";

qova_test::DevServerOptions WithCarol() {
  qova_test::DevServerOptions options;
  options.users = {std::string("carol:") + kPassword};
  options.extraArgs = {"--long-poll-wait", "1"};
  return options;
}

// A loopback TCP listener that never answers; it only counts the connections
// made to it (the kernel completes them without an accept).
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() {
    for (int fd : accepted_) ::close(fd);
    ::close(fd_);
  }
  int Port() const { return port_; }
  // Connections made since the last call.
  int Connections() {
    int count = 0;
    for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++count)
      accepted_.push_back(fd);
    return count;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

class SecurityTest : public E2ETest {
 protected:
  SecurityTest() : E2ETest(WithCarol()) {}
};

TEST_F(SecurityTest, UnknownCertificateAuthorityIsRefused) {
  ASSERT_EQ(SignIn(auth, "carol", kPassword).GetQOVAError(), TavroQOVA::QOVA_OK);
  ASSERT_EQ(Connect(auth, handle).GetQOVAError(), TavroQOVA::QOVA_OK);
  ::unsetenv("QOVA_CA_FILE");  // the server's certificate authority is no longer trusted
  TavroQOVA::QOVAAuthHandle other;
  const QOVAError signIn = SignIn(other, "carol", kPassword);
  EXPECT_EQ(signIn.GetQOVAError(), TavroQOVA::QOVA_ERR_TRANSFER_E);
  EXPECT_EQ(signIn.StatusCode(), 16u);
  QOVAAuthentication::TerminateSession(other);
  // Nor does a connection made while it was trusted carry on.
  QOVAFileObjList items;
  std::string etag;
  const QOVAError listing = QOVAEng::ListFolder(handle, W("/"), items, etag, false);
  EXPECT_EQ(listing.GetQOVAError(), TavroQOVA::QOVA_ERR_TRANSFER_E);
  EXPECT_EQ(listing.StatusCode(), 16u);
}

TEST_F(SecurityTest, RedirectsAreNotFollowed) {
  ASSERT_EQ(SignIn(auth, "carol", kPassword).GetQOVAError(), TavroQOVA::QOVA_OK);
  ASSERT_EQ(Connect(auth, handle).GetQOVAError(), TavroQOVA::QOVA_OK);
  SilentListener elsewhere;
  const std::string targets[] = {
      server.BaseUrl() + "/api/v1/resources/Root/redirected",
      "http://127.0.0.1:" + std::to_string(elsewhere.Port()) + "/api/v1/resources/Root/x",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    // A request that reached the redirect target would use up this fault.
    server.InjectFault(
        R"({"method":"*","path":"/api/v1/resources/Root/redirected*","status":500})");
    server.InjectFault(
        R"({"method":"*","path":"/api/v1/resources/Root/asked*","status":302,"location":")" +
        target + "\"}");
    QOVAFileObj info;
    const QOVAError result = QOVAEng::GetRemoteAssetInfo(handle, W("/"), W("asked"), info);
    EXPECT_EQ(result.StatusCode(), 302u);
    EXPECT_EQ(result.GetQOVAError(), TavroQOVA::QOVA_ERR_UNKNOWN);
    EXPECT_NE(server.Control("GET", "/_dev/faults", "").find("redirected"), std::string::npos);
    EXPECT_EQ(elsewhere.Connections(), 0);
    server.Control("DELETE", "/_dev/faults", "");
  }
}

TEST_F(SecurityTest, PlainHttpMountOriginIsNotUsed) {
  ASSERT_EQ(SignIn(auth, "carol", kPassword).GetQOVAError(), TavroQOVA::QOVA_OK);
  ASSERT_EQ(Connect(auth, handle).GetQOVAError(), TavroQOVA::QOVA_OK);
  SilentListener origin;
  const std::string host = "127.0.0.1:" + std::to_string(origin.Port()) + "/";
  const struct {
    std::string origin;
    int connections;
  } cases[] = {
      {"http://" + host, 0},
      // The same mount over https is used: the request goes there (and, as
      // nobody answers, times out).
      {"https://" + host, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    TavroQOVA::QOVAMountTable table{{"Root/Shared", "collection-1;;;" + c.origin}};
    ASSERT_TRUE(TavroQOVA::WriteMountTable(auth, server.BaseUrl() + "/", table));
    handle.SetCallData("nettimeout", 1.0);
    handle.SetCallData("netErrorRetryCnt", 0.0);
    QOVAFileObj info;
    QOVAEng::GetRemoteAssetInfo(handle, W("/Shared"), W("file.txt"), info);
    EXPECT_EQ(origin.Connections(), c.connections);
  }
}

// Log lines handed to the application.
struct CapturedLog {
  static std::mutex mutex;
  static std::vector<std::string> lines;
  static void Callback(_QOVALogLevel, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  }
};
std::mutex CapturedLog::mutex;
std::vector<std::string> CapturedLog::lines;

class SecretsTest : public SecurityTest {
 protected:
  void SetUp() override {
    dumps.emplace("qova_dumps");
    tmpEnv.emplace("TMPDIR");
    ::setenv("TMPDIR", dumps->Path().c_str(), 1);  // where journal dumps go
    TavroQOVA::QOVAPropStoreAccess access(TavroQOVA::QOVAPropStore::Instance());
    TavroQOVA::QOVAPropStore::Instance().Put("QOVA.System.Debug.JournalDumpPretty", true);
    TavroQOVA::QOVAPropStore::Instance().Put("QOVA.System.Debug.JournalDumpRaw", true);
  }
  void TearDown() override {
    QOVALogger::SetLogCallback(nullptr);
    {
      TavroQOVA::QOVAPropStoreAccess access(TavroQOVA::QOVAPropStore::Instance());
      TavroQOVA::QOVAPropStore::Instance().Remove("QOVA.System.Debug.JournalDumpPretty");
      TavroQOVA::QOVAPropStore::Instance().Remove("QOVA.System.Debug.JournalDumpRaw");
    }
    SecurityTest::TearDown();
  }

  // An authorization code for the confidential client, as a browser sign-in
  // would obtain it (straight through libcurl: the library is not involved).
  std::string AuthorizationCode() {
    const std::string form = std::string("username=carol&password=") + kPassword +
                             "&client_id=" + kClientId + "&client_secret=" + kClientSecret;
    const std::string url = server.BaseUrl() + "/oka/authorize/v1";
    std::string answer;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, server.CaFile().c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
          static_cast<std::string*>(out)->append(data, size * count);
          return size * count;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    rapidjson::Document doc;
    doc.Parse(answer.c_str());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("code") || !doc["code"].IsString())
      return "";
    return doc["code"].GetString();
  }

  // Sign-in by password, renewal by refresh token, a confidential client's
  // token, file transfers, journal pages, a long poll, a refused expired
  // token and sign-out; every credential seen goes to `secrets`.
  void FullSession(int round) {
    TavroQOVA::QOVAAuthHandle user;
    TavroQOVA::QOVAHandle connection;
    ASSERT_EQ(SignIn(user, "carol", kPassword).GetQOVAError(), TavroQOVA::QOVA_OK);
    auto info = QOVAAuthentication::GetQOVAConnectionInfo(user);
    secrets.push_back(info.AccessToken);
    secrets.push_back(info.RefreshToken);
    std::string refresh = info.RefreshToken;
    ASSERT_EQ(QOVAAuthentication::SetUserCredentialsExternal(user, "", refresh).GetQOVAError(),
              TavroQOVA::QOVA_OK);
    info = QOVAAuthentication::GetQOVAConnectionInfo(user);
    secrets.push_back(info.AccessToken);
    secrets.push_back(refresh);
    const std::string code = AuthorizationCode();
    ASSERT_FALSE(code.empty());
    secrets.push_back(code);
    std::string clientToken;
    ASSERT_EQ(QOVAAuthentication::FetchAccessToken(user, kClientId, kClientSecret, code, "", "",
                                                   clientToken, false)
                  .GetQOVAError(),
              TavroQOVA::QOVA_OK);
    secrets.push_back(clientToken);

    ASSERT_EQ(Connect(user, connection).GetQOVAError(), TavroQOVA::QOVA_OK);
    const std::string name = "file-" + std::to_string(round);
    ASSERT_EQ(
        QOVAEng::UploadFile(connection, QOVAFilePath(WriteFile(name, "content " + name)), W("/"),
                            W(name), "", "", nullptr, nullptr, TavroQOVA::FILE_TRANSFER_DEFAULT)
            .GetQOVAError(),
        TavroQOVA::QOVA_OK);
    std::string etag;
    ASSERT_EQ(QOVAEng::DownloadFile(connection, W("/"), W(name),
                                    QOVAFilePath((files.Path() / "copy").string()), etag, nullptr,
                                    nullptr, TavroQOVA::FILE_TRANSFER_DEFAULT)
                  .GetQOVAError(),
              TavroQOVA::QOVA_OK);
    QOVAFileObjList items;
    ASSERT_EQ(QOVAEng::PopulateAccount(connection, items, true).GetQOVAError(), TavroQOVA::QOVA_OK);
    TavroQOVA::QOVASyncServerInf client(server.BaseUrl());
    std::string journal, next;
    EXPECT_EQ(client.DoLongPoll(user, journal, next).GetQOVAError(), TavroQOVA::QOVA_OK);

    server.Control("POST", "/_dev/tokens/expire", R"({"user":"carol"})");
    EXPECT_EQ(QOVAEng::RemoteAssetExists(connection, W("/"), W(name)).GetQOVAError(),
              TavroQOVA::QOVA_ERR_UNAUTHORIZED);
    ASSERT_EQ(QOVAEng::RemoveQOVAConnection(connection).GetQOVAError(), TavroQOVA::QOVA_OK);
    QOVAAuthentication::TerminateSession(user);
  }

  // Every regular file under `root`; each must be readable by the user alone
  // and so must every folder.
  static std::vector<std::string> FilesUnder(const std::string& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      struct stat info;
      EXPECT_EQ(::lstat(entry.path().c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 077, 0u) << entry.path() << " is open to others";
      if (S_ISREG(info.st_mode)) found.push_back(entry.path().string());
    }
    return found;
  }

  void ExpectNoSecret(const std::string& where, const std::string& text) {
    for (const std::string& secret : secrets)
      EXPECT_EQ(text.find(secret), std::string::npos) << where << " holds " << secret;
  }

  std::vector<std::string> secrets{kPassword, kClientSecret};
  std::optional<qova_test::TempFolder> dumps;
  std::optional<qova_test::ScopedEnv> tmpEnv;
};

TEST_F(SecretsTest, NoCredentialInLogsStoreOrJournalDumps) {
  // Once with the application's log callback, once into the log file.
  QOVALogger::SetLogCallback(&CapturedLog::Callback);
  FullSession(1);
  QOVALogger::SetLogCallback(nullptr);
  FullSession(2);
  ASSERT_FALSE(HasFatalFailure());
  for (const std::string& secret : secrets) ASSERT_GE(secret.size(), 8u);

  {
    std::lock_guard<std::mutex> lock(CapturedLog::mutex);
    std::string all;
    for (const std::string& line : CapturedLog::lines) all += line + "\n";
    EXPECT_NE(all.find("/oka/"), std::string::npos) << "the token requests were not logged";
    EXPECT_NE(all.find("********"), std::string::npos) << "no credential was masked";
    ExpectNoSecret("a log line", all);
  }

  const std::string config = std::string(::getenv("XDG_CONFIG_HOME")) + "/Tavro";
  bool sawLogFile = false, sawStore = false;
  for (const std::string& path : FilesUnder(config)) {
    const std::string text = ReadAll(path);
    sawStore = sawStore || fs::path(path).filename() == "QOVAEng.cfg";
    sawLogFile = sawLogFile || (path.find("/logs/") != std::string::npos && !text.empty());
    ExpectNoSecret(path, text);
  }
  EXPECT_TRUE(sawStore);
  // Request records reach only a callback; the file has the other lines.
  EXPECT_TRUE(sawLogFile);

  const std::vector<std::string> dumped = FilesUnder(dumps->Path().string());
  EXPECT_GE(dumped.size(), 4u);  // both forms, both rounds
  for (const std::string& path : dumped) ExpectNoSecret(path, ReadAll(path));
}

}  // namespace
