#pragma once
// An OAuth 2.0 authorization server that proxies an upstream identity provider (Google), so
// MCP clients can register dynamically and sign in:
//
//   GET  /.well-known/oauth-authorization-server   metadata (RFC 8414)
//   POST /register                                 dynamic client registration (RFC 7591)
//   GET|POST /authorize                            code flow; PKCE S256 required (RFC 7636)
//   GET  /consent                                  consent page (form with a CSRF token)
//   POST /consent/submit                           approve -> redirect to the upstream provider
//   GET  <redirect_path> ("/callback")             upstream callback: exchanges the upstream
//                                                  code, issues our code to the client
//   POST /token                                    authorization_code and refresh_token grants
//
// The tokens we issue stand for upstream tokens; verify_token maps ours to the upstream access
// token and asks the upstream token verifier. Registrations, pending authorizations, codes and
// tokens live in the host cache with lifetimes, so several server processes agree; codes,
// tokens and client secrets are stored only as SHA-256 digests. Codes and refresh tokens are
// single use.
//
// Redirect URIs (redirect_uri.h, OAuth 2.1, RFC 8252): https, http to a loopback host
// (127.0.0.0/8, [::1], localhost), or a native app's private-use scheme that is a reverse
// domain name ("com.example.app:/cb"); never with a fragment, user information, a backslash,
// control or bidirectional formatting characters, or (wherever there is an authority, a
// private-use scheme's too) a port outside 1-65535 (400 invalid_redirect_uri). An
// authorization request names a registered one exactly, except that a loopback one may name
// another port (native apps listen where the system lets them).
//
// Registration and authorization are open to anyone, so what they keep is bounded, and
// counted per network (client_network.h: an IPv4 /24; an IPv6 /64 with its /48 and its /32, as
// one machine commands many addresses of its network, one site many /64s of its /48, one
// provider many /48s of its /32). A registration body over 16 KiB is answered 413, a metadata
// field over 2 KiB (or more than 10 redirect URIs) 400 invalid_client_metadata; a pending
// authorization keeps its `state`, `resource` and `scope` only up to kMaxAuthorizeFieldBytes
// each (400 invalid_request beyond). Each network may register `registrations_per_minute`
// clients a minute and start as many authorizations, a /48 kWiderNetworkRate times as many and
// a /32 kWiderNetworkRate times a /48's (429 beyond), counted in the host cache so that every
// process shares the count. At most `max_registrations` registrations and
// `max_pending_authorizations` pending authorizations are kept in all, in tables of the host
// cache (CacheService::hold_place) shared out among the networks: an entry's path is its
// caller's networks, the widest first. A newcomer always gets a place: in a full table the entry
// that gives its place up is found from the top, in the network holding the most entries,
// within it the network holding the most, and so on, its entry to expire first; so no set of
// callers leaves a caller of another network without a place, and an entry is never dropped for
// a newcomer while another network beside its own holds more. An entry given up goes with what
// it stood for (the registration, the pending authorization). A registration lives
// `client_lifetime`, renewed whenever the client starts an authorization or authenticates at the
// token endpoint; a pending authorization lives `transaction_lifetime`, renewed when the user
// consents, and leaves its table when used.
//
// The consent page names the client by its client_name, which a registration may not give
// with control or bidirectional formatting characters or longer than kMaxClientNameCharacters
// (400 invalid_client_metadata); a name that shows nothing (empty, white space, format
// characters alone) is shown as the client id, and one that shows nothing one can read
// (combining marks alone, private-use or unassigned code points) with the client id beside it.
// The name is shown once, in a box of at most three lines that clips whatever it draws beyond
// them. What the page shows of a client's text is isolated from the sentences around it, and
// long words wrap. The scopes it lists are the ones
// the upstream authorization request asks for (_build_upstream_authorize_url), not the
// client's text.
//
// A failure of our own parts (the cache, the store, the upstream provider out of reach:
// unavailable.h) is never answered as the caller's: /register and /token answer 503
// {"error": "temporarily_unavailable"} with Retry-After; /authorize and the upstream callback
// redirect that error to the client once its redirect URI is known to be the client's, and
// show a 503 page before that, as the consent routes do. A code or refresh token whose grant
// fails so is not spent, and a place taken in a table is given back.
//
// Every route reads at most kMaxOAuthBodyBytes of body (413 beyond, from Content-Length or while
// a chunked body arrives): nothing it takes is larger.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/encryption.h"
#include "vaxo_mcp/auth.h"
#include "vaxo_mcp/client_network.h"

