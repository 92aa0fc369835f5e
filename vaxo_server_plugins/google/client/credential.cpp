/*
 * Obtains Google access tokens and keeps them in credential objects. The authorization-code,
 * refresh-token and JWT bearer grants each build a form and hand it to request_token, which posts
 * it and turns the answer into a TokenGrant. A credential's refresh() moves that grant into its
 * own token and expiry, which needs_refresh() then reads. For a service account the path first
 * runs through make_assertion and sign_rs256, whose parsed key comes from a process-wide,
 * mutex-guarded cache. Checking a key file and signing both read the PEM with load_rsa_key, so
 * they agree on which keys are usable.
 */
#include "vaxo_server_plugins/google/client/credential.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "vaxo_core/crypto.h"
#include "vaxo_core/datetime.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_http/client.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/google/client/api.h"
#include "vaxo_server_plugins/google/constants.h"

namespace vaxo_server_plugins::google {
namespace {

constexpr const char* kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
// Lifetime of the signed assertion, not of the access token, whose expiry comes from the
// endpoint's "expires_in". An "iat" of 1700000000 gives an "exp" of 1700003600.
constexpr std::chrono::seconds kAssertionLifetime{3600};

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
// Unlike unique_ptr, a shared_ptr built from a null pointer and a deleter still runs the deleter;
// EVP_PKEY_free accepts null, so a failed PEM read needs no special case.
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// OpenSSL's error queue belongs to the thread and outlives the failing call, so it is emptied
// before throwing; otherwise later OpenSSL work on this thread could pick up a stale error.
[[noreturn]] void unusable_key() {
  ERR_clear_error();
  throw vaxo_core::ConfigurationError("Service account key has no usable private key");
}

// Reading a PEM key costs more than signing with it, and every request of the service account
// signs with the same key: the last key read is kept (one entry; a changed key setting replaces
// it). An EVP_PKEY is only read while signing, so threads share it. Null for a text that holds
// no RSA private key.
std::shared_ptr<EVP_PKEY> load_rsa_key(const std::string& pem) {
  // Guards cached_pem and cached_key as a pair: they are read and written only under this lock, so
  // a text is not matched with another text's key.
  static std::mutex mutex;
  static std::string cached_pem;
  static std::shared_ptr<EVP_PKEY> cached_key;
  {
    std::lock_guard lock(mutex);
    // Hands out a shared owner: the caller's key stays alive even if another thread replaces the
    // entry while it signs.
    if (cached_key && cached_pem == pem) return cached_key;
  }
  // Parsing runs outside the lock, so a slow read does not hold up threads that hit the cache. Two
  // threads that miss together both parse, and the last to finish leaves its entry. The BIO reads
  // the bytes of `pem` in place, so `pem` must outlive it.
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  std::shared_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), PkeyDeleter{});
  // A failed read is not cached: the previous entry stays, and the same bad text is parsed again
  // on the next call.
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    ERR_clear_error();
    return nullptr;
  }
  std::lock_guard lock(mutex);
  cached_pem = pem;
  cached_key = key;
  return key;
}

// Returns the raw signature bytes; make_assertion encodes them. An RSA key with SHA-256 and
// OpenSSL's default PKCS#1 v1.5 padding is what JWT calls RS256. EVP_DigestSign runs twice: with a
// null buffer it reports the room needed (256 bytes for a 2048-bit key), then it signs into a
// buffer of that size.
std::string sign_rs256(const std::string& pem, std::string_view data) {
  const std::shared_ptr<EVP_PKEY> key = load_rsa_key(pem);
  if (!key) unusable_key();
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, bytes, data.size()) != 1) {
    unusable_key();
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes, data.size()) != 1) {
    unusable_key();
  }
  // The first call gives a maximum, the second sets `length` to the bytes written; the string is
  // cut to that.
  signature.resize(length);
  return signature;
}

