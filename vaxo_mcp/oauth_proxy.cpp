#include "vaxo_mcp/oauth_proxy.h"

#include "vaxo_json/parse.h"
#include "vaxo_json/utf8.h"

#include <arpa/inet.h>

#include <algorithm>

#include "vaxo_core/crypto.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_core/logging.h"
#include "vaxo_http/client.h"
#include "vaxo_mcp/metadata.h"
#include "vaxo_mcp/server.h"

namespace vaxo_mcp {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = vaxo_core::get_logger("vaxo_mcp.oauth");
  return log;
}

using vaxo_web::QueryParams;
using vaxo_web::Request;
using vaxo_web::Response;

const std::vector<std::string> kAuthMethods{"none", "client_secret_post", "client_secret_basic"};
const std::vector<std::string> kGrantTypes{"authorization_code", "refresh_token"};

Response oauth_error(const std::string& error, const std::string& description, int status = 400) {
  auto r = Response::json(Json{{"error", error}, {"error_description", description}}, status);
  r.set_header("Cache-Control", "no-store");
  r.set_header("Pragma", "no-cache");
  return r;
}

Response oauth_error(const OAuthError& e) { return oauth_error(e.error(), e.what(), e.status()); }

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Whether a text shown to the user holds what could change how the text around it reads: a C0 or
// C1 control, DEL, a bidirectional mark, embedding, override or isolate (U+061C, U+200E,
// U+200F, U+202A-U+202E, U+2066-U+2069), or bytes that are not UTF-8.
bool has_display_controls(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto step = vaxo_json::utf8_step(s, i);
    if (!step.valid) return true;
    char32_t cp = 0;
    const auto lead = static_cast<unsigned char>(s[i]);
    if (step.length == 1) {
      cp = lead;
    } else {
      cp = lead & (0xFF >> (step.length + 1));
      for (std::size_t k = 1; k < step.length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
        (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) {
      return true;
    }
    i += step.length;
  }
  return false;
}

Response html_page(int status, const std::string& title, const std::string& body_html) {
  auto r = Response::html("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
                              "</title><style>body{font-family:sans-serif;max-width:36rem;margin:3rem auto;padding:0 1rem}"
                              "button{margin-right:.5rem;padding:.4rem 1.2rem}code{word-break:break-all}</style>"
                              "</head><body>" +
                              body_html + "</body></html>",
                          status);
  r.set_header("Cache-Control", "no-store");
  r.set_header("X-Frame-Options", "DENY");
  r.set_header("Content-Security-Policy", "frame-ancestors 'none'");
  return r;
}

Response error_page(int status, const std::string& message) {
  return html_page(status, "Authorization error", "<h1>Authorization error</h1><p>" + html_escape(message) + "</p>");
}

std::string with_query(const std::string& url, const QueryParams& params) {
  if (params.empty()) return url;
  auto hash = url.find('#');
  std::string base = hash == std::string::npos ? url : url.substr(0, hash);
  return base + (base.find('?') == std::string::npos ? "?" : "&") + params.encode();
}

// Redirect to the client's redirect URI with an error (RFC 6749 section 4.1.2.1).
Response redirect_error(const std::string& redirect_uri, const std::string& error, const std::string& description,
                        const std::string& state) {
  QueryParams q;
  q.add("error", error);
  q.add("error_description", description);
  if (!state.empty()) q.add("state", state);
  return Response::redirect(with_query(redirect_uri, q), 302);
}

bool contains(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

std::string scheme_of(std::string_view uri) {
  auto c = uri.find(':');
  if (c == std::string_view::npos || c == 0) return {};
  for (std::size_t i = 0; i < c; ++i) {
    char ch = uri[i];
    bool ok = std::isalpha(static_cast<unsigned char>(ch)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.'));
    if (!ok) return {};
  }
  return vaxo_web::to_lower(uri.substr(0, c));
}

// An http(s) URI's parts: host (lower-cased, IPv6 in brackets), port text and what follows
// the authority. Nothing when it is not "http(s)://host[:port]...", or names user information
// or holds a backslash (which browsers read as "/", so the host they reach would be another).
struct WebUri {
  std::string scheme, host, port, rest;
};

std::optional<WebUri> split_web_uri(std::string_view uri) {
  WebUri u;
  u.scheme = scheme_of(uri);
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
  auto rest = uri.substr(u.scheme.size() + 1);
  if (!rest.starts_with("//") || rest.find('\\') != std::string_view::npos) return std::nullopt;
  rest.remove_prefix(2);
  const auto end = rest.find_first_of("/?#");
  const auto authority = rest.substr(0, end);
  if (end != std::string_view::npos) u.rest = std::string(rest.substr(end));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]" || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // A port names one of 1-65535 (none given: the scheme's own).
  if (!port.empty() && (std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535)) return std::nullopt;
  u.host = vaxo_web::to_lower(host);
  u.port = std::string(port);
  return u;
}

// A private-use scheme (RFC 8252 7.1): a domain name of the app's maker, its labels reversed
// ("com.example.app"): two labels or more, each of letters, digits and inner hyphens, so
// that "https.:", "javascript.:" and the like are none.
bool reverse_domain_scheme(std::string_view scheme) {
  std::size_t labels = 0;
  for (std::size_t start = 0; start <= scheme.size(); ++labels) {
    const std::size_t dot = std::min(scheme.find('.', start), scheme.size());
    const std::string_view label = scheme.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; })) {
      return false;
    }
    start = dot + 1;
  }
  return labels >= 2;
}

