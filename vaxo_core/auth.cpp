/*
 * Recognises callers by API key, keeps the users of each client, and issues and checks signed
 * tokens for those users. A key passes from UserService or TokenService to
 * ClientAwareService::get_client_by_api_key(), which tries a per-thread memo, then a shared cache,
 * then the store. A token carries its user and client, so checking one takes the secret and the
 * client that the API key names, not a stored token. Client keys are stored as hashes, while
 * master keys come from the environment and stand for no client.
 */
#include "vaxo_core/auth.h"

#include "vaxo_json/parse.h"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

#include "vaxo_core/crypto.h"
#include "vaxo_core/database.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/json.h"
#include "vaxo_core/store_util.h"
#include "vaxo_core/text.h"

namespace vaxo_core {

namespace {
// Bounds how stale a cached client may be: a row changed or deleted in the store can still be
// answered from this cache for up to 60 seconds.
constexpr auto kClientCacheLifetime = std::chrono::seconds(60);
constexpr std::size_t kClientCacheMax = 10000;
}  // namespace

// Blanks around a key and empty pieces are dropped, so "a, ,b" gives "a" and "b"; an unset
// variable gives an empty list.
std::vector<std::string> whitelisted_keys() {
  std::vector<std::string> out;
  const char* env = std::getenv("VAXO_WHITELISTED_KEYS");
  if (!env) return out;
  for (const auto& piece : split(env, ',')) {
    auto t = trim(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

bool is_master_key(std::string_view api_key) {
  const char* env = std::getenv("VAXO_WHITELISTED_KEYS");
  if (env == nullptr || *env == '\0' || api_key.empty()) return false;  // no secret to compare with
  // The keys as last split, per thread, by the setting's text (read at every check).
  thread_local std::string seen;
  thread_local std::vector<std::string> keys;
  if (seen != env) {
    // keys is replaced before seen, so that if the split throws, the texts still differ and the
    // next call splits again.
    keys = whitelisted_keys();
    seen = env;
  }
  return constant_time_contains(api_key, keys);
}

// ---- clients

ClientAwareService::ClientAwareService(std::shared_ptr<Database> db) : db_(std::move(db)) {}

// No salt goes in, so that one key always gives one hash; the look-up by api_key_hash and the
// cache both depend on that.
std::string ClientAwareService::hash_api_key(std::string_view api_key) { return sha256_hex(api_key); }

namespace {

// The client found last within the thread's open lookup scopes.
struct CallLookups {
  int depth = 0;
  const ClientAwareService* service = nullptr;  // whose look-up found it
  std::string key;
  ClientModel client;

  // Keys have one length, so only their bytes are compared, in constant time.
  bool holds(const ClientAwareService* by, std::string_view api_key) const {
    // The size test must come before sodium_memcmp, which reads key.size() bytes from both
    // buffers. Testing the service keeps one service's client from answering for another.
    return service == by && key.size() == api_key.size() &&
           sodium_memcmp(key.data(), api_key.data(), key.size()) == 0;
  }
  void forget() {
    // clear() alone could leave the key's bytes in the buffer, so they are overwritten while
    // size() still covers them.
    if (!key.empty()) sodium_memzero(key.data(), key.size());
    key.clear();
    service = nullptr;
    client = ClientModel{};
  }
};
thread_local CallLookups call_lookups;

}  // namespace

ClientLookupScope::ClientLookupScope() { ++call_lookups.depth; }

// Only the outermost scope wipes the memo: with two nested scopes depth goes 1, 2, 1, 0, and the
// client found stays usable until the last step.
ClientLookupScope::~ClientLookupScope() {
  if (--call_lookups.depth == 0) call_lookups.forget();
}

std::optional<ClientModel> ClientAwareService::get_client_by_api_key(const std::string& api_key) {
  // A master key is turned away before the memo or the cache is consulted, so it names no client
  // even if it carries the prefix and an entry for it exists.
  if (api_key.empty() || !starts_with(api_key, API_KEY_PREFIX) || is_master_key(api_key)) return std::nullopt;
  if (call_lookups.depth > 0 && call_lookups.holds(this, api_key)) return call_lookups.client;
  std::string hash = hash_api_key(api_key);
  auto now = std::chrono::steady_clock::now();
  {
    std::shared_lock lock(cache_mutex_);
    auto it = cache_.find(hash);
    if (it != cache_.end() && it->second.expires > now) {
      remember_for_call(api_key, it->second.client);
      return it->second.client;
    }
  }
  std::optional<ClientModel> found;
  db_->read([&](soci::session& sql) {
    for_each_row(sql, "SELECT id, name, can_get_integrations, created_at FROM vaxo_clients WHERE api_key_hash = :h",
                 {hash}, [&](const soci::row& row) {
                   found = ClientModel{row.get<std::string>(0), row.get<std::string>(1), row_integer(row, 2) != 0,
                                       parse_stored_time(row.get<std::string>(3))};
                 });
  });
  // Only clients that were found are cached: an unknown key reads the store each time, so a client
  // created later is found at once and unknown keys take no room in the map.
  if (found) {
    std::unique_lock lock(cache_mutex_);
    if (cache_.size() >= kClientCacheMax) cache_.clear();
    cache_[hash] = Cached{*found, now + kClientCacheLifetime};
  }
  remember_for_call(api_key, found);
  return found;
}

void ClientAwareService::remember_for_call(const std::string& api_key, const std::optional<ClientModel>& found) const {
  if (call_lookups.depth == 0 || !found) return;
  call_lookups.forget();
  call_lookups.service = this;
  call_lookups.key = api_key;
  call_lookups.client = *found;
}

bool ClientAwareService::is_api_key_valid(const std::string& api_key) {
  return get_client_by_api_key(api_key).has_value();
}

std::optional<ClientModel> ClientAwareService::get_client(const std::string& client_id) {
  std::optional<ClientModel> found;
  db_->read([&](soci::session& sql) {
    for_each_row(sql, "SELECT id, name, can_get_integrations, created_at FROM vaxo_clients WHERE id = :id",
                 {client_id}, [&](const soci::row& row) {
                   found = ClientModel{row.get<std::string>(0), row.get<std::string>(1), row_integer(row, 2) != 0,
                                       parse_stored_time(row.get<std::string>(3))};
                 });
  });
  return found;
}

// The key itself leaves only through the returned value. The table gets its hash, so a caller that
// loses the key cannot have it read back.
CreatedClient ClientAwareService::create_client(const std::string& name, bool can_get_integrations) {
  CreatedClient out;
  out.api_key = std::string(API_KEY_PREFIX) + random_token(32);
  out.client = ClientModel{uuid4(), name, can_get_integrations, now_sys()};
  std::string hash = hash_api_key(out.api_key);
  std::string created = stored_time(out.client.created_at);
  int flag = can_get_integrations ? 1 : 0;
  db_->run([&](soci::session& sql) {
    sql << "INSERT INTO vaxo_clients (id, name, api_key_hash, can_get_integrations, created_at) "
           "VALUES (:id, :n, :h, :f, :c)",
        soci::use(out.client.id), soci::use(name), soci::use(hash), soci::use(flag), soci::use(created);
  });
  return out;
}

// ---- users

UserService::UserService(std::shared_ptr<Database> db, std::shared_ptr<ClientAwareService> clients)
    : db_(std::move(db)), clients_(std::move(clients)) {}

// Master keys fail here too, since the look-up answers none for them, so the user methods that
// start with this call need a client's own key.
ClientModel UserService::client_for(const std::string& api_key) {
  auto client = clients_->get_client_by_api_key(api_key);
  if (!client) throw InvalidClientException("Invalid API key");
  return *client;
}

// where is appended to the SQL as it stands, so it must be fixed text with a leading space and
// placeholders; values belong in args.
std::optional<UserModel> UserService::find(const std::string& where, const std::vector<std::string>& args) {
  std::optional<UserModel> found;
  db_->read([&](soci::session& sql) {
    for_each_row(sql, "SELECT id, client_id, identifier, created_at FROM vaxo_users" + where, args,
                 [&](const soci::row& row) {
                   found = UserModel{row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(2),
                                     parse_stored_time(row.get<std::string>(3))};
                 });
  });
  return found;
}

UserModel UserService::create_user(const std::string& api_key, const std::string& identifier) {
  auto client = client_for(api_key);
  UserModel user{uuid4(), client.id, identifier, now_sys()};
  std::string created = stored_time(user.created_at);
  // Inserts without looking first, so that two callers creating the same identifier are settled by
  // the store and not by a check that could be out of date.
  try {
    db_->run([&](soci::session& sql) {
      sql << "INSERT INTO vaxo_users (id, client_id, identifier, created_at) VALUES (:id, :c, :i, :t)",
          soci::use(user.id), soci::use(user.client_id), soci::use(identifier), soci::use(created);
    });
    return user;
  } catch (const soci::soci_error&) {
    // Refused by a store that answers (a failing one raised InfrastructureError): another caller
    // created it first, so answer that user.
    auto existing = find(" WHERE client_id = :c AND identifier = :i", {client.id, identifier});
    if (existing) return *existing;
    throw;
  }
}

std::optional<UserModel> UserService::get_user(const std::string& api_key, const std::string& user_id) {
  auto client = client_for(api_key);
  return find(" WHERE client_id = :c AND id = :id", {client.id, user_id});
}

std::optional<UserModel> UserService::get_user_by_identifier(const std::string& api_key, const std::string& identifier) {
  auto client = client_for(api_key);
  return find(" WHERE client_id = :c AND identifier = :i", {client.id, identifier});
}

// Takes no key and filters by no client: a caller must have settled beforehand whose user the id
// is.
std::optional<UserModel> UserService::get_user_by_id(const std::string& user_id) {
  return find(" WHERE id = :id", {user_id});
}

// ---- tokens

namespace {
const std::string kHeader = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
}

TokenService::TokenService(std::string secret, std::chrono::seconds lifetime,
                           std::shared_ptr<ClientAwareService> clients)
    : secret_(std::move(secret)), lifetime_(lifetime), clients_(std::move(clients)) {
  if (secret_.size() < 32) throw ConfigurationError("The token secret must be at least 32 bytes");
  if (lifetime_.count() <= 0) throw ConfigurationError("Setting VAXO_TOKEN_LIFETIME_SECONDS must be positive");
}

std::string TokenService::sign(std::string_view signing_input) const {
  return base64url_encode(hmac_sha256(secret_, signing_input));
}

TokenComplete TokenService::create_token(const UserModel& user) {
  TokenComplete out;
  out.user_id = user.id;
  out.client_id = user.client_id;
  // Whole seconds, because iat and exp are written as seconds and the returned times must equal
  // those decode() reads back. Made at 12:00:00.7 with a lifetime of 3600 seconds, a token runs
  // from 12:00:00 to 13:00:00.
  auto now = std::chrono::floor<std::chrono::seconds>(now_sys());
  out.issued_at = now;
  out.expires_at = now + lifetime_;
  Json payload = {{"sub", user.id},
                  {"cid", user.client_id},
                  {"iat", std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()},
                  {"exp", std::chrono::duration_cast<std::chrono::seconds>(out.expires_at.time_since_epoch()).count()},
                  {"jti", random_token(12)}};
  std::string input = kHeader + "." + base64url_encode(payload.dump());
  out.token = input + "." + sign(input);
  return out;
}

namespace {
constexpr std::size_t kDecodedTokensMax = 4096;
}

// Answers claims whose signature holds, whether or not they have expired. The caller compares
// expires_at itself, as a cached entry may run out while it is kept.
std::optional<TokenComplete> TokenService::decode(std::string_view token) const {
  const std::string key = sha256(token);
  {
    std::shared_lock lock(decoded_mutex_);
    if (auto it = decoded_.find(key); it != decoded_.end()) {
      TokenComplete out;
      out.token = std::string(token);
      out.user_id = it->second.user_id;
      out.client_id = it->second.client_id;
      out.issued_at = it->second.issued_at;
      out.expires_at = it->second.expires_at;
      return out;
    }
  }
  auto out = decode_uncached(token);
  if (out) {
    std::unique_lock lock(decoded_mutex_);
    if (decoded_.size() >= kDecodedTokensMax) decoded_.clear();
    decoded_[key] = DecodedClaims{out->user_id, out->client_id, out->issued_at, out->expires_at};
  }
  return out;
}

std::optional<TokenComplete> TokenService::decode_uncached(std::string_view token) const {
  auto first = token.find('.');
  auto last = token.rfind('.');
  if (first == std::string_view::npos || first == last) return std::nullopt;
  std::string_view input = token.substr(0, last);
  // The signature is checked before the payload is decoded, so the JSON parser sees only payloads
  // signed with this secret.
  if (!constant_time_equals(sign(input), token.substr(last + 1))) return std::nullopt;
  // An exact match with the one header issued here fixes the algorithm; a header naming another is
  // refused even when its signature holds.
  if (token.substr(0, first) != kHeader) return std::nullopt;
  try {
    auto payload = vaxo_json::parse(base64url_decode(token.substr(first + 1, last - first - 1)));
    TokenComplete out;
    out.token = std::string(token);
    out.user_id = payload.at("sub").get<std::string>();
    out.client_id = payload.at("cid").get<std::string>();
    out.issued_at = SysMicros{std::chrono::seconds(payload.at("iat").get<long long>())};
    out.expires_at = SysMicros{std::chrono::seconds(payload.at("exp").get<long long>())};
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string TokenService::verify_token_and_get_user_id(const std::string& api_key, const std::string& token) {
  auto client = clients_->get_client_by_api_key(api_key);
  if (!client) throw UnauthorizedException("Invalid API key");
  auto claims = decode(token);
  // The client is compared before the expiry, so another client's token is reported as invalid and
  // not as expired. At exactly expires_at a token is already refused.
  if (!claims || claims->client_id != client->id) throw UnauthorizedException("Invalid token");
  if (claims->expires_at <= now_sys()) throw ExpiredTokenError();
  return claims->user_id;
}

}  // namespace vaxo_core
