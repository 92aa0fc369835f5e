/*
 * Builds, re-encodes and takes apart database URLs. A configuration's own url goes before its
 * separate fields, both for the URL to connect with and for the identifying text, and an empty url
 * counts as absent. Whole URLs are read with read_url, and one that it or port() refuses raises no
 * error here: encode_url_credentials hands the text back as it came, and parse_url_for_hash
 * answers nulls.
 */
#include "vaxo_server_plugins/sql/service/url.h"

#include <stdexcept>

#include "vaxo_core/text.h"
#include "vaxo_http/url.h"

namespace vaxo_server_plugins::sql::service {
namespace {

// Strings go in bare, because dump() would put JSON quotes round them. Numbers and nested values
// keep their JSON text, which form_encode then escapes.
std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

std::string form_encode(const ExtraConfig& map) {
  std::string out;
  for (const auto& [key, value] : map.entries.items()) {
    if (!out.empty()) out += '&';
    out += vaxo_http::query_form_encode_component(key);
    out += '=';
    out += vaxo_http::query_form_encode_component(value_text(value));
  }
  return out;
}

bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

std::string part_text(const Json& value) {
  if (value.is_null()) return "None";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace

std::string percent_decode(std::string_view text) {
  // Escaped bytes are decoded as UTF-8 with replacement; unescaped text stays as it is.
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out = vaxo_core::percent_decode(text);
  // Text that decoding left as it was skips the repair, so raw bytes that were not valid UTF-8 to
  // begin with are not replaced.
  return out == text ? out : vaxo_core::repair_utf8(out);
}

std::string SqlUrlService::encode_credentials(const std::optional<std::string>& credential) {
  return credential ? vaxo_http::url_encode(*credential) : std::string();
}

std::string SqlUrlService::encode_url_credentials(const std::string& url) {
  UrlParts parts;
  std::optional<std::uint16_t> port;
  try {
    parts = read_url(url);
    if (!given(parts.username) && !given(parts.password)) return url;
    // The port is read inside the try because port() can refuse its text too, and by then nothing
    // of the result has been written.
    port = parts.port();
  } catch (const std::invalid_argument&) {
    return url;
  }
  std::string out;
  out.reserve(url.size() + 16);
  if (!parts.scheme.empty()) out += parts.scheme + ":";
  out += "//";
  // Decoding first keeps an escape from being escaped twice: "p%40ss" becomes "p@ss" and then
  // "p%40ss" again, not "p%2540ss".
  if (given(parts.username)) out += encode_credentials(percent_decode(*parts.username));
  // The colon is written even when one credential is absent, so user "u" without a password gives
  // "u:@host".
  out += ':';
  if (given(parts.password)) out += encode_credentials(percent_decode(*parts.password));
  out += '@';
  if (parts.hostname) {
    // An IPv6 literal keeps its brackets, so that the result still reads as the same host.
    if (parts.ipv6) out += "[" + *parts.hostname + "]";
    else out += *parts.hostname;
  }
  // Port 0 is left out, just like an absent port.
  if (port && *port != 0) out += ":" + std::to_string(*port);
  out += parts.path;
  if (!parts.query.empty()) out += "?" + parts.query;
  if (!parts.fragment.empty()) out += "#" + parts.fragment;
  return out;
}

std::string SqlUrlService::build_url_from_config(const SqlConfig& configuration) {
  if (given(configuration.url)) return encode_url_credentials(*configuration.url);
  std::string out = configuration.driver.value_or("");
  out += "://";
  out += encode_credentials(configuration.username);
  out += ':';
  out += encode_credentials(configuration.password);
  out += '@';
  out += configuration.host.value_or("");
  out += ':';
  out += configuration.port ? std::to_string(*configuration.port) : std::string("None");
  out += '/';
  out += configuration.database.value_or("");
  if (configuration.extra_config) {
    const std::string query = form_encode(*configuration.extra_config);
    if (!query.empty()) out += "?" + query;
  }
  return out;
}

Json SqlUrlService::parse_url_for_hash(const std::string& url) {
  Json out = Json::object();
  try {
    const UrlParts parts = read_url(url);
    const auto port = parts.port();
    out["driver"] = parts.scheme;
    out["host"] = parts.hostname ? Json(*parts.hostname) : Json(nullptr);
    out["port"] = port ? Json(*port) : Json(nullptr);
    out["username"] = given(parts.username) ? Json(percent_decode(*parts.username)) : Json(nullptr);
    // Leading slashes are dropped: "/sales" gives "sales". For an empty path or one of slashes
    // alone the search finds nothing, and min() turns npos into the size, so substr gives ""
    // instead of throwing.
    out["database"] = parts.path.substr(std::min(parts.path.find_first_not_of('/'), parts.path.size()));
  } catch (const std::invalid_argument&) {
    out = Json::object();
    // The five keys must exist even on failure, since build_configuration_hash looks them up in a
    // const object, where [] does not add a missing key.
    for (const char* key : {"driver", "host", "port", "username", "database"}) out[key] = nullptr;
  }
  return out;
}

std::string SqlUrlService::build_configuration_hash(const SqlConfig& configuration) {
  if (given(configuration.identifier)) return *configuration.identifier;
  Json parts = Json::array();
  if (given(configuration.url)) {
    const Json components = parse_url_for_hash(*configuration.url);
    for (const char* key : {"driver", "host", "port", "username", "database"}) parts.push_back(components[key]);
  } else {
    // Only an absent field becomes null here. An empty user name stays "" in this branch, whereas
    // the URL branch turns it into null and so into "None".
    const auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    parts = Json::array({text(configuration.driver), text(configuration.host),
                         configuration.port ? Json(*configuration.port) : Json(nullptr), text(configuration.username),
                         text(configuration.database)});
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ':';
    out += part_text(parts[i]);
  }
  return out;
}

}  // namespace vaxo_server_plugins::sql::service
