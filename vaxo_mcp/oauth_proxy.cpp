#include "vaxo_mcp/oauth_proxy.h"

#include <algorithm>

#include "vaxo_core/crypto.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_core/logging.h"
#include "vaxo_json/parse.h"
#include "vaxo_mcp/display_text.h"
#include "vaxo_mcp/metadata.h"
#include "vaxo_mcp/oauth_helpers.h"
#include "vaxo_mcp/redirect_uri.h"
#include "vaxo_mcp/unavailable.h"

namespace vaxo_mcp {

namespace {

using namespace oauth;
using vaxo_web::Request;
using vaxo_web::Response;

const std::vector<std::string> kAuthMethods{"none", "client_secret_post", "client_secret_basic"};
const std::vector<std::string> kGrantTypes{"authorization_code", "refresh_token"};

// Refuses client metadata over its caps (the body's size is checked before parsing).
void check_metadata_caps(const Json& body) {
  if (!body.is_object()) return;
  for (const auto& [k, v] : body.items()) {
    if (k.size() > kMaxMetadataFieldBytes) throw OAuthError("invalid_client_metadata", "A field name is too long");
    if (k == "redirect_uris" && v.is_array()) {
      if (v.size() > kMaxRedirectUris) {
        throw OAuthError("invalid_client_metadata",
                         "At most " + std::to_string(kMaxRedirectUris) + " redirect URIs may be registered");
      }
      for (const auto& u : v) {
        if (u.is_string() && u.get_ref<const std::string&>().size() > kMaxMetadataFieldBytes) {
          throw OAuthError("invalid_client_metadata",
                           "A redirect URI is longer than " + std::to_string(kMaxMetadataFieldBytes) + " bytes");
        }
      }
      continue;
    }
    const std::size_t size = v.is_string() ? v.get_ref<const std::string&>().size() : v.dump().size();
    if (size > kMaxMetadataFieldBytes) {
      throw OAuthError("invalid_client_metadata",
                       "Field " + k + " is longer than " + std::to_string(kMaxMetadataFieldBytes) + " bytes");
    }
  }
}

// Refuses a client_name the consent page could not show as a name in our sentence: one that
// could reorder the sentence, or longer than a line or two.
void check_client_name(const std::optional<std::string>& name) {
  if (!name) return;
  if (has_display_controls(*name)) {
    throw OAuthError("invalid_client_metadata",
                     "client_name must not hold control or bidirectional formatting characters");
  }
  if (code_point_count(*name) > kMaxClientNameCharacters) {
    throw OAuthError("invalid_client_metadata",
                     "client_name must not be longer than " + std::to_string(kMaxClientNameCharacters) + " characters");
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
Json OAuthClientInformationFull::to_json() const {
  Json j = Json::object();
  j["client_id"] = client_id;
  if (client_secret) j["client_secret"] = *client_secret;
  j["client_id_issued_at"] = client_id_issued_at;
  if (client_secret || client_secret_hash) j["client_secret_expires_at"] = client_secret_expires_at;
  j["redirect_uris"] = redirect_uris;
  j["token_endpoint_auth_method"] = token_endpoint_auth_method;
  j["grant_types"] = grant_types;
  j["response_types"] = response_types;
  if (scope) j["scope"] = *scope;
  if (client_name) j["client_name"] = *client_name;
  // Appended as they stand (their keys are an object's, so distinct): looking each up in turn
  // would cost the square of their number.
  std::size_t own = j.size();
  auto& members = j.get_ref<Json::object_t&>();
  for (const auto& [k, v] : extra.items()) {
    const auto mine = members.begin() + static_cast<std::ptrdiff_t>(own);
    if (std::find_if(members.begin(), mine, [&](const auto& m) { return m.first == k; }) == mine) members.emplace_back(k, v);
  }
  return j;
}

OAuthClientInformationFull OAuthClientInformationFull::from_json(const Json& json) {
  if (!json.is_object()) throw OAuthError("invalid_client_metadata", "Client metadata must be a JSON object");
  OAuthClientInformationFull c;
  auto uris = json.find("redirect_uris");
  if (uris == json.end() || !uris->is_array() || uris->empty()) {
    throw OAuthError("invalid_redirect_uri", "redirect_uris must be a non-empty list");
  }
  for (const auto& u : *uris) {
    if (!u.is_string() || !valid_redirect_uri(u.get<std::string>())) {
      throw OAuthError("invalid_redirect_uri", "Invalid redirect URI: " + (u.is_string() ? u.get<std::string>() : u.dump()));
    }
    c.redirect_uris.push_back(u.get<std::string>());
  }
  if (auto m = json.find("token_endpoint_auth_method"); m != json.end() && !m->is_null()) {
    if (!m->is_string() || !contains(kAuthMethods, m->get<std::string>())) {
      throw OAuthError("invalid_client_metadata", "Unsupported token_endpoint_auth_method");
    }
    c.token_endpoint_auth_method = m->get<std::string>();
  } else {
    c.token_endpoint_auth_method = "client_secret_basic";  // RFC 7591 default
  }
  if (auto g = json.find("grant_types"); g != json.end() && !g->is_null()) {
    if (!g->is_array()) throw OAuthError("invalid_client_metadata", "grant_types must be a list");
    c.grant_types.clear();
    for (const auto& v : *g) {
      if (!v.is_string() || !contains(kGrantTypes, v.get<std::string>())) {
        throw OAuthError("invalid_client_metadata", "Unsupported grant type");
      }
      c.grant_types.push_back(v.get<std::string>());
    }
  }
  if (auto r = json.find("response_types"); r != json.end() && !r->is_null()) {
    if (!r->is_array()) throw OAuthError("invalid_client_metadata", "response_types must be a list");
    c.response_types.clear();
    for (const auto& v : *r) {
      if (!v.is_string() || v.get<std::string>() != "code") {
        throw OAuthError("invalid_client_metadata", "Unsupported response type");
      }
      c.response_types.push_back("code");
    }
  }
  if (auto s = json.find("scope"); s != json.end() && !s->is_null()) {
    if (!s->is_string()) throw OAuthError("invalid_client_metadata", "scope must be a text");
    c.scope = s->get<std::string>();
  }
  if (auto n = json.find("client_name"); n != json.end() && n->is_string()) c.client_name = n->get<std::string>();
  c.client_id = str(json, "client_id");
  if (auto v = json.find("client_id_issued_at"); v != json.end() && v->is_number_integer()) c.client_id_issued_at = *v;
  if (auto v = json.find("client_secret_expires_at"); v != json.end() && v->is_number_integer()) {
    c.client_secret_expires_at = *v;
  }
  if (auto h = json.find("client_secret_hash"); h != json.end() && h->is_string()) c.client_secret_hash = h->get<std::string>();
  if (auto v = json.find("registration_network"); v != json.end() && v->is_string()) {
    c.registration_network = v->get<std::string>();
  }
  c.registration_networks = str_list(json, "registration_networks");
  // "registration_slot" was stored by earlier versions, which kept registrations in a ring.
  static const std::vector<std::string> known{"redirect_uris", "token_endpoint_auth_method", "grant_types",
                                              "response_types", "scope", "client_name", "client_id",
                                              "client_secret", "client_id_issued_at", "client_secret_expires_at",
                                              "client_secret_hash", "registration_network",
                                              "registration_networks", "registration_slot"};
  // Appended as they stand (their keys are an object's, so distinct): looking each up in turn
  // would cost the square of their number.
  auto& extra = c.extra.get_ref<Json::object_t&>();
  for (const auto& [k, v] : json.items())
    if (!contains(known, k)) extra.emplace_back(k, v);
  return c;
}

// ---------------------------------------------------------------------------------------
OAuthProxy::OAuthProxy(OAuthProxyOptions options)
    : AuthProvider(options.token_verifier ? options.token_verifier->required_scopes : std::vector<std::string>{},
                   options.base_url),
      _token_validator(options.token_verifier),
      options_(std::move(options)) {
  if (!_token_validator) throw std::invalid_argument("OAuthProxy needs a token verifier");
  cache_ = options_.cache ? options_.cache : std::make_shared<vaxo_core::InProcessCacheService>();
  encryption_ = options_.encryption ? options_.encryption : std::make_shared<const vaxo_core::EncryptionManager>();
  if (options_.client_registration_options) {
    client_registration_options = options_.client_registration_options;
  } else {
    ClientRegistrationOptions o;
    o.valid_scopes = options_.valid_scopes ? options_.valid_scopes : std::optional(_token_validator->required_scopes);
    if (o.valid_scopes && o.valid_scopes->empty()) o.valid_scopes.reset();
    client_registration_options = o;
  }
  if (options_.redirect_path.empty() || options_.redirect_path.front() != '/') {
    options_.redirect_path = "/" + options_.redirect_path;
  }
}

std::string OAuthProxy::key(const std::string& kind, const std::string& id) const {
  return options_.cache_prefix + ":" + kind + ":" + id;
}

std::string OAuthProxy::issuer(const Request& request) const { return public_base(base_url, request); }

std::vector<std::string> OAuthProxy::authorization_servers(const Request& request) const { return {issuer(request) + "/"}; }

std::vector<std::string> OAuthProxy::scopes_supported() const {
  if (options_.valid_scopes) return *options_.valid_scopes;
  return required_scopes;
}

Json OAuthProxy::authorization_server_metadata(const std::string& iss) const {
  Json d = Json::object();
  d["issuer"] = iss + "/";
  d["authorization_endpoint"] = iss + "/authorize";
  d["token_endpoint"] = iss + "/token";
  if (!client_registration_options || client_registration_options->enabled) d["registration_endpoint"] = iss + "/register";
  d["scopes_supported"] = scopes_supported();
  d["response_types_supported"] = Json::array({"code"});
  d["grant_types_supported"] = kGrantTypes;
  d["token_endpoint_auth_methods_supported"] = Json::array({"client_secret_post", "client_secret_basic", "none"});
  d["code_challenge_methods_supported"] = Json::array({"S256"});
  return d;
}

void OAuthProxy::add_routes(vaxo_web::App& app) {
  vaxo_web::RouteOptions o;
  o.include_in_schema = false;
  o.max_body_bytes = kMaxOAuthBodyBytes;  // refused before it is read, not after
  app.get("/.well-known/oauth-authorization-server", [this](Request& r) {
    auto res = Response::json(authorization_server_metadata(issuer(r)));
    res.set_header("Cache-Control", "public, max-age=3600");
    return res;
  }, o);
  if (!client_registration_options || client_registration_options->enabled) {
    app.post("/register", [this](Request& r) { return handle_register(r); }, o);
  }
  app.get("/authorize", [this](Request& r) { return handle_authorize(r); }, o);
  app.post("/authorize", [this](Request& r) { return handle_authorize(r); }, o);
  app.get("/consent", [this](Request& r) { return handle_consent_page(r); }, o);
  app.post("/consent/submit", [this](Request& r) { return handle_consent_submit(r); }, o);
  app.get(options_.redirect_path, [this](Request& r) { return handle_callback(r); }, o);
  app.post(options_.redirect_path, [this](Request& r) { return handle_callback(r); }, o);  // response_mode=form_post
  app.post("/token", [this](Request& r) { return handle_token(r); }, o);
}

// ----- registration --------------------------------------------------------------------
void OAuthProxy::register_client(OAuthClientInformationFull& info) {
  if (client_registration_options) {
    const auto& o = *client_registration_options;
    if ((!info.scope || info.scope->empty()) && !o.default_scopes.empty()) info.scope = join_scopes(o.default_scopes);
    if (o.valid_scopes && info.scope) {
      for (const auto& s : split_scopes(*info.scope)) {
        if (!contains(*o.valid_scopes, s)) throw OAuthError("invalid_client_metadata", "Requested scope is not valid: " + s);
      }
    }
  }
  if (info.client_id.empty()) throw OAuthError("invalid_client_metadata", "client_id is missing");
  Json stored = info.to_json();
  stored.erase("client_secret");
  if (info.client_secret) {
    stored["client_secret_hash"] = vaxo_core::sha256_hex(*info.client_secret);
    info.client_secret_hash = stored["client_secret_hash"].get<std::string>();
  }
  if (info.registration_network) stored["registration_network"] = *info.registration_network;
  if (!info.registration_networks.empty()) stored["registration_networks"] = info.registration_networks;
  cache_->set(key("client", info.client_id), stored.dump(), options_.client_lifetime.count());
}

std::optional<std::pair<OAuthClientInformationFull, std::string>> OAuthProxy::load_client(
    const std::string& client_id) const {
  if (client_id.empty()) return std::nullopt;
  auto text = cache_->get(key("client", client_id));
  auto j = parse_json(text);
  if (!j) return std::nullopt;
  try {
    return std::pair(OAuthClientInformationFull::from_json(*j), std::move(*text));
  } catch (const OAuthError&) {
    return std::nullopt;
  }
}

void OAuthProxy::renew_client(const OAuthClientInformationFull& client, const std::string& stored) {
  cache_->set(key("client", client.client_id), stored, options_.client_lifetime.count());
  hold(Table::registrations, client.client_id, path_of(client), options_.client_lifetime);
}


std::optional<OAuthClientInformationFull> OAuthProxy::get_client(const std::string& client_id) const {
  auto loaded = load_client(client_id);
  if (!loaded) return std::nullopt;
  return std::move(loaded->first);
}

Response OAuthProxy::handle_register(Request& request) {
  if (request.body.size() > kMaxRegistrationBytes) {
    return oauth_error("invalid_client_metadata",
                       "Client metadata must not exceed " + std::to_string(kMaxRegistrationBytes) + " bytes", 413);
  }
  Json body;
  try {
    body = vaxo_json::parse(request.body);
  } catch (const std::exception&) {
    return oauth_error("invalid_client_metadata", "The body must be JSON client metadata");
  }
  try {
    check_metadata_caps(body);
    if (body.is_object()) {
      // What we issue is ours to decide.
      for (const char* k : {"client_id", "client_secret", "client_id_issued_at", "client_secret_expires_at",
                            "client_secret_hash", "registration_network", "registration_networks",
                            "registration_slot"}) {
        body.erase(k);
      }
    }
    auto info = OAuthClientInformationFull::from_json(body);
    // The consent page shows the name to the user in a sentence of ours.
    check_client_name(info.client_name);
    if (contains(info.grant_types, "authorization_code") && !contains(info.response_types, "code")) {
      info.response_types.push_back("code");
    }
    info.client_id = vaxo_core::uuid4();
    info.client_id_issued_at = unix_now();
    if (info.token_endpoint_auth_method != "none") {
      info.client_secret = vaxo_core::random_token(32);
      info.client_secret_expires_at = 0;
    }
    const std::vector<std::string> networks = client_networks(client_address(request));
    const std::string& network = networks.front();
    if (!take_rate_slot(networks, "register_rate")) {
      auto r = oauth_error("too_many_requests", "Too many registrations from this network; try again in a minute", 429);
      r.set_header("Retry-After", std::to_string(60 - unix_now() % 60));
      return r;
    }
    info.registration_network = network;
    info.registration_networks = networks;
    if (!hold(Table::registrations, info.client_id, path_of(info), options_.client_lifetime)) {
      logger()->debug("Client registration from {} refused: the registrations kept are bounded", network);
      auto r = oauth_error("too_many_requests", "Too many client registrations are kept; try again later", 429);
      r.set_header("Retry-After", "3600");
      return r;
    }
    try {
      register_client(info);
    } catch (...) {
      release_after_failure(Table::registrations, info.client_id);
      throw;
    }
    Json answer = info.to_json();
    auto r = Response::json(answer, 201);
    r.set_header("Cache-Control", "no-store");
    return r;
  } catch (const OAuthError& e) {
    return oauth_error(e);
  } catch (const UnavailableError& e) {
    log_unavailable("Client registration", e);
    return oauth_unavailable();
  }
}

// ----- verification --------------------------------------------------------------------
AccessTokenPtr OAuthProxy::verify_token(const std::string& token) {
  if (token.empty()) return nullptr;
  auto rec = parse_json(cache_->get(key("access", vaxo_core::sha256_hex(token))));
  if (!rec) return nullptr;
  const std::int64_t exp = rec->value("expires_at", std::int64_t{0});
  if (exp <= unix_now()) return nullptr;
  auto up = load_upstream(str(*rec, "upstream_id"));
  if (!up) return nullptr;
  auto verified = _token_validator->verify_token(str(*up, "access_token"));
  if (!verified) return nullptr;
  auto out = std::make_shared<AccessToken>(*verified);
  out->token = token;
  out->client_id = str(*rec, "client_id");
  if (!out->expires_at || *out->expires_at > exp) out->expires_at = exp;
  if (rec->contains("resource") && (*rec)["resource"].is_string()) out->resource = (*rec)["resource"].get<std::string>();
  return out;
}

}  // namespace vaxo_mcp
