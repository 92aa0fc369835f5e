// The OAuth proxy's token endpoint: client authentication, the authorization_code and
// refresh_token grants, the upstream token requests behind them, and the upstream tokens kept
// (sealed) in the cache.
#include "vaxo_core/crypto.h"
#include "vaxo_core/logging.h"
#include "vaxo_http/client.h"
#include "vaxo_json/parse.h"
#include "vaxo_mcp/oauth_helpers.h"
#include "vaxo_mcp/unavailable.h"

namespace vaxo_mcp {

namespace {

using namespace oauth;
using vaxo_web::QueryParams;
using vaxo_web::Request;
using vaxo_web::Response;

Response token_answer(const Json& answer) {
  auto r = Response::json(answer);
  r.set_header("Cache-Control", "no-store");
  r.set_header("Pragma", "no-cache");
  return r;
}

}  // namespace

Json OAuthProxy::token_request_upstream(const QueryParams& fields) const {
  vaxo_http::Client http;
  vaxo_http::Options o;
  o.timeout = options_.upstream_timeout;
  o.header("Accept", "application/json");
  vaxo_http::Params params;
  for (const auto& [k, v] : fields) params.emplace_back(k, v);
  Json j;
  try {
    auto res = http.post(options_.upstream_token_endpoint, vaxo_http::Body::form(params), o);
    if (!res.ok() && upstream_refused(res.status)) {
      throw std::runtime_error("upstream token endpoint refused with status " + std::to_string(res.status));
    }
    if (!res.ok()) throw UnavailableError("upstream token endpoint answered status " + std::to_string(res.status));
    j = res.json();
  } catch (const vaxo_http::HttpError& e) {
    throw UnavailableError(std::string("upstream token endpoint could not be asked: ") + e.what());
  }
  if (!j.is_object() || !j.contains("access_token") || !j["access_token"].is_string()) {
    throw UnavailableError("upstream token answer holds no access_token");
  }
  return j;
}

std::optional<Json> OAuthProxy::load_upstream(const std::string& upstream_id) const {
  auto sealed = cache_->get(key("upstream", upstream_id));
  if (!sealed) return std::nullopt;
  try {
    return vaxo_json::parse(encryption_->decrypt(*sealed));
  } catch (const std::exception& e) {
    logger()->warn("Unreadable upstream token record: {}", e.what());
    return std::nullopt;
  }
}

void OAuthProxy::store_upstream(const std::string& upstream_id, const Json& record) const {
  cache_->set(key("upstream", upstream_id), encryption_->encrypt(record.dump()), options_.refresh_token_lifetime.count());
}

void OAuthProxy::restore_consumed(const std::string& record_key, const std::string& text, const Json& record,
                                  std::chrono::seconds lifetime) noexcept {
  try {
    // The rest of its life when the record says it (else a whole one, as earlier versions kept no end).
    std::int64_t left = lifetime.count();
    if (auto e = record.find("expires_at"); e != record.end() && e->is_number_integer()) {
      left = e->get<std::int64_t>() - unix_now();
    }
    if (left > 0) cache_->set_if_absent(record_key, text, left);
  } catch (const std::exception& e) {
    logger()->warn("A used grant could not be given back: {}", e.what());
  }
}

// ----- token endpoint ------------------------------------------------------------------
OAuthClientInformationFull OAuthProxy::authenticate_client(const Request& request, const QueryParams& form) {
  std::string client_id = param(form, "client_id");
  std::string secret = param(form, "client_secret");
  if (auto h = request.header("authorization"); h && h->size() > 6 && vaxo_web::iequals(h->substr(0, 6), "Basic ")) {
    std::string decoded;
    try {
      decoded = vaxo_core::base64_decode(h->substr(6));
    } catch (const std::exception&) {
      throw OAuthError("invalid_client", "Malformed Basic credentials", 401);
    }
    auto colon = decoded.find(':');
    if (colon == std::string::npos) throw OAuthError("invalid_client", "Malformed Basic credentials", 401);
    std::string id = vaxo_web::percent_decode(decoded.substr(0, colon), true);
    if (!client_id.empty() && client_id != id) throw OAuthError("invalid_client", "Client credentials do not agree", 401);
    client_id = id;
    secret = vaxo_web::percent_decode(decoded.substr(colon + 1), true);
  }
  if (client_id.empty()) throw OAuthError("invalid_client", "Client authentication failed", 401);
  auto loaded = load_client(client_id);
  if (!loaded) throw OAuthError("invalid_client", "Client authentication failed", 401);
  auto& client = loaded->first;
  if (client.client_secret_hash) {
    if (secret.empty() ||
        !vaxo_core::constant_time_equals(vaxo_core::sha256_hex(secret), *client.client_secret_hash)) {
      throw OAuthError("invalid_client", "Client authentication failed", 401);
    }
  }
  renew_client(client, loaded->second);
  return std::move(client);
}

Json OAuthProxy::issue_tokens(const std::string& client_id, const std::vector<std::string>& scopes,
                              const std::string& upstream_id, const Json& resource) {
  std::int64_t lifetime = options_.access_token_lifetime.count();
  if (auto up = load_upstream(upstream_id); up && up->contains("expires_at")) {
    std::int64_t left = (*up)["expires_at"].get<std::int64_t>() - unix_now();
    if (left > 0 && left < lifetime) lifetime = left;
  }
  if (lifetime <= 0) lifetime = 1;
  const std::string access = vaxo_core::random_token(32);
  const std::string refresh = vaxo_core::random_token(32);
  Json a = Json::object();
  a["client_id"] = client_id;
  a["scopes"] = scopes;
  a["upstream_id"] = upstream_id;
  a["expires_at"] = unix_now() + lifetime;
  if (!resource.is_null()) a["resource"] = resource;
  cache_->set(key("access", vaxo_core::sha256_hex(access)), a.dump(), lifetime);
  Json r = Json::object();
  r["client_id"] = client_id;
  r["scopes"] = scopes;
  r["upstream_id"] = upstream_id;
  if (!resource.is_null()) r["resource"] = resource;
  r["expires_at"] = unix_now() + options_.refresh_token_lifetime.count();
  cache_->set(key("refresh", vaxo_core::sha256_hex(refresh)), r.dump(), options_.refresh_token_lifetime.count());

  Json answer = Json::object();
  answer["access_token"] = access;
  answer["token_type"] = "Bearer";
  answer["expires_in"] = lifetime;
  answer["refresh_token"] = refresh;
  if (!scopes.empty()) answer["scope"] = join_scopes(scopes);
  return answer;
}

Response OAuthProxy::handle_token(Request& request) {
  QueryParams form;
  try {
    form = request.form().fields;
  } catch (const std::exception&) {
    return oauth_error("invalid_request", "The token request must be a form");
  }
  try {
    const std::string grant = param(form, "grant_type");
    if (grant.empty()) throw OAuthError("invalid_request", "grant_type is required");
    if (grant != "authorization_code" && grant != "refresh_token") {
      throw OAuthError("unsupported_grant_type", "Unsupported grant type: " + grant);
    }
    auto client = authenticate_client(request, form);
    if (!contains(client.grant_types, grant)) throw OAuthError("unauthorized_client", "Grant type not allowed for client");
    return token_answer(grant == "authorization_code" ? authorization_code_grant(client, form)
                                                      : refresh_token_grant(client, form));
  } catch (const OAuthError& e) {
    auto r = oauth_error(e);
    if (e.status() == 401) r.set_header("WWW-Authenticate", "Basic realm=\"oauth\"");
    return r;
  } catch (const UnavailableError& e) {
    log_unavailable("Token request", e);
    return oauth_unavailable();
  }
}

Json OAuthProxy::authorization_code_grant(const OAuthClientInformationFull& client, const QueryParams& form) {
  const std::string code = param(form, "code");
  const std::string verifier = param(form, "code_verifier");
  if (code.empty()) throw OAuthError("invalid_request", "code is required");
  if (verifier.empty()) throw OAuthError("invalid_request", "code_verifier is required");
  // Single use: whoever reads it first consumes it.
  const std::string code_key = key("code", vaxo_core::sha256_hex(code));
  const auto text = cache_->get_and_delete(code_key);
  auto rec = parse_json(text);
  if (!rec) throw OAuthError("invalid_grant", "Authorization code is invalid, expired or already used");
  if (str(*rec, "client_id") != client.client_id) throw OAuthError("invalid_grant", "Authorization code was issued to another client");
  const std::string redirect_uri = param(form, "redirect_uri");
  if ((rec->value("redirect_uri_provided_explicitly", true) || !redirect_uri.empty()) &&
      redirect_uri != str(*rec, "redirect_uri")) {
    throw OAuthError("invalid_grant", "redirect_uri does not match the authorization request");
  }
  if (!pkce_text(verifier) || !vaxo_core::constant_time_equals(s256(verifier), str(*rec, "code_challenge"))) {
    throw OAuthError("invalid_grant", "PKCE verification failed");
  }
  try {
    return issue_tokens(client.client_id, str_list(*rec, "scopes"), str(*rec, "upstream_id"), rec->value("resource", Json()));
  } catch (const UnavailableError&) {
    // Not answered: the client may use its code again.
    restore_consumed(code_key, *text, *rec, options_.code_lifetime);
    throw;
  }
}

Json OAuthProxy::refresh_token_grant(const OAuthClientInformationFull& client, const QueryParams& form) {
  const std::string refresh = param(form, "refresh_token");
  if (refresh.empty()) throw OAuthError("invalid_request", "refresh_token is required");
  const std::string rkey = key("refresh", vaxo_core::sha256_hex(refresh));
  auto peek = parse_json(cache_->get(rkey));
  if (!peek || str(*peek, "client_id") != client.client_id) {
    throw OAuthError("invalid_grant", "Refresh token is invalid or expired");
  }
  const auto text = cache_->get_and_delete(rkey);  // rotation: single use
  auto rec = parse_json(text);
  if (!rec) throw OAuthError("invalid_grant", "Refresh token is invalid or expired");
  std::vector<std::string> scopes = str_list(*rec, "scopes");
  if (auto asked = param(form, "scope"); !asked.empty()) {
    auto wanted = split_scopes(asked);
    for (const auto& s : wanted) {
      if (!contains(scopes, s)) throw OAuthError("invalid_scope", "Requested scope exceeds the original grant");
    }
    scopes = wanted;
  }
  try {
    const std::string upstream_id = str(*rec, "upstream_id");
    auto up = load_upstream(upstream_id);
    if (!up) throw OAuthError("invalid_grant", "Refresh token is invalid or expired");
    if (up->contains("refresh_token")) {
      QueryParams f;
      f.add("grant_type", "refresh_token");
      f.add("refresh_token", str(*up, "refresh_token"));
      f.add("client_id", options_.upstream_client_id);
      f.add("client_secret", options_.upstream_client_secret);
      Json answer;
      try {
        answer = token_request_upstream(f);
      } catch (const UnavailableError&) {
        throw;
      } catch (const std::exception& e) {
        logger()->warn("Upstream token refresh failed: {}", e.what());
        throw OAuthError("invalid_grant", "The identity provider refused to refresh the token");
      }
      store_upstream(upstream_id, upstream_record(answer, &*up));
    } else if (up->contains("expires_at") && (*up)["expires_at"].get<std::int64_t>() <= unix_now()) {
      throw OAuthError("invalid_grant", "The upstream grant has expired");
    }
    return issue_tokens(client.client_id, scopes, upstream_id, rec->value("resource", Json()));
  } catch (const UnavailableError&) {
    // Not answered: the client keeps its refresh token, to try again.
    restore_consumed(rkey, *text, *rec, options_.refresh_token_lifetime);
    throw;
  }
}

}  // namespace vaxo_mcp
