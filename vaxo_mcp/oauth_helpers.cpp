#include "vaxo_mcp/oauth_helpers.h"

#include <algorithm>
#include <cctype>

#include "vaxo_core/crypto.h"
#include "vaxo_core/logging.h"
#include "vaxo_json/parse.h"
#include "vaxo_mcp/unavailable.h"

namespace vaxo_mcp::oauth {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = vaxo_core::get_logger("vaxo_mcp.oauth");
  return log;
}

using vaxo_web::QueryParams;
using vaxo_web::Request;
using vaxo_web::Response;

Response oauth_error(const std::string& error, const std::string& description, int status) {
  auto r = Response::json(Json{{"error", error}, {"error_description", description}}, status);
  r.set_header("Cache-Control", "no-store");
  r.set_header("Pragma", "no-cache");
  return r;
}

Response oauth_error(const OAuthError& e) { return oauth_error(e.error(), e.what(), e.status()); }

Response oauth_unavailable() {
  return retry_later(oauth_error("temporarily_unavailable", vaxo_core::kServiceUnavailableText, 503));
}

std::string with_query(const std::string& url, const QueryParams& params) {
  if (params.empty()) return url;
  auto hash = url.find('#');
  std::string base = hash == std::string::npos ? url : url.substr(0, hash);
  return base + (base.find('?') == std::string::npos ? "?" : "&") + params.encode();
}

Response redirect_error(const std::string& redirect_uri, const std::string& error, const std::string& description,
                        const std::string& state) {
  QueryParams q;
  q.add("error", error);
  q.add("error_description", description);
  if (!state.empty()) q.add("state", state);
  return Response::redirect(with_query(redirect_uri, q), 302);
}

Response redirect_unavailable(const std::string& redirect_uri, const std::string& state) {
  auto r = redirect_error(redirect_uri, "temporarily_unavailable", vaxo_core::kServiceUnavailableText, state);
  r.set_header("Cache-Control", "no-store");
  return r;
}

bool contains(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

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

}  // namespace vaxo_mcp::oauth
