/*
 * Serves the identity endpoints. Handle catches exceptions from Route, which checks the path and
 * method, parses the urlencoded body or query, and dispatches to the password, authorization-code,
 * refresh-token or sign-out handler. Each grant first authenticates the client against the fixed
 * client table, then IssueTokens issues a pair of 43-character random tokens. Only their SHA-256
 * hex digests are stored in SQLite, each row linked to the other through the partner column.
 * Validate and HandleControl read and age the same tokens table, and every database access after
 * construction happens with mutex_ held.
 */
#include "IdentityService.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sqlite3.h>

#include <ctime>
#include <stdexcept>

namespace devserver {

namespace {

// Seconds since the epoch. Every expires column holds values on this scale, so comparisons against
// this value decide expiry.
std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Value of one hexadecimal digit in either case, or -1 so the caller can refuse the escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded (also a query string). A malformed escape
// is kept literally rather than guessed at; a repeated field keeps its first value.
std::map<std::string, std::string> ParseForm(const std::string& text) {
  std::map<std::string, std::string> fields;
  // Turns '+' into a space and %XX into one byte. A '%' needs two hex digits after it, so a
  // trailing "%4" or a "%zz" is copied unchanged.
  auto decode = [](const std::string& in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '+') {
        out += ' ';
      } else if (in[i] == '%' && i + 2 < in.size() && HexValue(in[i + 1]) >= 0 &&
                 HexValue(in[i + 2]) >= 0) {
        out += static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
        i += 2;
      } else {
        out += in[i];
      }
    }
    return out;
  };
  // Splits on '&' and lets start reach text.size(), so a trailing empty field is visited and
  // skipped. For "a=1&&b" the empty middle pair is dropped and b gets an empty value.
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string pair = text.substr(start, end - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string name = decode(pair.substr(0, eq));
      std::string value = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
      // emplace leaves an existing key untouched, which is how the first value of a repeated field
      // wins.
      fields.emplace(std::move(name), std::move(value));
    }
    start = end + 1;
  }
  return fields;
}

// A missing field reads as empty, so callers cannot tell absent from empty this way; PasswordGrant
// uses count where that matters.
std::string Field(const std::map<std::string, std::string>& form, const char* name) {
  auto it = form.find(name);
  return it == form.end() ? std::string() : it->second;
}

// Lengths are compared first; then CRYPTO_memcmp compares the bytes in time that does not depend
// on where they differ.
bool SameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// 32 random bytes in unpadded base64url: 43 characters, safe in URLs and headers.
std::string NewToken() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("RAND_bytes failed");
  unsigned char encoded[64];
  // For 32 bytes EVP_EncodeBlock writes 44 characters ending in one '=' pad, plus a terminator, so
  // 64 bytes is enough. Swapping '+' and '/' and dropping the pad leaves the 43 characters.
  int length = EVP_EncodeBlock(encoded, raw, sizeof raw);
  std::string token(reinterpret_cast<char*>(encoded), static_cast<size_t>(length));
  for (char& c : token) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!token.empty() && token.back() == '=') token.pop_back();
  return token;
}