namespace vaxo_mcp {

// An OAuth error answered with {"error": code, "error_description": description}.
class OAuthError : public std::runtime_error {
 public:
  OAuthError(std::string error, const std::string& description, int status = 400)
      : std::runtime_error(description), error_(std::move(error)), status_(status) {}
  const std::string& error() const noexcept { return error_; }
  int status() const noexcept { return status_; }

 private:
  std::string error_;
  int status_;
};

// The full record of a registered client (RFC 7591 metadata plus what we issued).
struct OAuthClientInformationFull {
  std::string client_id;
  std::optional<std::string> client_secret;  // only in the registration answer
  std::int64_t client_id_issued_at = 0;
  std::int64_t client_secret_expires_at = 0;
  std::vector<std::string> redirect_uris;
  std::string token_endpoint_auth_method = "client_secret_post";
  std::vector<std::string> grant_types{"authorization_code", "refresh_token"};
  std::vector<std::string> response_types{"code"};
  std::optional<std::string> scope;  // blank-separated
  std::optional<std::string> client_name;
  Json extra = Json::object();       // other metadata, kept as given
  // Stored form only: SHA-256 (hex) of the client secret; never answered.
  std::optional<std::string> client_secret_hash;
  // Stored form only: the narrowest network the client registered from, and all of them
  // (client_networks); never answered. Records of earlier versions name only the first.
  std::optional<std::string> registration_network;
  std::vector<std::string> registration_networks;