// A redirect URI a sign-in may use (OAuth 2.1, RFC 8252): https; http to a loopback host (a
// native app listening on this machine); or a native app's private-use scheme in reverse-domain
// form ("com.example.app:/cb"), without user information. Never with a fragment, a backslash
// (which browsers read as "/"), white space, control or bidirectional-formatting characters.
bool valid_redirect_uri(std::string_view uri) {
  if (uri.find_first_of("#\\") != std::string_view::npos) return false;
  for (char c : uri) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  if (has_display_controls(uri)) return false;
  const std::string scheme = scheme_of(uri);
  if (scheme == "http" || scheme == "https") {
    auto web = split_web_uri(uri);
    return web && (scheme == "https" || is_loopback_host(web->host));
  }
  if (!reverse_domain_scheme(scheme) || uri.size() <= scheme.size() + 1) return false;
  const std::string_view rest = uri.substr(scheme.size() + 1);
  if (rest.starts_with("//")) {
    const std::string_view authority = rest.substr(2, rest.find_first_of("/?", 2) - 2);
    if (authority.find('@') != std::string_view::npos) return false;
  }
  return true;
}

// Whether an authorization request's redirect URI is one the client registered: the same text,
// or a loopback one that differs only in its port (RFC 8252 7.3, OAuth 2.1: a native app gets
// its port from the system when it starts listening).
bool redirect_uri_registered(const std::vector<std::string>& registered, const std::string& asked) {
  if (std::find(registered.begin(), registered.end(), asked) != registered.end()) return true;
  const auto a = split_web_uri(asked);
  if (!a || a->scheme != "http" || !is_loopback_host(a->host)) return false;
  return std::any_of(registered.begin(), registered.end(), [&](const std::string& r) {
    const auto u = split_web_uri(r);
    return u && u->scheme == "http" && u->host == a->host && u->rest == a->rest;
  });
}

