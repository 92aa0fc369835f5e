/*
 * Decides whether a request is authenticated, first by the platform credentials in its headers and
 * then, in the full check, by a Google token. The platform path reads the headers of the active
 * request, has the schema and the user token service check them, and builds an access token record
 * from them. The Google path adds a test of the e-mail domain. The schema and the service may be
 * set after construction; until both are present the platform path yields null.
 */
#include "vaxo_server_plugins/handler/mcp/auth/vaxo_token_verifier.h"

#include <atomic>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_server_plugins/handler/mcp/auth/vaxo_token_mapper.h"
#include "vaxo_web/http_types.h"

namespace vaxo_server_plugins::handler::mcp::auth {

namespace {

std::shared_ptr<spdlog::logger> verifier_logger() {
  // The static runs this once. A logger already registered under the name is reused; otherwise the
  // default logger is cloned, so its sinks and level at that moment apply.
  static auto l = [] {
    const char* name = "vaxo_server_plugins.handler.mcp.auth.vaxo_token_verifier";
    auto existing = spdlog::get(name);
    return existing ? existing : spdlog::default_logger()->clone(name);
  }();
  return l;
}

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace

VaxoTokenVerifier::VaxoTokenVerifier(VaxoTokenVerifierOptions options)
    : vaxo_mcp::TokenVerifier(options.required_scopes),
      _google_verifier(options.google_verifier
                           ? std::move(options.google_verifier)
                           : std::make_shared<vaxo_mcp::GoogleTokenVerifier>(options.required_scopes,
                                                                             options.google_timeout_seconds)),
      _authentication_schema(std::move(options.authentication_schema)),
      _user_token_verifier(std::move(options.verify_token_service)) {
  const char* env = std::getenv("ALLOWED_EMAIL_DOMAIN");
  // An empty variable counts as unset and selects the default domain. The rule is read here once,
  // so later changes to the environment do not affect this object.
  std::string rule = env && *env ? std::string(env) : std::string(DEFAULT_ALLOWED_EMAIL_DOMAIN);
  rule = vaxo_web::to_lower(trim(rule));
  if (!rule.empty()) _allowed_email_domain = rule;
}

void VaxoTokenVerifier::set_authentication_schema(std::shared_ptr<handler::auth::AuthenticationSchema> schema) {
  // Pairs with the atomic_load in _verify_vaxo_token: the pointer may be replaced while other
  // threads verify, and a running check keeps the schema it loaded alive until it ends.
  std::atomic_store(&_authentication_schema, std::move(schema));
}

void VaxoTokenVerifier::set_verify_token_service(std::shared_ptr<vaxo_core::VerifyTokenService> service) {
  std::atomic_store(&_user_token_verifier, std::move(service));
}

vaxo_web::Request* VaxoTokenVerifier::_get_active_request() noexcept {
  return vaxo_mcp::current_http_request_or_null();
}

std::pair<vaxo_web::Request*, Json> VaxoTokenVerifier::_prepare_headers() const {
  vaxo_web::Request* request = _get_active_request();
  return {request, process_colon_separated_api_key(_extract_headers(request))};
}

// Judges the request's headers alone; the token argument is ignored. Null means not accepted on
// this path and leaves the caller free to try another, whereas ServiceUnavailableError is passed
// on.
vaxo_mcp::AccessTokenPtr VaxoTokenVerifier::_verify_vaxo_token(const std::string& /*token*/,
                                                               const Json& headers) const {
  auto schema = std::atomic_load(&_authentication_schema);
  auto users = std::atomic_load(&_user_token_verifier);
  if (!schema || !users) return nullptr;
  if (!has_api_key(headers)) return nullptr;
  // Lowercase names allow the plain map look-ups further down. Names that differ only in case fall
  // together and the last one wins; a value that is not a string is stored as its JSON text.
  std::map<std::string, std::string> lowered;
  for (const auto& [name, value] : headers.items())
    lowered[vaxo_web::to_lower(name)] = value.is_string() ? value.get<std::string>() : value.dump();
  try {
    HttpHeaders http_headers(lowered);
    schema->verify_authenticated(http_headers);
    const std::string authorization = http_headers.get_header("authorization").value_or("");
    // The prefix is matched with its exact case and its space. It is 7 characters long, so
    // substr(7) turns "Bearer abc" into "abc" for the user token service.
    if (authorization.empty() || authorization.rfind("Bearer ", 0) != 0) return nullptr;
    users->verify_token_and_get_user_id(http_headers.get_header("x-api-key").value_or(""), authorization.substr(7));
  } catch (const vaxo_core::ServiceUnavailableError&) {
    throw;  // the store cannot be asked: the credentials are not known to be bad
  } catch (const std::exception& e) {
    verifier_logger()->info("VAXO authentication failed: {}", e.what());
    return nullptr;
  }
  const std::string authorization = lowered.count("authorization") ? lowered["authorization"] : std::string();
  const std::string api_key = lowered.count("x-api-key") ? lowered["x-api-key"] : std::string();
  auto record = std::make_shared<vaxo_mcp::AccessToken>();
  // Takes the whole authorization value, so for "Bearer abc" the record's token keeps the prefix,
  // unlike the text checked above.
  record->token = !authorization.empty() ? authorization : (!api_key.empty() ? api_key : "vaxo");
  record->client_id = api_key.empty() ? "vaxo" : api_key;
  // The platform check yields no scopes of its own, so the record is given exactly the required
  // ones.
  record->scopes = required_scopes;
  record->claims = Json{{"authenticated_via", "vaxo"}, {"api_key", api_key}};
  return record;
}

// Leaves out the Google fallback because VaxoOAuthProxy::verify_token calls this first and then
// continues with the proxy's own token check.
vaxo_mcp::AccessTokenPtr VaxoTokenVerifier::verify_vaxo_only(const std::string& token) {
  auto [request, headers] = _prepare_headers();
  (void)request;
  return _verify_vaxo_token(token, headers);
}

vaxo_mcp::AccessTokenPtr VaxoTokenVerifier::verify_token(const std::string& token) {
  auto [request, headers] = _prepare_headers();
  (void)request;
  if (auto record = _verify_vaxo_token(token, headers)) return record;
  verifier_logger()->debug("VAXO token validation failed; falling back to Google.");
  auto record = _google_verifier->verify_token(token);
  // A null record from Google skips the domain test and is returned as null. A valid token from a
  // wrong domain throws instead, so the caller gets a message that says why.
  if (record && !_is_allowed_email(*record)) {
    verifier_logger()->warn("Rejecting OAuth token due to disallowed email domain");
    throw std::invalid_argument("Email domain not allowed. Please log in using allowlisted email.");
  }
  return record;
}

bool VaxoTokenVerifier::_is_allowed_email(const vaxo_mcp::AccessToken& token) const {
  if (!_allowed_email_domain) return true;
  static const Json kEmpty = Json::object();
  const Json& claims = token.claims.is_object() ? token.claims : kEmpty;
  auto text_of = [](const Json& map, const char* key) -> std::string {
    auto it = map.find(key);
    return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string email = text_of(claims, "email");
  if (email.empty()) {
    // The top-level claim has priority; the nested Google user data is consulted only when that
    // claim is missing, empty or not a string.
    auto g = claims.find("google_user_data");
    if (g != claims.end() && g->is_object()) email = text_of(*g, "email");
  }
  email = vaxo_web::to_lower(trim(email));
  if (email.empty()) {
    verifier_logger()->info("OAuth token missing email; rejecting because ALLOWED_EMAIL_DOMAIN is set");
    return false;
  }
  // An address Google does not call verified proves no domain membership.
  auto verified = claims.find("email_verified");
  // Accepts boolean true or the exact string "true", which is narrower than the mapper's truthy.
  // The flag is read from the top-level claims even when the address came from the nested data,
  // and a missing flag rejects.
  if (verified == claims.end() || !(verified->is_boolean() ? verified->get<bool>()
                                                           : verified->is_string() && verified->get<std::string>() == "true"))
    return false;
  return email_in_domain(email, *_allowed_email_domain);
}

}  // namespace vaxo_server_plugins::handler::mcp::auth
