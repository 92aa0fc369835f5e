#include "vaxo_http/secrets.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "vaxo_http/client.h"
#include "vaxo_json/parse.h"

namespace vaxo_http {

namespace {

// Names of query parameters and form fields that carry credentials.
constexpr std::array<std::string_view, 21> kFieldNames = {
    "access_token",  "refresh_token", "id_token",      "token",       "client_secret", "assertion",
    "client_assertion", "code",       "code_verifier", "password",    "passwd",        "api_key",
    "apikey",        "key",           "secret",        "private_key", "subject_token", "actor_token",
    "device_code",   "otp",           "session_token"};

// Names of JSON members that carry credentials.
constexpr std::array<std::string_view, 11> kJsonNames = {"access_token",  "refresh_token", "id_token",
                                                          "client_secret", "client_assertion", "assertion",
                                                          "code_verifier", "password",      "api_key",
                                                          "secret",        "private_key"};

// Parts of header names that mark a credential's header.
constexpr std::array<std::string_view, 6> kHeaderMarks = {"token", "secret", "key", "password", "auth", "cookie"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool icontains(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; same && j < part.size(); ++j) same = lower(text[i + j]) == part[j];
    if (same) return true;
  }
  return false;
}

template <std::size_t N>
bool named_in(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return iequals(name, n); });
}

std::optional<std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "user:password" of Basic credentials or of a URL's user information.
void add_user_and_password(SecretSet& set, std::string_view pair) {
  const auto colon = pair.find(':');
  set.add(pair.substr(0, colon));
  if (colon != std::string_view::npos) set.add(pair.substr(colon + 1));
}

void add_authorization(SecretSet& set, std::string_view value) {
  value = trim(value);
  const auto space = value.find(' ');
  if (space == std::string_view::npos) {
    set.add(value);
    return;
  }
  const std::string_view scheme = value.substr(0, space);
  const std::string_view credentials = trim(value.substr(space + 1));
  set.add(credentials);
  if (iequals(scheme, "Basic")) {
    if (auto decoded = base64_decode(credentials)) add_user_and_password(set, *decoded);
  }
}

void add_json_members(SecretSet& set, const nlohmann::ordered_json& node, bool kept_refresh) {
  if (node.is_object()) {
    for (const auto& [name, value] : node.items()) {
      if (value.is_string() && named_in(name, kJsonNames)) {
        set.add(value.get_ref<const std::string&>(), kept_refresh && iequals(name, "refresh_token"));
      } else if (value.is_structured()) {
        add_json_members(set, value, kept_refresh);
      }
    }
  } else if (node.is_array()) {
    for (const auto& item : node) {
      if (item.is_structured()) add_json_members(set, item, kept_refresh);
    }
  }
}

bool mentions_json_name(std::string_view body) {
  return std::any_of(kJsonNames.begin(), kJsonNames.end(), [&](std::string_view name) {
    return body.find(name) != std::string_view::npos;
  });
}

}  // namespace

void SecretSet::add_form(std::string text, bool kept_on_success) {
  for (auto& form : forms_) {
    if (form.text == text) {
      form.kept_on_success = form.kept_on_success && kept_on_success;
      return;
    }
  }
  const auto at = std::find_if(forms_.begin(), forms_.end(),
                               [&](const Form& form) { return form.text.size() < text.size(); });
  forms_.insert(at, Form{std::move(text), kept_on_success});
}

void SecretSet::add(std::string_view secret, bool kept_on_success) {
  if (secret.size() < kMinSecretBytes) return;
  add_form(std::string(secret), kept_on_success);
  add_form(url_encode(secret), kept_on_success);
  add_form(form_encode_component(secret), kept_on_success);
  add_form(query_form_encode_component(secret), kept_on_success);
  try {
    std::string json = nlohmann::json(std::string(secret)).dump();
    json = json.substr(1, json.size() - 2);
    if (json.find('/') != std::string::npos) {
      std::string slashed;
      for (char c : json) {
        if (c == '/') slashed.push_back('\\');
        slashed.push_back(c);
      }
      add_form(std::move(slashed), kept_on_success);
    }
    add_form(std::move(json), kept_on_success);
  } catch (const nlohmann::json::exception&) {
    // Not UTF-8: no JSON text can hold it as it is.
  }
}

void SecretSet::scrub(std::string& text, bool success) const {
  for (const Form& form : forms_) {
    if (success && form.kept_on_success) continue;
    if (text.size() < form.text.size()) continue;
    const char* begin = text.data();
    const char* end = begin + text.size();
    const void* hit = ::memmem(begin, text.size(), form.text.data(), form.text.size());
    if (hit == nullptr) continue;
    std::string out;
    out.reserve(text.size());
    const char* copied = begin;
    while (hit != nullptr) {
      const char* at = static_cast<const char*>(hit);
      out.append(copied, at);
      out.append(kRedacted);
      copied = at + form.text.size();
      hit = ::memmem(copied, static_cast<std::size_t>(end - copied), form.text.data(), form.text.size());
    }
    out.append(copied, end);
    text = std::move(out);
  }
}

SecretSet request_secrets(const Headers& headers, std::string_view url, const Body* body) {
  SecretSet set;
  for (const auto& [name, value] : headers) {
    if (iequals(name, "Authorization") || iequals(name, "Proxy-Authorization")) {
      add_authorization(set, value);
    } else if (std::any_of(kHeaderMarks.begin(), kHeaderMarks.end(),
                           [&](std::string_view mark) { return icontains(name, mark); })) {
      set.add(trim(value));
    }
  }

  const auto scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    const std::string_view rest = url.substr(scheme_end + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      set.add(userinfo);
      add_user_and_password(set, url_decode(userinfo));
    }
  }
  if (const auto question = url.find('?'); question != std::string_view::npos) {
    std::string_view query = url.substr(question + 1);
    query = query.substr(0, query.find('#'));
    for (const auto& [name, value] : parse_query(query)) {
      if (named_in(name, kFieldNames)) set.add(value);
    }
  }

  if (body != nullptr && body->parts.empty() && !body->data.empty() && body->data.size() <= kMaxScannedBodyBytes) {
    // A Content-Type among the headers overrides the body's.
    const std::string type = headers.value("Content-Type", body->content_type);
    if (icontains(type, "application/x-www-form-urlencoded")) {
      for (const auto& [name, value] : parse_query(body->data)) {
        if (named_in(name, kFieldNames)) set.add(value, iequals(name, "refresh_token"));
      }
    } else if (icontains(type, "json") && mentions_json_name(body->data)) {
      const auto parsed = vaxo_json::parse_or_discarded(body->data);
      if (!parsed.is_discarded()) add_json_members(set, parsed, true);
    }
  }
  return set;
}

}  // namespace vaxo_http