bool pkce_text(std::string_view s) {
  if (s.size() < 43 || s.size() > 128) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

std::string s256(std::string_view verifier) { return vaxo_core::base64url_encode(vaxo_core::sha256(verifier)); }

std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> str_list(const Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::optional<Json> parse_json(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return vaxo_json::parse(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Fields of a GET query or a POST form.
QueryParams request_params(const Request& request) {
  if (request.method == "POST") {
    try {
      return request.form().fields;
    } catch (const std::exception&) {
      return {};
    }
  }
  return request.query;
}

std::string param(const QueryParams& p, std::string_view name) {
  auto v = p.get(name);
  return v ? std::string(*v) : std::string();
}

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

// The address a registration is counted against.
std::string client_address(const Request& request) {
  if (request.trust_proxy) {
    if (auto f = request.header("x-forwarded-for")) {
      std::string_view v = *f;
      v = v.substr(v.rfind(',') == std::string_view::npos ? 0 : v.rfind(',') + 1);
      auto b = v.find_first_not_of(" \t");
      if (b != std::string_view::npos) return std::string(v.substr(b, v.find_last_not_of(" \t") - b + 1));
    }
  }
  return request.client.host;
}

// The group of a bounded table's entry: the network it came from, or the client it is for.
std::string network_group(const std::string& network) { return vaxo_core::CacheService::build_key("network", network); }
std::string client_group(const std::string& client_id) { return vaxo_core::CacheService::build_key("client", client_id); }

std::vector<OAuthProxy::HeldGroup> groups_of(const OAuthClientInformationFull& client) {
  if (!client.registration_network) return {};
  return {{network_group(*client.registration_network)}};
}

// A pending authorization's groups: its network (when the record names one), its client, and
// that network's share of the client's.
std::vector<OAuthProxy::HeldGroup> groups_of_txn(const Json& txn) {
  std::vector<OAuthProxy::HeldGroup> groups;
  const std::string network = str(txn, "network");
  const std::string client_id = str(txn, "client_id");
  if (!network.empty()) groups.push_back({network_group(network)});
  groups.push_back({client_group(client_id)});
  if (!network.empty()) {
    groups.push_back({vaxo_core::CacheService::build_key("client", client_id, "network", network), true});
  }
  return groups;
}

}  // namespace

std::string client_network(std::string_view address) {
  std::string a(address);
  if (a.starts_with('[')) {
    a = a.substr(1, a.find(']') - 1);  // "[v6]" or "[v6]:port"
  } else if (std::count(a.begin(), a.end(), ':') == 1) {
    a.resize(a.find(':'));  // "v4:port"
  }
  if (const auto zone = a.find('%'); zone != std::string::npos) a.resize(zone);
  unsigned char bytes[16] = {};
  auto v4_network = [](const unsigned char* b) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + ".0/24";
  };
  if (::inet_pton(AF_INET, a.c_str(), bytes) == 1) return v4_network(bytes);
  if (::inet_pton(AF_INET6, a.c_str(), bytes) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(kMapped), std::end(kMapped), bytes)) return v4_network(bytes + 12);
    std::fill(bytes + 8, bytes + 16, 0);
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, bytes, text, sizeof text);
    return std::string(text) + "/64";
  }
  return vaxo_web::to_lower(address);
}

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
  // "registration_slot" was stored by earlier versions, which kept registrations in a ring.
  static const std::vector<std::string> known{"redirect_uris", "token_endpoint_auth_method", "grant_types",
                                              "response_types", "scope", "client_name", "client_id",
                                              "client_secret", "client_id_issued_at", "client_secret_expires_at",
                                              "client_secret_hash", "registration_network", "registration_slot"};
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
  renew_hold(Table::registrations, client.client_id, groups_of(client), options_.client_lifetime);
}

long long OAuthProxy::capacity(Table table) const {
  return table == Table::registrations ? options_.max_registrations : options_.max_pending_authorizations;
}

std::vector<std::string> OAuthProxy::held_keys(Table table, const std::vector<HeldGroup>& groups) const {
  const char* name = table == Table::registrations ? "clients" : "pending";
  std::vector<std::string> keys{key("held", name)};
  for (const auto& g : groups) keys.push_back(key("held", vaxo_core::CacheService::build_key(name, g.name)));
  return keys;
}

