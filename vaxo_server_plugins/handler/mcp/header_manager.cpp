/*
 * Works out the platform headers that accompany an MCP call. platform_headers looks first for a
 * record already kept in the request state, then reads a key straight from the request through
 * pairs_with_api_key, and otherwise goes through ensure_headers. That method looks up an earlier
 * map, splits a colon-joined key, and turns to the token mapper when no key is left. The
 * pair-based and the JSON-based split must keep the same rules, because platform_headers chooses
 * between them per request and its callers see one result.
 */
#include "vaxo_server_plugins/handler/mcp/header_manager.h"

#include <algorithm>
#include <optional>

#include <spdlog/spdlog.h>

#include "vaxo_core/infrastructure_error.h"
#include "vaxo_json/object_builder.h"
#include "vaxo_server_plugins/handler/mcp/auth/vaxo_token_mapper.h"
#include "vaxo_web/http_types.h"

namespace vaxo_server_plugins::handler::mcp {

namespace {

// The logger is chosen once, on the first call. A clone has the default logger's sinks and level
// as they are at that moment and is not registered under the name, so the static pointer keeps it.
std::shared_ptr<spdlog::logger> headers_logger() {
  static auto l = [] {
    const char* name = "vaxo_server_plugins.handler.mcp.header_manager";
    auto existing = spdlog::get(name);
    return existing ? existing : spdlog::default_logger()->clone(name);
  }();
  return l;
}

bool is_api_key_name(std::string_view name) { return vaxo_web::iequals(name, "x-api-key"); }

}  // namespace

vaxo_mcp::AccessTokenPtr safe_get_access_token() noexcept {
  try {
    // The function is noexcept, so an exception that got past this try would end the process; a
    // failed look-up therefore counts as no token.
    return vaxo_mcp::get_access_token();
  } catch (...) {
    return nullptr;
  }
}

bool has_api_key(const Json& headers) {
  if (!headers.is_object()) return false;
  for (const auto& [name, value] : headers.items()) {
    if (!is_api_key_name(name)) continue;
    // A text counts when it is not empty. Among other values null, false and an empty array count
    // as no key, while a number, even 0, counts as one.
    if (value.is_string() ? !value.get_ref<const std::string&>().empty()
                          : !(value.is_null() || value == false || (value.is_array() && value.empty())))
      return true;
  }
  return false;
}

Json process_colon_separated_api_key(const Json& headers) {
  Json out = headers.is_object() ? headers : Json::object();
  std::string key_name;
  const Json* key_value = nullptr;
  for (const auto& [name, value] : out.items()) {
    if (is_api_key_name(name)) {
      key_name = name;
      key_value = &value;
      break;
    }
  }
  if (key_value == nullptr || !key_value->is_string()) return out;
  // Copied because key_value points into out, and the assignment below overwrites that very text
  // while the token part is still needed. Only the first colon splits: "abc:def:ghi" gives the key
  // "abc" and "Bearer def:ghi".
  const std::string value = key_value->get<std::string>();
  const auto colon = value.find(':');
  if (value.empty() || colon == std::string::npos) return out;
  out[key_name] = value.substr(0, colon);
  for (const auto& [name, v] : out.items()) {
    (void)v;
    if (vaxo_web::iequals(name, "authorization")) return out;
  }
  out["Authorization"] = "Bearer " + value.substr(colon + 1);
  return out;
}

Json to_snake_case_header_dict(const Json& headers) {
  if (!headers.is_object()) return Json::object();
  vaxo_json::ObjectBuilder out(headers.size());
  for (const auto& [name, value] : headers.items()) {
    std::string key = vaxo_web::to_lower(name);
    for (auto& c : key)
      if (c == '-') c = '_';
    // Trimming follows the replacement, so " X-Api-Key " becomes "x_api_key"; a name of white
    // space alone becomes the empty name.
    const auto first = key.find_first_not_of(" \t\r\n\f\v");
    const auto last = key.find_last_not_of(" \t\r\n\f\v");
    key = first == std::string::npos ? std::string() : key.substr(first, last - first + 1);
    out.set(std::move(key), value);
  }
  return out.take();
}

Json headers_of_request(const vaxo_web::Request* request) {
  if (request == nullptr) return Json::object();
  vaxo_json::ObjectBuilder out(request->headers.size());
  vaxo_web::for_each_field(request->headers, [&](const std::string& name, const std::string& value) { out.set(name, value); });
  return out.take();
}

HttpHeaders::Pairs header_pairs(const Json& headers) {
  HttpHeaders::Pairs pairs;
  if (!headers.is_object()) return pairs;
  pairs.reserve(headers.size());
  for (const auto& [k, v] : headers.items()) pairs.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
  return pairs;
}

// http and exposed are built from the member pairs, since pairs_ has been moved from by then. This
// relies on pairs being declared first in the struct.
PlatformHeaders::PlatformHeaders(HttpHeaders::Pairs pairs_)
    : pairs(std::move(pairs_)),
      http(pairs),
      exposed(std::make_shared<const ExposedDefaultHeaders>(ExposedDefaultHeaders::from_headers(pairs))) {}

std::optional<HttpHeaders::Pairs> pairs_with_api_key(const vaxo_web::Headers& headers) {
  HttpHeaders::Pairs pairs;
  pairs.reserve(headers.size() + 1);
  vaxo_web::for_each_field(headers, [&](const std::string& name, const std::string& value) {
    // Names are compared with their letter case, as the keys of the JSON map are, so "X-Api-Key"
    // and "x-api-key" would stay two entries.
    auto same = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == name; });
    if (same != pairs.end()) {
      same->second = value;
    } else {
      pairs.emplace_back(name, value);
    }
  });
  bool has_key = false, has_authorization = false;
  std::string* first_key = nullptr;
  for (auto& [name, value] : pairs) {
    if (is_api_key_name(name)) {
      if (first_key == nullptr) first_key = &value;
      has_key = has_key || !value.empty();
    } else if (vaxo_web::iequals(name, "authorization")) {
      has_authorization = true;
    }
  }
  if (first_key != nullptr) {
    const auto colon = first_key->find(':');
    if (colon != std::string::npos) {
      // The token is copied before resize cuts it off. The key test is then repeated, as the cut
      // may empty the key: ":tok" leaves "", and without another key the result is nothing, so the
      // caller goes on to mint.
      std::string token = first_key->substr(colon + 1);
      first_key->resize(colon);
      has_key = false;
      for (const auto& [name, value] : pairs) has_key = has_key || (is_api_key_name(name) && !value.empty());
      // Appending may move the pairs in memory, so first_key must not be used after this line.
      if (!has_authorization) pairs.emplace_back("Authorization", "Bearer " + token);
    }
  }
  if (!has_key) return std::nullopt;
  return pairs;
}

