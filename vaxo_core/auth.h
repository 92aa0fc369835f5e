#pragma once
// Client applications (identified by API keys), their users, and the users' signed tokens.
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vaxo_core/datetime.h"

namespace vaxo_core {

class Database;

// Every client API key starts with this text; master keys (VAXO_WHITELISTED_KEYS) need not.
inline constexpr std::string_view API_KEY_PREFIX = "vx_";

struct ClientModel {
  std::string id;
  std::string name;
  bool can_get_integrations = false;  // may read its users' integration records
  SysMicros created_at{};
};

struct CreatedClient {
  ClientModel client;
  std::string api_key;  // shown once; only its hash is stored
};

// The master keys: VAXO_WHITELISTED_KEYS from the process environment, split at ",", trimmed,
// empty entries dropped.
std::vector<std::string> whitelisted_keys();
// Whether `api_key` is one of the master keys, compared in constant time (every check of a key
// against the master keys goes through here).
bool is_master_key(std::string_view api_key);

class ClientAwareService {
 public:
  explicit ClientAwareService(std::shared_ptr<Database> db);
  virtual ~ClientAwareService() = default;

  // The client owning the key; nothing for an unknown, empty or master key.
  virtual std::optional<ClientModel> get_client_by_api_key(const std::string& api_key);
  virtual bool is_api_key_valid(const std::string& api_key);
  virtual std::optional<ClientModel> get_client(const std::string& client_id);
  // Creates a client with a new API key ("vx_" + 43 URL-safe characters).
  virtual CreatedClient create_client(const std::string& name, bool can_get_integrations = false);

  static std::string hash_api_key(std::string_view api_key);

 protected:
  ClientAwareService() = default;  // for test doubles

 private:
  // Kept for the rest of the thread's lookup scope, if one is open.
  void remember_for_call(const std::string& api_key, const std::optional<ClientModel>& found) const;

  std::shared_ptr<Database> db_;
  // Recent positive lookups by key hash, so that each request does not query the store.
  struct Cached {
    ClientModel client;
    std::chrono::steady_clock::time_point expires;
  };
  std::shared_mutex cache_mutex_;
  std::unordered_map<std::string, Cached> cache_;
};
using VerifyClientService = ClientAwareService;

// One call's look-ups of an API key find its client once: while a scope is open on a thread,
// the client found last and its key are remembered there, and both are forgotten (the key's
// copy wiped) when the outermost scope of the thread ends. Nothing passes from one call to the
// next; a key that is not found is looked up every time.
class ClientLookupScope {
 public:
  ClientLookupScope();
  ~ClientLookupScope();
  ClientLookupScope(const ClientLookupScope&) = delete;
  ClientLookupScope& operator=(const ClientLookupScope&) = delete;
};

struct UserModel {
  std::string id;
  std::string client_id;
  std::string identifier;  // e.g. the e-mail address
  SysMicros created_at{};
};

// Users of a client, found by the client's API key.
class UserService {
 public:
  UserService(std::shared_ptr<Database> db, std::shared_ptr<ClientAwareService> clients);
  virtual ~UserService() = default;

  // Creates the client's user with that identifier and answers it; when it exists already
  // (e.g. a concurrent first sign-in), answers the existing user. InvalidClientException for
  // a key that names no client.
  virtual UserModel create_user(const std::string& api_key, const std::string& identifier);
  virtual std::optional<UserModel> get_user(const std::string& api_key, const std::string& user_id);
  virtual std::optional<UserModel> get_user_by_identifier(const std::string& api_key, const std::string& identifier);
  virtual std::optional<UserModel> get_user_by_id(const std::string& user_id);

 protected:
  UserService() = default;

 private:
  ClientModel client_for(const std::string& api_key);
  std::optional<UserModel> find(const std::string& where, const std::vector<std::string>& args);
  std::shared_ptr<Database> db_;
  std::shared_ptr<ClientAwareService> clients_;
};
using GetUserService = UserService;
using CreateUserService = UserService;

struct TokenComplete {
  std::string token;
  std::string user_id;
  std::string client_id;
  SysMicros issued_at{};
  SysMicros expires_at{};
};

// Verifies a user token against the API key it is used with.
class VerifyTokenService {
 public:
  virtual ~VerifyTokenService() = default;
  // The user id of a valid token of the key's client. UnauthorizedException for an unknown key,
  // a malformed token, a bad signature or another client's token; ExpiredTokenError when expired.
  virtual std::string verify_token_and_get_user_id(const std::string& api_key, const std::string& token) = 0;
};

// Mints and verifies user tokens: base64url(header).base64url(payload).base64url(HMAC-SHA256).
class TokenService : public VerifyTokenService {
 public:
  TokenService(std::string secret, std::chrono::seconds lifetime, std::shared_ptr<ClientAwareService> clients);

  TokenComplete create_token(const UserModel& user);
  std::string verify_token_and_get_user_id(const std::string& api_key, const std::string& token) override;
  // The claims of a token whose signature is valid (expiry and client not checked).
  std::optional<TokenComplete> decode(std::string_view token) const;

  std::chrono::seconds lifetime() const { return lifetime_; }

 private:
  std::string sign(std::string_view signing_input) const;
  std::optional<TokenComplete> decode_uncached(std::string_view token) const;
  std::string secret_;
  std::chrono::seconds lifetime_;
  std::shared_ptr<ClientAwareService> clients_;
  // Claims of tokens whose signature was found valid, by the SHA-256 of the token's text (the
  // token itself is not kept): a token is sent with every request, and checking its signature
  // and reading its claims costs more than the rest of a light request.
  struct DecodedClaims {
    std::string user_id, client_id;
    SysMicros issued_at, expires_at;
  };
  mutable std::shared_mutex decoded_mutex_;
  mutable std::unordered_map<std::string, DecodedClaims> decoded_;
};
using CreateTokenService = TokenService;

}  // namespace vaxo_core