bool OAuthProxy::hold(Table table, const std::string& member, const std::vector<HeldGroup>& groups,
                      std::chrono::seconds lifetime) {
  if (capacity(table) <= 0) return true;  // unbounded
  const auto places = static_cast<std::size_t>(capacity(table));
  const auto keys = held_keys(table, groups);
  const std::size_t held = cache_->expiring_set_size(keys.front());
  if (held >= places) return false;
  // A group may hold no more than the room the table has left: as the table fills, the groups
  // holding the most are refused first, and one holding nothing gets in while any room is left.
  // A group's shares (a client's entries by network) are bounded the same way within it: a share
  // may hold no more than the room its group has left, so that as a client fills up, the
  // networks holding the most of its entries are refused first, and one holding none of them
  // gets in while the table has room. The group itself is then bounded through its shares.
  // Concurrent requests may each see the room before the others took theirs; the table's own
  // bound is exact.
  const std::size_t room = places - held;
  std::size_t taken = 1;
  std::size_t group_room = room;  // the room left in the group a share is of
  for (; taken < keys.size(); ++taken) {
    const HeldGroup& group = groups[taken - 1];
    const bool has_shares = taken < groups.size() && groups[taken].share_of_previous;
    std::size_t limit = group.share_of_previous ? std::max<std::size_t>(1, group_room) : room;
    if (has_shares) limit = places;
    const auto members = cache_->add_to_expiring_set(keys[taken], member, lifetime.count(), limit);
    if (!members) break;
    if (has_shares) group_room = room > *members - 1 ? room - (*members - 1) : 0;
  }
  if (taken == keys.size() && cache_->add_to_expiring_set(keys.front(), member, lifetime.count(), places)) return true;
  for (std::size_t i = 1; i < taken; ++i) cache_->remove_from_expiring_set(keys[i], member);
  return false;
}

void OAuthProxy::renew_hold(Table table, const std::string& member, const std::vector<HeldGroup>& groups,
                            std::chrono::seconds lifetime) {
  if (capacity(table) <= 0) return;
  // A member already held takes its new lifetime whatever the room; one that is not (kept by an
  // earlier version) is counted from now on when there is room.
  for (const auto& k : held_keys(table, groups)) {
    cache_->add_to_expiring_set(k, member, lifetime.count(), static_cast<std::size_t>(capacity(table)));
  }
}

void OAuthProxy::release(Table table, const std::string& member, const std::vector<HeldGroup>& groups) {
  if (capacity(table) <= 0) return;
  for (const auto& k : held_keys(table, groups)) cache_->remove_from_expiring_set(k, member);
}

bool OAuthProxy::take_rate_slot(const std::string& network, const char* kind) {
  const long long limit = options_.registrations_per_minute;
  if (limit <= 0) return true;
  const std::string k = key(kind, vaxo_core::CacheService::build_key(network, unix_now() / 60));
  // A full window is refused without writing, so refused requests cost one read; the merge
  // decides among concurrent ones.
  if (auto current = cache_->get(k)) {
    Json list = vaxo_json::parse_or_discarded(*current);
    if (list.is_array() && static_cast<long long>(list.size()) >= limit) return false;
  }
  return static_cast<long long>(cache_->merge_into_list(k, {vaxo_core::random_token(12)}, 120).size()) <= limit;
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
                            "client_secret_hash", "registration_network", "registration_slot"}) {
        body.erase(k);
      }
    }
    auto info = OAuthClientInformationFull::from_json(body);
    // The consent page shows the name to the user in a sentence of ours.
    if (info.client_name && has_display_controls(*info.client_name)) {
      throw OAuthError("invalid_client_metadata",
                       "client_name must not hold control or bidirectional formatting characters");
    }
    if (contains(info.grant_types, "authorization_code") && !contains(info.response_types, "code")) {
      info.response_types.push_back("code");
    }
    info.client_id = vaxo_core::uuid4();
    info.client_id_issued_at = unix_now();
    if (info.token_endpoint_auth_method != "none") {
      info.client_secret = vaxo_core::random_token(32);
      info.client_secret_expires_at = 0;
    }
    const std::string network = client_network(client_address(request));
    if (!take_rate_slot(network, "register_rate")) {
      auto r = oauth_error("too_many_requests", "Too many registrations from this network; try again in a minute", 429);
      r.set_header("Retry-After", std::to_string(60 - unix_now() % 60));
      return r;
    }
    info.registration_network = network;
    const auto groups = groups_of(info);
    if (!hold(Table::registrations, info.client_id, groups, options_.client_lifetime)) {
      logger()->debug("Client registration from {} refused: the registrations kept are bounded", network);
      auto r = oauth_error("too_many_requests", "Too many client registrations are kept; try again later", 429);
      r.set_header("Retry-After", "3600");
      return r;
    }
    try {
      register_client(info);
    } catch (...) {
      release(Table::registrations, info.client_id, groups);
      throw;
    }
    Json answer = info.to_json();
    auto r = Response::json(answer, 201);
    r.set_header("Cache-Control", "no-store");
    return r;
  } catch (const OAuthError& e) {
    return oauth_error(e);
  }
}