std::shared_ptr<const PlatformHeaders> VaxoHeaderManager::platform_headers(vaxo_web::Request* request,
                                                                           const vaxo_mcp::AccessTokenPtr& access_token,
                                                                           vaxo_mcp::Context* ctx) const {
  using Kept = std::shared_ptr<const PlatformHeaders>;
  if (request != nullptr) {
    if (const Kept* kept = request->state.get_if<Kept>(PLATFORM_HEADERS_STATE_KEY)) return *kept;
  }
  Kept made;
  std::optional<HttpHeaders::Pairs> direct;
  // A map kept earlier takes precedence over the request's own key, so the direct reading is tried
  // only when there is none. The direct path stores just the finished record, not a header map.
  const Json cached = _get_cached_headers(access_token, ctx, request);
  if (cached.is_null() && request != nullptr) direct = pairs_with_api_key(request->headers);
  if (direct) {
    made = std::make_shared<const PlatformHeaders>(std::move(*direct));
  } else {
    made = std::make_shared<const PlatformHeaders>(
        header_pairs(ensure_headers(headers_of_request(request), access_token, ctx, request)));
  }
  if (request != nullptr) request->state.set(PLATFORM_HEADERS_STATE_KEY, made);
  return made;
}

VaxoHeaderManager::VaxoHeaderManager(std::shared_ptr<auth::VaxoTokenMapper> token_mapper)
    : _token_mapper(std::move(token_mapper)) {}

