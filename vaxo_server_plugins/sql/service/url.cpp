#include "vaxo_server_plugins/sql/service/url.h"

#include <stdexcept>

#include "vaxo_core/text.h"

namespace vaxo_server_plugins::sql::service {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Escapes like a credential; `plus_for_space` gives the form encoding.
void escape_into(std::string& out, std::string_view text, bool plus_for_space) {
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (plus_for_space && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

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
    escape_into(out, key, true);
    out += '=';
    escape_into(out, value_text(value), true);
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
  return out == text ? out : vaxo_core::repair_utf8(out);
}

std::string SqlUrlService::encode_credentials(const std::optional<std::string>& credential) {
  std::string out;
  if (!credential) return out;
  out.reserve(credential->size() * 3);
  escape_into(out, *credential, false);
  return out;
}

std::string SqlUrlService::encode_url_credentials(const std::string& url) {
  UrlParts parts;
  std::optional<std::uint16_t> port;
  try {
    parts = read_url(url);
    if (!given(parts.username) && !given(parts.password)) return url;
    port = parts.port();
  } catch (const std::invalid_argument&) {
    return url;
  }
  std::string out;
  out.reserve(url.size() + 16);
  if (!parts.scheme.empty()) out += parts.scheme + ":";
  out += "//";
  if (given(parts.username)) out += encode_credentials(percent_decode(*parts.username));
  out += ':';
  if (given(parts.password)) out += encode_credentials(percent_decode(*parts.password));
  out += '@';
  if (parts.hostname) {
    // An IPv6 literal keeps its brackets, so that the result still reads as the same host.
    if (parts.ipv6) out += "[" + *parts.hostname + "]";
    else out += *parts.hostname;
  }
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
    out["database"] = parts.path.substr(std::min(parts.path.find_first_not_of('/'), parts.path.size()));
  } catch (const std::invalid_argument&) {
    out = Json::object();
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