// ----- authorization -------------------------------------------------------------------
Response OAuthProxy::handle_authorize(Request& request) {
  if (request.method == "POST" && request.body.size() > kMaxAuthorizeBytes) {
    return oauth_error("invalid_request",
                       "The authorization request must not exceed " + std::to_string(kMaxAuthorizeBytes) + " bytes",
                       413);
  }
  QueryParams p = request_params(request);
  // What a pending authorization keeps from the request is capped, and refused whole beyond.
  for (const char* field : {"state", "resource", "scope"}) {
    if (auto v = p.get(field); v && v->size() > kMaxAuthorizeFieldBytes) {
      return oauth_error("invalid_request", std::string(field) + " is longer than " +
                                                std::to_string(kMaxAuthorizeFieldBytes) + " bytes");
    }
  }
  const std::string client_id = param(p, "client_id");
  if (client_id.empty()) return oauth_error("invalid_request", "client_id is required");
  auto loaded = load_client(client_id);
  if (!loaded) return oauth_error("invalid_client", "Client ID not found", 400);
  const OAuthClientInformationFull* client = &loaded->first;

  std::string redirect_uri = param(p, "redirect_uri");
  const bool explicit_redirect = !redirect_uri.empty();
  if (!explicit_redirect) {
    if (client->redirect_uris.size() != 1) return oauth_error("invalid_request", "redirect_uri is required");
    redirect_uri = client->redirect_uris.front();
  } else if (!redirect_uri_registered(client->redirect_uris, redirect_uri)) {
    return oauth_error("invalid_request", "Redirect URI not registered for client");
  }
  // From here on errors go back to the client's redirect URI.
  const std::string state = param(p, "state");
  if (param(p, "response_type") != "code") {
    return redirect_error(redirect_uri, "unsupported_response_type", "Only response_type=code is supported", state);
  }
  const std::string challenge = param(p, "code_challenge");
  const std::string method = param(p, "code_challenge_method");
  if (challenge.empty()) return redirect_error(redirect_uri, "invalid_request", "code_challenge is required", state);
  if (method != "S256") {
    return redirect_error(redirect_uri, "invalid_request", "code_challenge_method must be S256", state);
  }
  if (challenge.size() != 43 || !pkce_text(challenge) || challenge.find_first_of(".~") != std::string::npos) {
    return redirect_error(redirect_uri, "invalid_request", "Malformed code_challenge", state);
  }
  std::vector<std::string> scopes = split_scopes(param(p, "scope"));
  if (scopes.empty() && client->scope) scopes = split_scopes(*client->scope);

  Json txn = Json::object();
  txn["client_id"] = client_id;
  txn["redirect_uri"] = redirect_uri;
  txn["redirect_uri_provided_explicitly"] = explicit_redirect;
  txn["code_challenge"] = challenge;
  txn["code_challenge_method"] = "S256";
  txn["state"] = state;
  txn["scopes"] = scopes;
  if (auto r = p.get("resource")) txn["resource"] = std::string(*r);
  txn["csrf_token"] = vaxo_core::random_token(24);
  txn["upstream_code_verifier"] = vaxo_core::random_token(48);
  txn["upstream_redirect_uri"] = issuer(request) + options_.redirect_path;
  txn["consented"] = false;
  txn["created_at"] = unix_now();
  const std::string network = client_network(client_address(request));
  txn["network"] = network;
  if (!take_rate_slot(network, "authorize_rate")) {
    auto r = oauth_error("too_many_requests", "Too many authorization requests from this network; try again in a minute",
                         429);
    r.set_header("Retry-After", std::to_string(60 - unix_now() % 60));
    return r;
  }
  const std::string txn_id = vaxo_core::random_token(24);
  if (!hold(Table::pending, txn_id, groups_of_txn(txn), options_.transaction_lifetime)) {
    logger()->debug("Authorization from {} refused: the pending ones kept are bounded", network);
    auto r = oauth_error("too_many_requests", "Too many authorizations are pending; try again later", 429);
    r.set_header("Retry-After", "60");
    return r;
  }
  renew_client(loaded->first, loaded->second);
  cache_->set(key("txn", txn_id), txn.dump(), options_.transaction_lifetime.count());
  return Response::redirect(request.root_path + "/consent?txn_id=" + vaxo_web::percent_encode(txn_id), 302);
}