  Json to_json() const;
  // Reads client metadata; throws OAuthError("invalid_client_metadata" / "invalid_redirect_uri").
  static OAuthClientInformationFull from_json(const Json& json);
};

struct ClientRegistrationOptions {
  bool enabled = true;
  std::optional<std::vector<std::string>> valid_scopes;  // absent: any scope
  std::vector<std::string> default_scopes;               // given to clients that ask for none
};

struct OAuthProxyOptions {
  std::string upstream_authorization_endpoint;
  std::string upstream_token_endpoint;
  std::string upstream_client_id;
  std::string upstream_client_secret;
  std::shared_ptr<TokenVerifier> token_verifier;
  // Our public base URL (issuer); empty: taken from each request.
  std::string base_url;
  std::string redirect_path = "/callback";
  std::optional<std::vector<std::string>> valid_scopes;  // default: the verifier's required scopes
  std::optional<ClientRegistrationOptions> client_registration_options;
  // Extra query parameters of the upstream authorization request ({"access_type", "offline"}).
  std::map<std::string, std::string> extra_authorize_params;
  // Default: a new in-process cache.
  std::shared_ptr<vaxo_core::CacheService> cache;
  // Seals the upstream tokens kept in the cache. Default: the host's key (VAXO_ENCRYPTION_KEY
  // or the key file of VAXO_DATA_DIR), so that every process of the host can read them.
  std::shared_ptr<const vaxo_core::EncryptionManager> encryption;
  std::string cache_prefix = "vaxo_mcp_oauth";
  std::chrono::seconds upstream_timeout{10};
  std::chrono::seconds transaction_lifetime{600};
  std::chrono::seconds code_lifetime{300};
  std::chrono::seconds access_token_lifetime{3600};  // capped by the upstream token's
  std::chrono::seconds refresh_token_lifetime{30 * 24 * 3600};
  // How long a registration is kept after its last use (authorize or token request).
  std::chrono::seconds client_lifetime{7 * 24 * 3600};
  // Registrations accepted per network and minute, and authorizations started per network and
  // minute; 0: no limit. The network is the /24 (IPv4) or /64 (IPv6) of the client address
  // (client_address); the /48 and /32 around a /64 take kWiderNetworkRate times as many each.
  long long registrations_per_minute = 10;
  // Registrations kept in all; 0: no bound.
  long long max_registrations = 5000;
  // Pending authorizations kept in all; 0: no bound.
  long long max_pending_authorizations = 5000;
};

// Caps of one registration's client metadata.
inline constexpr std::size_t kMaxRegistrationBytes = 16 * 1024;
inline constexpr std::size_t kMaxMetadataFieldBytes = 2 * 1024;
inline constexpr std::size_t kMaxRedirectUris = 10;
// The longest client_name, in characters (code points): what a consent page can show in a line
// or two; real applications' names are far shorter.
inline constexpr std::size_t kMaxClientNameCharacters = 200;
// Caps of what a pending authorization keeps from the request.
inline constexpr std::size_t kMaxAuthorizeFieldBytes = 2 * 1024;
inline constexpr std::size_t kMaxAuthorizeBytes = 16 * 1024;
// How many times the rate of a caller's network (registrations_per_minute) the network around
// it takes: a /48 four times a /64's, a /32 four times a /48's.
inline constexpr long long kWiderNetworkRate = 4;
// The body limit of every route of the proxy.
inline constexpr std::size_t kMaxOAuthBodyBytes = 16 * 1024;

class OAuthProxy : public AuthProvider {
 public:
  explicit OAuthProxy(OAuthProxyOptions options);

  // The upstream token verifier.
  std::shared_ptr<TokenVerifier> _token_validator;
  std::optional<ClientRegistrationOptions> client_registration_options;

  // Checks and stores a registration (scope checked against valid_scopes, default scopes
  // given when none were asked for). Throws OAuthError.
  virtual void register_client(OAuthClientInformationFull& client_info);
  // The registered client, or nothing.
  std::optional<OAuthClientInformationFull> get_client(const std::string& client_id) const;

  // The upstream authorization request for a pending authorization; its scopes are the
  // transaction's "scopes".
  virtual std::string _build_upstream_authorize_url(const std::string& txn_id, const Json& transaction);

  // Our access token -> upstream access token -> the upstream verifier's record (with our
  // client id and token). Null when unknown or refused.
  AccessTokenPtr verify_token(const std::string& token) override;

  std::vector<vaxo_web::Middleware> get_middleware() override { return {}; }
  void add_routes(vaxo_web::App& app) override;
  std::vector<std::string> authorization_servers(const vaxo_web::Request& request) const override;
  std::vector<std::string> scopes_supported() const override;

  // The authorization-server metadata document (RFC 8414) for the given issuer.
  Json authorization_server_metadata(const std::string& issuer) const;

  const OAuthProxyOptions& options() const { return options_; }

 protected:
  // Route handlers.
  vaxo_web::Response handle_register(vaxo_web::Request& request);
  vaxo_web::Response handle_authorize(vaxo_web::Request& request);
  vaxo_web::Response handle_consent_page(vaxo_web::Request& request);
  vaxo_web::Response handle_consent_submit(vaxo_web::Request& request);
  vaxo_web::Response handle_callback(vaxo_web::Request& request);
  vaxo_web::Response handle_token(vaxo_web::Request& request);

