#pragma once
// The identity service: password, authorization-code and refresh-token grants,
// sign-out, and token validation for the sync requests. Tokens are kept in
// SQLite (identity.db, WAL mode) as SHA-256 digests only, so they survive a
// restart and a copy of the database holds no usable token.
//
// Thread safety: every member may be called from any thread; mutex_ guards the
// database connection (one request at a time). The user and client tables
// are fixed at construction.

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "HttpExchange.h"

struct sqlite3;

namespace devserver {

class IdentityService : public RequestHandler {
 public:
  // Opens or creates `databasePath`. Throws std::runtime_error when it cannot.
  IdentityService(const std::string& databasePath,
                  std::vector<std::pair<std::string, std::string>> users, int tokenLifetimeSeconds);
  ~IdentityService() override;
  IdentityService(const IdentityService&) = delete;
  IdentityService& operator=(const IdentityService&) = delete;

  // /oka/login/v1/token, /oka/token/v1, /oka/authorize/v1, /oka/logout/v1.
  void Handle(HttpRequest request, Respond respond) override;

  // POST /_dev/tokens/expire {"user": NAME, "refresh": bool (default false)}:
  // every access token of the user (and its refresh tokens too when asked)
  // expires now.
  HttpResponse HandleControl(const HttpRequest& request);

  // The user an unexpired access token belongs to, or "".
  std::string Validate(const std::string& accessToken);

  // Lifetimes of what is not an access token.
  static constexpr int kRefreshLifetimeSeconds = 30 * 24 * 3600;
  static constexpr int kCodeLifetimeSeconds = 120;

 private:
  HttpResponse Route(const HttpRequest& request);
  HttpResponse PasswordGrant(const std::map<std::string, std::string>& form);
  HttpResponse TokenGrant(const std::map<std::string, std::string>& form);
  HttpResponse Authorize(const std::map<std::string, std::string>& form);
  HttpResponse Logout(const std::map<std::string, std::string>& query);
  // Whether the client is registered and its secret (if it has one) matches.
  bool ClientAuthenticated(const std::map<std::string, std::string>& form) const;
  bool PasswordMatches(const std::string& user, const std::string& password) const;
  // Issues a token pair; the caller holds mutex_.
  HttpResponse IssueTokens(const std::string& user, const std::string& client,
                           const std::string& scope);
  void Execute(const char* sql);

  const std::map<std::string, std::string> users_;    // name -> password
  const std::map<std::string, std::string> clients_;  // id -> secret ("" public client)
  const int tokenLifetimeSeconds_;

  std::mutex mutex_;
  sqlite3* db_ = nullptr;  // guarded by mutex_
};

}  // namespace devserver