// The text member `name` of a key, or null when it is missing, not text or empty.
const std::string* key_member(const nlohmann::ordered_json& key, const char* name) {
  auto it = key.find(name);
  if (it == key.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  // Points into `key` itself, so it holds only while the JSON value lives unchanged.
  return &it->get_ref<const std::string&>();
}

bool is_token_endpoint_url(const std::string& text) {
  try {
    const vaxo_http::Url url = vaxo_http::parse_url(text);
    return (url.scheme == "http" || url.scheme == "https") && !url.host.empty();
  } catch (const std::invalid_argument&) {
    return false;
  }
}

// Reads `key` into `out` (when not null): what makes it unusable for the JWT grant, or none.
std::optional<std::string> read_service_account_key(const nlohmann::ordered_json& key, ServiceAccountKey* out) {
  // The first fault found is the one reported: a key without "private_key" and "token_uri" yields
  // "is missing 'private_key'". `out` is written only after all the checks pass, so a fault leaves
  // it untouched.
  if (!key.is_object()) return "is not a JSON object";
  const std::string* members[3] = {};
  const char* const names[3] = {"client_email", "private_key", "token_uri"};
  for (std::size_t i = 0; i < 3; ++i) {
    members[i] = key_member(key, names[i]);
    if (members[i] == nullptr) return std::string("is missing '") + names[i] + "'";
  }
  // A successful check also leaves the parsed key in the cache, ready for the first signature.
  if (!load_rsa_key(*members[1])) return "has no usable private key";
  if (!is_token_endpoint_url(*members[2])) return "has a 'token_uri' that is not an http:// or https:// URL";
  if (out != nullptr) {
    out->client_email = *members[0];
    out->private_key = *members[1];
    out->token_uri = *members[2];
    // Optional: a missing or non-text id is no fault and leaves the field empty, so make_assertion
    // sends no "kid".
    if (auto it = key.find("private_key_id"); it != key.end() && it->is_string()) {
      out->private_key_id = it->get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace

TokenGrant request_token(const vaxo_http::Client& http, const std::string& token_uri, const vaxo_http::Params& form) {
  vaxo_http::Options options;
  options.timeout = kGoogleTokenTimeout;
  options.header("Accept", "application/json");
  const vaxo_http::Response response = http.post(token_uri, vaxo_http::Body::form(form), options);
  // Tested before the body is parsed, so a refusal keeps Google's own status; the 502 errors below
  // stand for successful answers that hold no usable token.
  if (!response.ok()) throw GoogleApiError::from_response(response);

  const auto body = vaxo_json::parse_or_discarded(response.body);
  // `body` is const, and operator[] on a const JSON object requires the member to exist, hence
  // contains() first.
  const auto* token = body.is_object() && body.contains("access_token") ? &body["access_token"] : nullptr;
  if (token == nullptr || !token->is_string()) {
    throw GoogleApiError(502, "Google's token endpoint answered without an access token");
  }
  // Every later call carries it in its Authorization header.
  if (!vaxo_http::sendable_field_value(token->get_ref<const std::string&>())) {
    throw GoogleApiError(502, "Google's token endpoint answered an access token that cannot be sent in a header");
  }
  TokenGrant grant;
  grant.access_token = token->get<std::string>();
  // An empty text counts as absent, which keeps OAuthUserCredential::refresh from replacing a
  // working refresh token with "".
  if (auto it = body.find("refresh_token"); it != body.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    grant.refresh_token = it->get<std::string>();
  }
  // The answer gives a duration, so it is added to the clock read now: 3599 received at 12:00:00
  // expires at 12:59:59. Without a numeric "expires_in" the expiry stays unset, and
  // needs_refresh() will not report the token as expired.
  if (auto it = body.find("expires_in"); it != body.end() && it->is_number()) {
    grant.expiry = std::chrono::time_point_cast<std::chrono::microseconds>(vaxo_core::now_sys()) +
                   std::chrono::seconds(it->get<long long>());
  }
  if (auto it = body.find("scope"); it != body.end() && it->is_string()) grant.scope = it->get<std::string>();
  return grant;
}

// OAuth 2.0 requires `redirect_uri` to equal the one sent in the authorization request that
// produced the code.
TokenGrant exchange_authorization_code(const vaxo_http::Client& http, const std::string& token_uri,
                                       const std::string& client_id, const std::string& client_secret,
                                       const std::string& code, const std::string& redirect_uri) {
  return request_token(http, token_uri,
                       {{"grant_type", "authorization_code"},
                        {"code", code},
                        {"redirect_uri", redirect_uri},
                        {"client_id", client_id},
                        {"client_secret", client_secret}});
}

TokenGrant refresh_access_token(const vaxo_http::Client& http, const std::string& token_uri,
                                const std::string& client_id, const std::string& client_secret,
                                const std::string& refresh_token) {
  return request_token(http, token_uri,
                       {{"grant_type", "refresh_token"},
                        {"refresh_token", refresh_token},
                        {"client_id", client_id},
                        {"client_secret", client_secret}});
}

// There is no safety margin: a token expiring exactly at `now` is due, one expiring a microsecond
// later is not.
bool GoogleAccessCredential::needs_refresh(TimePoint now) const noexcept {
  return token_.empty() || (expiry_ && *expiry_ <= now);
}

OAuthUserCredential::OAuthUserCredential(std::string token, std::optional<std::string> refresh_token,
                                         std::string token_uri, std::string client_id, std::string client_secret,
                                         std::optional<TimePoint> expiry)
    : refresh_token_(std::move(refresh_token)),
      token_uri_(std::move(token_uri)),
      client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)) {
  // Assigned in the body because an initializer list cannot name members of the base class.
  token_ = std::move(token);
  expiry_ = expiry;
}

bool OAuthUserCredential::can_refresh() const noexcept { return refresh_token_ && !refresh_token_->empty(); }

void OAuthUserCredential::refresh(const vaxo_http::Client& http) {
  if (!can_refresh()) throw std::logic_error("The Google credential has no refresh token");
  // If the request throws, the fields below are not reached and the credential keeps its old
  // token, expiry and refresh token.
  TokenGrant grant = refresh_access_token(http, token_uri_, client_id_, client_secret_, *refresh_token_);
  token_ = std::move(grant.access_token);
  // Assigned even when unset, so that the old token's expiry does not cling to the new token.
  expiry_ = grant.expiry;
  if (grant.refresh_token) refresh_token_ = std::move(grant.refresh_token);
}

ServiceAccountKey ServiceAccountKey::from_json(const nlohmann::ordered_json& key) {
  ServiceAccountKey out;
  if (auto fault = read_service_account_key(key, &out)) throw vaxo_core::ConfigurationError("Service account key " + *fault);
  return out;
}

std::optional<std::string> service_account_key_fault(const nlohmann::ordered_json& key) { return read_service_account_key(key, nullptr); }

ServiceAccountCredential::ServiceAccountCredential(ServiceAccountKey key, std::vector<std::string> scopes,
                                                   std::string subject)
    : key_(std::move(key)), scopes_(std::move(scopes)), subject_(std::move(subject)) {}

// Signs exactly the text that is sent: both parts are dumped and encoded once, and the signature
// covers "header.claims" including the dot. Dumping again after signing would risk a mismatch.
std::string ServiceAccountCredential::make_assertion(std::chrono::sys_seconds now) const {
  nlohmann::ordered_json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!key_.private_key_id.empty()) header["kid"] = key_.private_key_id;
  std::string scope;
  for (const auto& s : scopes_) {
    if (!scope.empty()) scope += ' ';
    scope += s;
  }
  const long long iat = now.time_since_epoch().count();
  nlohmann::ordered_json claims = {{"iss", key_.client_email},
                                   {"scope", scope},
                                   {"aud", key_.token_uri},
                                   {"iat", iat},
                                   {"exp", iat + kAssertionLifetime.count()}};
  if (!subject_.empty()) claims["sub"] = subject_;
  std::string signing_input =
      vaxo_core::base64url_encode(header.dump()) + "." + vaxo_core::base64url_encode(claims.dump());
  const std::string signature = sign_rs256(key_.private_key, signing_input);
  return signing_input + "." + vaxo_core::base64url_encode(signature);
}

void ServiceAccountCredential::refresh(const vaxo_http::Client& http) {
  // JWT times here are whole seconds; rounding down keeps "iat" from lying ahead of the local
  // clock.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The form goes to the same token_uri that the assertion names as "aud". A refresh token in the
  // answer is ignored, since each refresh signs a new assertion.
  TokenGrant grant =
      request_token(http, key_.token_uri, {{"grant_type", kJwtBearerGrant}, {"assertion", make_assertion(now)}});
  token_ = std::move(grant.access_token);
  expiry_ = grant.expiry;
}

}  // namespace vaxo_server_plugins::google