Response OAuthProxy::handle_consent_page(Request& request) {
  const std::string txn_id = param(request.query, "txn_id");
  auto txn = parse_json(txn_id.empty() ? std::nullopt : cache_->get(key("txn", txn_id)));
  if (!txn) return error_page(400, "This authorization request has expired or is unknown. Please start again.");
  auto client = get_client(str(*txn, "client_id"));
  const std::string name = client && client->client_name ? *client->client_name : str(*txn, "client_id");
  // What the client gave is isolated from the sentences around it (<bdi>, and first-strong
  // isolates in the title), so that no text of its own reorders ours.
  const auto isolated = [](std::string_view text) { return "<bdi>" + html_escape(text) + "</bdi>"; };
  std::string scopes_html;
  for (const auto& s : str_list(*txn, "scopes")) scopes_html += "<li><code>" + isolated(s) + "</code></li>";
  const std::string csrf = str(*txn, "csrf_token");
  std::string body = "<h1>Authorize " + isolated(name) + "</h1>" + "<p>The application <strong>" + isolated(name) +
                     "</strong> asks to access this server on your behalf.</p>";
  if (!scopes_html.empty()) body += "<p>Requested scopes:</p><ul>" + scopes_html + "</ul>";
  body += "<p>After you sign in you will be sent back to <code>" + isolated(str(*txn, "redirect_uri")) + "</code>.</p>";
  body += "<form method=\"post\" action=\"" + html_escape(request.root_path + "/consent/submit") + "\">" +
          "<input type=\"hidden\" name=\"txn_id\" value=\"" + html_escape(txn_id) + "\">" +
          "<input type=\"hidden\" name=\"csrf_token\" value=\"" + html_escape(csrf) + "\">" +
          "<button type=\"submit\" name=\"action\" value=\"approve\">Allow</button>" +
          "<button type=\"submit\" name=\"action\" value=\"deny\">Deny</button></form>";
  auto r = html_page(200, "Authorize \u2068" + name + "\u2069", body);
  vaxo_web::CookieOptions co;
  co.max_age = options_.transaction_lifetime.count();
  co.httponly = true;
  co.secure = request.scheme == "https";
  co.samesite = "lax";
  r.set_cookie("vaxo_mcp_consent", csrf, co);
  return r;
}

Response OAuthProxy::handle_consent_submit(Request& request) {
  QueryParams form = request_params(request);
  const std::string txn_id = param(form, "txn_id");
  auto txn = parse_json(txn_id.empty() ? std::nullopt : cache_->get(key("txn", txn_id)));
  if (!txn) return error_page(400, "This authorization request has expired or is unknown. Please start again.");
  const std::string expected = str(*txn, "csrf_token");
  const std::string given = param(form, "csrf_token");
  auto cookie = request.cookies().find("vaxo_mcp_consent");
  const bool cookie_ok = cookie != request.cookies().end() && vaxo_core::constant_time_equals(cookie->second, expected);
  if (expected.empty() || !vaxo_core::constant_time_equals(given, expected) || !cookie_ok) {
    return error_page(403, "The consent form is invalid or has expired. Please start again.");
  }
  if (param(form, "action") != "approve") {
    cache_->delete_(key("txn", txn_id));
    release(Table::pending, txn_id, groups_of_txn(*txn));
    return redirect_error(str(*txn, "redirect_uri"), "access_denied", "The user denied the request", str(*txn, "state"));
  }
  (*txn)["consented"] = true;
  cache_->set(key("txn", txn_id), txn->dump(), options_.transaction_lifetime.count());
  renew_hold(Table::pending, txn_id, groups_of_txn(*txn), options_.transaction_lifetime);
  auto r = Response::redirect(_build_upstream_authorize_url(txn_id, *txn), 302);
  r.delete_cookie("vaxo_mcp_consent");
  return r;
}