// The database keeps only this form of a token.
std::string Digest(const std::string& token) {
  // SHA-256 gives 32 bytes, written as 64 lowercase hex characters. Lookups by digest only succeed
  // because this exact form is also what was stored.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Builds a flat JSON object of string members in the given order, then one integer member when
// intName is set. For example, ({{"code", c}}, "expires_in", 120) gives
// {"code":"…","expires_in":120}. The writer escapes the strings.
std::string JsonOf(std::initializer_list<std::pair<const char*, std::string>> strings,
                   const char* intName = nullptr, int intValue = 0) {
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> writer(out);
  writer.StartObject();
  for (const auto& member : strings) {
    writer.Key(member.first);
    writer.String(member.second.c_str(), static_cast<rapidjson::SizeType>(member.second.size()));
  }
  if (intName) {
    writer.Key(intName);
    writer.Int(intValue);
  }
  writer.EndObject();
  return out.GetString();
}

// no-store keeps answers carrying tokens and codes out of caches.
HttpResponse Json(int status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.SetHeader("Content-Type", "application/json");
  response.SetHeader("Cache-Control", "no-store");
  response.body = std::move(body);
  return response;
}

HttpResponse Error(int status, const char* error, const std::string& description) {
  return Json(status, JsonOf({{"error", error}, {"error_description", description}}));
}

// A prepared statement that finalizes itself.
class Statement {
 public:
  // Throws on a statement that fails to prepare, so no caller ever steps a handle that was not
  // prepared.
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("identity database: ") + sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement& Bind(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary such as Digest(code) can be
    // bound and destroyed before Step. Parameter indexes start at 1.
    sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  // Returns true while a row is available and false once done. Any other result becomes an
  // exception carrying SQLite's message, which Handle turns into a 500.
  bool Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(std::string("identity database: ") +
                             sqlite3_errmsg(sqlite3_db_handle(stmt_)));
  }
  // A NULL column reads as an empty string; using the byte count keeps any embedded NULs.
  std::string Text(int column) {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
                : std::string();
  }
  std::int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Values stored in the kind column. The SQL in Logout and HandleControl writes kind = 0 literally,
// so these values must not change.
enum TokenKind { kAccess = 0, kRefresh = 1 };

}  // namespace

// If users lists a name twice, the map keeps its first password. Two clients are registered: one
// with no secret and one with a secret.
IdentityService::IdentityService(const std::string& databasePath,
                                 std::vector<std::pair<std::string, std::string>> users,
                                 int tokenLifetimeSeconds)
    : users_(users.begin(), users.end()),
      clients_{{"qova-desktop", ""}, {"qova-test", "qova-test-secret"}},
      tokenLifetimeSeconds_(tokenLifetimeSeconds) {
  // FULLMUTEX makes SQLite serialize use of the handle too. On failure the handle may still have
  // been allocated, so it is closed here.
  if (sqlite3_open_v2(databasePath.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open " + databasePath + ": " + message);
  }
  try {
    // Waits up to five seconds for a lock held by another connection instead of failing at once.
    sqlite3_busy_timeout(db_, 5000);
    Execute("PRAGMA journal_mode=WAL");
    Execute("PRAGMA synchronous=NORMAL");
    // `partner` links an access token and the refresh token issued with it, so
    // signing out revokes both.
    Execute(
        "CREATE TABLE IF NOT EXISTS tokens (digest TEXT PRIMARY KEY, kind INTEGER NOT NULL, "
        "user TEXT NOT NULL, client TEXT NOT NULL, expires INTEGER NOT NULL, partner TEXT)");
    Execute("CREATE INDEX IF NOT EXISTS tokens_user ON tokens(user)");
    Execute(
        "CREATE TABLE IF NOT EXISTS codes (digest TEXT PRIMARY KEY, user TEXT NOT NULL, "
        "client TEXT NOT NULL, expires INTEGER NOT NULL)");
    // Drops tokens that expired more than a day ago and codes already past expiry, so the tables
    // do not grow across restarts.
    Statement purge(db_, "DELETE FROM tokens WHERE expires < ?");
    purge.Bind(1, Now() - 24 * 3600).Step();
    Statement purgeCodes(db_, "DELETE FROM codes WHERE expires < ?");
    purgeCodes.Bind(1, Now()).Step();
  } catch (...) {
    // A constructor that throws runs no destructor, so the handle is closed here before
    // rethrowing.
    sqlite3_close(db_);
    throw;
  }
}

IdentityService::~IdentityService() { sqlite3_close(db_); }

// Runs SQL that returns no rows. SQLite's message is freed before the exception carrying its text
// is thrown.
void IdentityService::Execute(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "unknown error";
    sqlite3_free(message);
    throw std::runtime_error("identity database: " + text);
  }
}

// Exceptions from Route, database errors included, become a 500 server_error whose description is
// the exception text. respond is called exactly once either way.
void IdentityService::Handle(HttpRequest request, Respond respond) {
  HttpResponse response;
  try {
    response = Route(request);
  } catch (const std::exception& e) {
    response = Error(500, "server_error", e.what());
  }
  respond(std::move(response));
}

// The path is checked before the method, so an unknown path gets 404 whatever its method. Only
// sign-out reads the query string; the other endpoints read the body.
HttpResponse IdentityService::Route(const HttpRequest& request) {
  const std::string& path = request.path;
  bool isPost = request.method == "POST";
  if (path == "/oka/logout/v1") {
    if (request.method != "GET") return Error(405, "invalid_request", "use GET");
    return Logout(ParseForm(request.query));
  }
  if (path != "/oka/login/v1/token" && path != "/oka/token/v1" && path != "/oka/authorize/v1")
    return Error(404, "not_found", "no such endpoint");
  if (!isPost) return Error(405, "invalid_request", "use POST");
  // A body the session spilled to a temporary file is refused, because only in-memory bodies are
  // parsed.
  if (!request.bodyFile.empty()) return Error(413, "invalid_request", "request too large");
  auto form = ParseForm(request.body);
  if (path == "/oka/login/v1/token") return PasswordGrant(form);
  if (path == "/oka/token/v1") return TokenGrant(form);
  return Authorize(form);
}

// A client with an empty secret passes with any client_secret or none.
bool IdentityService::ClientAuthenticated(const std::map<std::string, std::string>& form) const {
  auto client = clients_.find(Field(form, "client_id"));
  if (client == clients_.end()) return false;
  return client->second.empty() || SameSecret(client->second, Field(form, "client_secret"));
}

bool IdentityService::PasswordMatches(const std::string& user, const std::string& password) const {
  auto it = users_.find(user);
  // Compare against something even for an unknown user, so timing tells nothing.
  const std::string& expected = it == users_.end() ? password + "x" : it->second;
  // The result also depends on the lookup, so an unknown user fails whatever the comparison
  // returns.
  return SameSecret(expected, password) && it != users_.end();
}

HttpResponse IdentityService::PasswordGrant(const std::map<std::string, std::string>& form) {
  if (!ClientAuthenticated(form))
    return Error(401, "invalid_client", "unknown client or bad secret");
  std::string user = Field(form, "username");
  // Uses count rather than Field, so a missing password is a 400, while an empty password still
  // succeeds if it is the stored one.
  if (user.empty() || !form.count("password"))
    return Error(400, "invalid_request", "username and password are required");
  if (!PasswordMatches(user, Field(form, "password")))
    return Error(401, "invalid_grant", "wrong user name or password");
  // IssueTokens expects mutex_ to be held.
  std::lock_guard<std::mutex> lock(mutex_);
  return IssueTokens(user, Field(form, "client_id"), Field(form, "scope"));
}

HttpResponse IdentityService::Authorize(const std::map<std::string, std::string>& form) {
  if (!ClientAuthenticated(form))
    return Error(401, "invalid_client", "unknown client or bad secret");
  std::string user = Field(form, "username");
  // Unlike PasswordGrant, an empty username is not rejected up front; it goes to PasswordMatches
  // like any other name.
  if (!PasswordMatches(user, Field(form, "password")))
    return Error(401, "invalid_grant", "wrong user name or password");
  // Only the client sees the plain code. The database keeps its digest, valid for
  // kCodeLifetimeSeconds (120 s).
  std::string code = NewToken();
  std::lock_guard<std::mutex> lock(mutex_);
  Statement insert(db_, "INSERT INTO codes (digest, user, client, expires) VALUES (?, ?, ?, ?)");
  insert.Bind(1, Digest(code))
      .Bind(2, user)
      .Bind(3, Field(form, "client_id"))
      .Bind(4, Now() + kCodeLifetimeSeconds)
      .Step();
  return Json(200, JsonOf({{"code", code}}, "expires_in", kCodeLifetimeSeconds));
}

HttpResponse IdentityService::TokenGrant(const std::map<std::string, std::string>& form) {
  if (!ClientAuthenticated(form))
    return Error(401, "invalid_client", "unknown client or bad secret");
  const std::string client = Field(form, "client_id");
  const std::string grant = Field(form, "grant_type");
  // The lock covers the lookup and the delete together, so one request at a time can redeem a
  // given code or refresh token.
  std::lock_guard<std::mutex> lock(mutex_);
  std::string user;
  if (grant == "authorization_code") {
    std::string code = Field(form, "code");
    if (code.empty()) return Error(400, "invalid_request", "code is required");
    Statement find(db_, "SELECT user, client, expires FROM codes WHERE digest = ?");
    find.Bind(1, Digest(code));
    // Columns are user 0, client 1 and expires 2. A code expiring this very second still counts
    // (>=), and a code issued to another client is refused.
    bool valid = find.Step() && find.Int(2) >= Now() && find.Text(1) == client;
    if (valid) user = find.Text(0);
    // A code is single use: it goes whether or not this attempt succeeds.
    Statement remove(db_, "DELETE FROM codes WHERE digest = ?");
    remove.Bind(1, Digest(code)).Step();
    if (!valid) return Error(400, "invalid_grant", "unknown, used or expired code");
  } else if (grant == "refresh_token") {
    std::string refresh = Field(form, "refresh_token");
    if (refresh.empty()) return Error(400, "invalid_request", "refresh_token is required");
    Statement find(db_, "SELECT user, client, expires FROM tokens WHERE digest = ? AND kind = ?");
    find.Bind(1, Digest(refresh)).Bind(2, std::int64_t{kRefresh});
    // Expiry is strict here: expires < Now rejects, so a token whose expires equals Now still
    // works.
    if (!find.Step() || find.Int(2) < Now() || find.Text(1) != client)
      return Error(400, "invalid_grant", "unknown, revoked or expired refresh token");
    user = find.Text(0);
    // Rotation: the used refresh token is gone; the access token issued with
    // it stays valid until it expires.
    Statement remove(db_, "DELETE FROM tokens WHERE digest = ?");
    remove.Bind(1, Digest(refresh)).Step();
  } else {
    return Error(400, "unsupported_grant_type",
                 "grant_type must be authorization_code or refresh_token");
  }
  // A user removed from the configuration since the code or token was issued gets no new tokens.
  if (!users_.count(user)) return Error(400, "invalid_grant", "the user no longer exists");
  return IssueTokens(user, client, Field(form, "scope"));
}

HttpResponse IdentityService::IssueTokens(const std::string& user, const std::string& client,
                                          const std::string& scope) {
  // Only the digests are stored; the plain tokens appear only in the answer body.
  std::string access = NewToken();
  std::string refresh = NewToken();
  std::string accessDigest = Digest(access);
  std::string refreshDigest = Digest(refresh);
  // The explicit transaction makes the two inserts land together or not at all.
  Execute("BEGIN");
  try {
    const auto insert = [&](const std::string& digest, std::int64_t kind, std::int64_t expires,
                            const std::string& partner) {
      Statement(db_,
                "INSERT INTO tokens (digest, kind, user, client, expires, partner) "
                "VALUES (?, ?, ?, ?, ?, ?)")
          .Bind(1, digest)
          .Bind(2, kind)
          .Bind(3, user)
          .Bind(4, client)
          .Bind(5, expires)
          .Bind(6, partner)
          .Step();
    };
    // Each row names the other's digest as partner; Logout follows that link from an access token
    // to its refresh token.
    insert(accessDigest, kAccess, Now() + tokenLifetimeSeconds_, refreshDigest);
    insert(refreshDigest, kRefresh, Now() + kRefreshLifetimeSeconds, accessDigest);
    Execute("COMMIT");
  } catch (...) {
    // Errors from the rollback are ignored, and the original exception is rethrown for Handle.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  // expires_in reports the access-token lifetime. scope is echoed back as sent, or empty if
  // absent.
  std::string body = JsonOf({{"access_token", access},
                             {"refresh_token", refresh},
                             {"token_type", "Bearer"},
                             {"userId", user + "@devserver"},
                             {"scope", scope}},
                            "expires_in", tokenLifetimeSeconds_);
  return Json(200, std::move(body));
}

HttpResponse IdentityService::Logout(const std::map<std::string, std::string>& query) {
  // Client credentials come from the query string, since sign-out is a GET.
  if (!ClientAuthenticated(query))
    return Error(401, "invalid_client", "unknown client or bad secret");
  std::string token = Field(query, "access_token");
  if (!token.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string digest = Digest(token);
    // Deletes the row with this digest and, when that row is an access token, its partner refresh
    // token. Given a refresh token, only that row goes.
    Statement remove(db_,
                     "DELETE FROM tokens WHERE digest = ?1 OR "
                     "digest = (SELECT partner FROM tokens WHERE digest = ?1 AND kind = 0)");
    remove.Bind(1, digest).Step();
  }
  // Unknown tokens too: signing out twice is not an error.
  return Json(200, "{}");
}

// A token expiring exactly now is already invalid (<=). Unknown, refresh or expired tokens, and
// users no longer configured, all give "".
std::string IdentityService::Validate(const std::string& accessToken) {
  if (accessToken.empty()) return std::string();
  std::lock_guard<std::mutex> lock(mutex_);
  Statement find(db_, "SELECT user, expires FROM tokens WHERE digest = ? AND kind = ?");
  find.Bind(1, Digest(accessToken)).Bind(2, std::int64_t{kAccess});
  if (!find.Step() || find.Int(1) <= Now()) return std::string();
  std::string user = find.Text(0);
  return users_.count(user) ? user : std::string();
}

HttpResponse IdentityService::HandleControl(const HttpRequest& request) {
  if (request.path != "/_dev/tokens/expire")
    return Error(404, "not_found", "no such control resource");
  if (request.method != "POST") return Error(405, "invalid_request", "use POST");
  rapidjson::Document doc;
  doc.Parse(request.body.c_str(), request.body.size());
  // refresh is optional but must be a boolean when present.
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("user") || !doc["user"].IsString() ||
      (doc.HasMember("refresh") && !doc["refresh"].IsBool()))
    return Error(400, "invalid_request", "expected {\"user\": NAME, \"refresh\": BOOL}");
  std::string user = doc["user"].GetString();
  bool refreshToo = doc.HasMember("refresh") && doc["refresh"].GetBool();
  std::lock_guard<std::mutex> lock(mutex_);
  // expires > ?1 leaves already expired rows alone, so the count covers only tokens this call
  // expired. Setting expires to Now() - 1 fails both Validate's <= check and TokenGrant's < check.
  Statement expire(db_, refreshToo
                            ? "UPDATE tokens SET expires = ?1 WHERE user = ?2 AND expires > ?1"
                            : "UPDATE tokens SET expires = ?1 WHERE user = ?2 AND expires > ?1 "
                              "AND kind = 0");
  expire.Bind(1, Now() - 1).Bind(2, user).Step();
  // sqlite3_changes counts rows changed by the last statement on this connection, and it is read
  // while mutex_ is still held.
  return Json(200, "{\"expired\":" + std::to_string(sqlite3_changes(db_)) + "}");
}

}  // namespace devserver