Json VaxoHeaderManager::ensure_headers(const Json& base_headers, const vaxo_mcp::AccessTokenPtr& access_token,
                                       vaxo_mcp::Context* ctx, vaxo_web::Request* request, bool enable_cache) const {
  if (enable_cache) {
    Json cached = _get_cached_headers(access_token, ctx, request);
    if (cached.is_object() && !cached.empty()) return cached;
  }
  // The split comes before the key test: ":tok" would pass the test unsplit, but afterwards it
  // holds an empty key and headers are minted.
  Json headers = process_colon_separated_api_key(base_headers.is_object() ? base_headers : Json::object());
  if (!has_api_key(headers)) {
    Json minted = _mint_headers(access_token);
    if (minted.is_object() && !minted.empty()) {
      headers_logger()->info("Minted VAXO headers for OAuth session");
      for (auto& [name, value] : minted.items()) headers[name] = value;
    } else {
      headers_logger()->info("Unable to mint VAXO headers; headers remain unchanged");
    }
  }
  // A map left without credentials is stored too. Unless it is empty, later calls with the same
  // token, context or request get it back and the mapper is not asked again.
  if (enable_cache) _cache_headers(headers, access_token, ctx, request);
  return headers;
}

Json VaxoHeaderManager::_mint_headers(const vaxo_mcp::AccessTokenPtr& access_token) const {
  // nullptr becomes a JSON null here, which ensure_headers tells from a map with is_object.
  if (!access_token || !_token_mapper) return nullptr;
  try {
    return _token_mapper->mint_headers(*access_token);
  } catch (const vaxo_core::InfrastructureError&) {
    throw;  // the store or the cache failed: the caller is not refused for it
  } catch (const std::exception& e) {
    headers_logger()->info("Failed to mint VAXO headers: {}", e.what());
    return nullptr;
  }
}

Json VaxoHeaderManager::_get_cached_headers(const vaxo_mcp::AccessTokenPtr& access_token,
                                            const vaxo_mcp::Context* ctx, const vaxo_web::Request* request) const {
  // An empty map counts as a miss, so the search goes on from the claims to the context and then
  // to the request.
  auto usable = [](const Json* j) { return j != nullptr && j->is_object() && !j->empty(); };
  if (access_token && access_token->claims.is_object() && !access_token->claims.empty()) {
    if (auto it = access_token->claims.find(VAXO_HEADERS_STATE_KEY);
        it != access_token->claims.end() && usable(&*it))
      return *it;
  }
  if (ctx != nullptr) {
    if (const Json* j = ctx->find_state(VAXO_HEADERS_STATE_KEY); usable(j)) return *j;
  }
  if (request != nullptr) {
    if (const Json* j = request->state.get_if<Json>(VAXO_HEADERS_STATE_KEY); usable(j)) return *j;
  }
  return nullptr;
}

void VaxoHeaderManager::_cache_headers(const Json& headers, const vaxo_mcp::AccessTokenPtr& access_token,
                                       vaxo_mcp::Context* ctx, vaxo_web::Request* request) const {
  if (request != nullptr) request->state.set(VAXO_HEADERS_STATE_KEY, headers);
  if (ctx != nullptr) ctx->set_state(VAXO_HEADERS_STATE_KEY, headers);
  // The claims are changed in the shared token record itself, so whoever holds the same record
  // sees the map. Claims that are not an object are left alone.
  if (access_token && access_token->claims.is_object()) access_token->claims[VAXO_HEADERS_STATE_KEY] = headers;
}

}  // namespace vaxo_server_plugins::handler::mcp