 private:
  std::string key(const std::string& kind, const std::string& id) const;
  std::string issuer(const vaxo_web::Request& request) const;
  OAuthClientInformationFull authenticate_client(const vaxo_web::Request& request, const vaxo_web::QueryParams& form);
  Json issue_tokens(const std::string& client_id, const std::vector<std::string>& scopes, const std::string& upstream_id,
                    const Json& resource);
  // The two grants of the token endpoint for an authenticated client: the token answer.
  // Throw OAuthError, or UnavailableError (unavailable.h) after giving back what they used.
  Json authorization_code_grant(const OAuthClientInformationFull& client, const vaxo_web::QueryParams& form);
  Json refresh_token_grant(const OAuthClientInformationFull& client, const vaxo_web::QueryParams& form);
  // Puts back a single-use record (`text`, read as `record`) that was used by a request that then
  // failed for want of our own parts, for the rest of its life (record's "expires_at", else
  // `lifetime`), unless another took its key meanwhile; a cache that fails this is let be.
  void restore_consumed(const std::string& record_key, const std::string& text, const Json& record,
                        std::chrono::seconds lifetime) noexcept;
  // The upstream token endpoint's answer (an object with a text access_token) to `fields`.
  // Throws std::runtime_error when the upstream refuses (upstream_refused), UnavailableError
  // when it cannot answer now (no answer in time, another status, no access token).
  Json token_request_upstream(const vaxo_web::QueryParams& fields) const;

  // Where an authorization's errors go once its redirect URI is known to be the client's.
  struct ErrorRedirect {
    std::string redirect_uri, state;
  };
  // handle_authorize and handle_callback, which set `back` as soon as their errors go to the
  // client; an UnavailableError they throw is answered there.
  vaxo_web::Response authorize(vaxo_web::Request& request, std::optional<ErrorRedirect>& back);
  vaxo_web::Response callback(vaxo_web::Request& request, std::optional<ErrorRedirect>& back);
  // The scopes the upstream authorization request of a pending authorization asks for, read from
  // _build_upstream_authorize_url's URL: what the consent page lists.
  std::vector<std::string> upstream_scopes(const std::string& txn_id, const Json& transaction);

  // The registered client and its stored text.
  std::optional<std::pair<OAuthClientInformationFull, std::string>> load_client(const std::string& client_id) const;
  // Keeps a used registration for another client_lifetime.
  void renew_client(const OAuthClientInformationFull& client, const std::string& stored);
  // Counts a registration (kind "register_rate") or an authorization ("authorize_rate") from
  // `networks` (client_networks, the narrowest first) in each of them; false when one of them is
  // over its limit.
  bool take_rate_slot(const std::vector<std::string>& networks, const char* kind);
  // The bounded tables.
  enum class Table { registrations, pending };
  // Takes a place of the bounded table `table` for `member` for `lifetime` seconds, its path
  // `path` (networks, the widest first), or gives the place it holds the new lifetime; when
  // another entry gives its place up for it, that entry's record goes (a cache that fails that
  // fails the call, the place given back). False only when the cache gives no place.
  bool hold(Table table, const std::string& member, const std::vector<std::string>& path,
            std::chrono::seconds lifetime);
  // Gives a held place back.
  void release(Table table, const std::string& member);
  // release, on the way out of a request that failed: a cache that fails it too is let be (the
  // place expires with its lifetime).
  void release_after_failure(Table table, const std::string& member) noexcept;
  // The path of a registration's place and of a pending authorization's: the networks it came
  // from, the widest first.
  static std::vector<std::string> path_of(const OAuthClientInformationFull& client);
  static std::vector<std::string> path_of_txn(const Json& txn);
  // The bound of a table (0: none), and its key.
  long long capacity(Table table) const;
  std::string table_key(Table table) const;

  std::optional<Json> load_upstream(const std::string& upstream_id) const;
  void store_upstream(const std::string& upstream_id, const Json& record) const;

  OAuthProxyOptions options_;
  std::shared_ptr<vaxo_core::CacheService> cache_;
  std::shared_ptr<const vaxo_core::EncryptionManager> encryption_;
};

}  // namespace vaxo_mcp