std::string OAuthProxy::_build_upstream_authorize_url(const std::string& txn_id, const Json& transaction) {
  QueryParams q;
  q.add("response_type", "code");
  q.add("client_id", options_.upstream_client_id);
  q.add("redirect_uri", str(transaction, "upstream_redirect_uri"));
  q.add("state", txn_id);
  auto scopes = str_list(transaction, "scopes");
  if (!scopes.empty()) q.add("scope", join_scopes(scopes));
  const std::string verifier = str(transaction, "upstream_code_verifier");
  if (!verifier.empty()) {
    q.add("code_challenge", s256(verifier));
    q.add("code_challenge_method", "S256");
  }
  for (const auto& [k, v] : options_.extra_authorize_params) q.add(k, v);
  return with_query(options_.upstream_authorization_endpoint, q);
}

Json OAuthProxy::token_request_upstream(const QueryParams& fields) const {
  vaxo_http::Client http;
  vaxo_http::Options o;
  o.timeout = options_.upstream_timeout;
  o.header("Accept", "application/json");
  vaxo_http::Params params;
  for (const auto& [k, v] : fields) params.emplace_back(k, v);
  auto res = http.post(options_.upstream_token_endpoint, vaxo_http::Body::form(params), o);
  if (!res.ok()) throw std::runtime_error("upstream token endpoint answered status " + std::to_string(res.status));
  Json j = res.json();
  if (!j.is_object() || !j.contains("access_token") || !j["access_token"].is_string()) {
    throw std::runtime_error("upstream token answer holds no access_token");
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

namespace {
Json upstream_record(const Json& answer, const Json* previous) {
  Json r = Json::object();
  r["access_token"] = answer["access_token"];
  if (answer.contains("refresh_token") && answer["refresh_token"].is_string()) {
    r["refresh_token"] = answer["refresh_token"];
  } else if (previous && previous->contains("refresh_token")) {
    r["refresh_token"] = (*previous)["refresh_token"];  // upstream kept the old one
  }
  std::int64_t expires_in = 0;
  if (auto e = answer.find("expires_in"); e != answer.end()) {
    if (e->is_number()) expires_in = e->get<std::int64_t>();
    else if (e->is_string()) {
      try {
        expires_in = std::stoll(e->get<std::string>());
      } catch (const std::exception&) {
      }
    }
  }
  if (expires_in > 0) r["expires_at"] = unix_now() + expires_in;
  if (answer.contains("scope")) r["scope"] = answer["scope"];
  if (answer.contains("id_token")) r["id_token"] = answer["id_token"];
  return r;
}
}  // namespace

Response OAuthProxy::handle_callback(Request& request) {
  const QueryParams p = request_params(request);
  const std::string txn_id = param(p, "state");
  auto txn = parse_json(txn_id.empty() ? std::nullopt : cache_->get_and_delete(key("txn", txn_id)));
  if (!txn) return error_page(400, "This authorization request has expired or is unknown. Please start again.");
  release(Table::pending, txn_id, groups_of_txn(*txn));
  const std::string redirect_uri = str(*txn, "redirect_uri");
  const std::string state = str(*txn, "state");
  if (!txn->value("consented", false)) {
    return error_page(400, "This authorization request was not approved.");
  }
  if (auto err = p.get("error")) {
    std::string e(*err);
    if (e != "access_denied" && e != "temporarily_unavailable") e = "server_error";
    return redirect_error(redirect_uri, e, "The identity provider did not authorize the request", state);
  }
  const std::string code = param(p, "code");
  if (code.empty()) return redirect_error(redirect_uri, "server_error", "The identity provider sent no code", state);

  Json answer;
  try {
    QueryParams f;
    f.add("grant_type", "authorization_code");
    f.add("code", code);
    f.add("redirect_uri", str(*txn, "upstream_redirect_uri"));
    f.add("client_id", options_.upstream_client_id);
    f.add("client_secret", options_.upstream_client_secret);
    f.add("code_verifier", str(*txn, "upstream_code_verifier"));
    answer = token_request_upstream(f);
  } catch (const std::exception& e) {
    logger()->warn("Upstream code exchange failed: {}", e.what());
    return redirect_error(redirect_uri, "server_error", "The identity provider's token exchange failed", state);
  }
  const std::string upstream_id = vaxo_core::random_token(24);
  store_upstream(upstream_id, upstream_record(answer, nullptr));

  const std::string our_code = vaxo_core::random_token(32);
  Json rec = Json::object();
  rec["client_id"] = (*txn)["client_id"];
  rec["redirect_uri"] = redirect_uri;
  rec["redirect_uri_provided_explicitly"] = txn->value("redirect_uri_provided_explicitly", true);
  rec["code_challenge"] = (*txn)["code_challenge"];
  rec["scopes"] = (*txn)["scopes"];
  rec["upstream_id"] = upstream_id;
  if (txn->contains("resource")) rec["resource"] = (*txn)["resource"];
  cache_->set(key("code", vaxo_core::sha256_hex(our_code)), rec.dump(), options_.code_lifetime.count());

  QueryParams q;
  q.add("code", our_code);
  if (!state.empty()) q.add("state", state);
  return Response::redirect(with_query(redirect_uri, q), 302);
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

    if (grant == "authorization_code") {
      const std::string code = param(form, "code");
      const std::string verifier = param(form, "code_verifier");
      if (code.empty()) throw OAuthError("invalid_request", "code is required");
      if (verifier.empty()) throw OAuthError("invalid_request", "code_verifier is required");
      // Single use: whoever reads it first consumes it.
      auto rec = parse_json(cache_->get_and_delete(key("code", vaxo_core::sha256_hex(code))));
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
      auto r = Response::json(issue_tokens(client.client_id, str_list(*rec, "scopes"), str(*rec, "upstream_id"),
                                           rec->value("resource", Json())));
      r.set_header("Cache-Control", "no-store");
      r.set_header("Pragma", "no-cache");
      return r;
    }

    // refresh_token
    const std::string refresh = param(form, "refresh_token");
    if (refresh.empty()) throw OAuthError("invalid_request", "refresh_token is required");
    const std::string rkey = key("refresh", vaxo_core::sha256_hex(refresh));
    auto peek = parse_json(cache_->get(rkey));
    if (!peek || str(*peek, "client_id") != client.client_id) {
      throw OAuthError("invalid_grant", "Refresh token is invalid or expired");
    }
    auto rec = parse_json(cache_->get_and_delete(rkey));  // rotation: single use
    if (!rec) throw OAuthError("invalid_grant", "Refresh token is invalid or expired");
    std::vector<std::string> scopes = str_list(*rec, "scopes");
    if (auto asked = param(form, "scope"); !asked.empty()) {
      auto wanted = split_scopes(asked);
      for (const auto& s : wanted) {
        if (!contains(scopes, s)) throw OAuthError("invalid_scope", "Requested scope exceeds the original grant");
      }
      scopes = wanted;
    }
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
      } catch (const std::exception& e) {
        logger()->warn("Upstream token refresh failed: {}", e.what());
        throw OAuthError("invalid_grant", "The identity provider refused to refresh the token");
      }
      store_upstream(upstream_id, upstream_record(answer, &*up));
    } else if (up->contains("expires_at") && (*up)["expires_at"].get<std::int64_t>() <= unix_now()) {
      throw OAuthError("invalid_grant", "The upstream grant has expired");
    }
    auto r = Response::json(issue_tokens(client.client_id, scopes, upstream_id, rec->value("resource", Json())));
    r.set_header("Cache-Control", "no-store");
    r.set_header("Pragma", "no-cache");
    return r;
  } catch (const OAuthError& e) {
    auto r = oauth_error(e);
    if (e.status() == 401) r.set_header("WWW-Authenticate", "Basic realm=\"oauth\"");
    return r;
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
