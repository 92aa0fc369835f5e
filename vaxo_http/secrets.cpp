#include "vaxo_http/secrets.h"

#include <algorithm>
#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "vaxo_core/hex.h"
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

namespace {

// The value of `count` hex digits at `at`, or -1.
long hex_at(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return -1;
  long value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int digit = vaxo_core::hex_digit(text[at + i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// The letter of a JSON escape "\x" that stands for `c`, or 0.
char json_escape_letter(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return 0;
  }
}

// The code point of the UTF-8 sequence at `s[j]` and its length; {-1, 1} for a byte that
// starts none.
std::pair<long, std::size_t> code_point_at(std::string_view s, std::size_t j) {
  const auto lead = static_cast<unsigned char>(s[j]);
  std::size_t length = lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  if (length == 0 || j + length > s.size()) return {-1, 1};
  long cp = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(s[j + i]);
    if ((next & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (next & 0x3F);
  }
  return {cp, length};
}

// Each way the secret's characters from `j` on can stand in `text` at `p`: calls
// step(secret bytes taken, text bytes taken).
template <class Step>
void for_each_form(std::string_view text, std::size_t p, std::string_view secret, std::size_t j, Step&& step) {
  const auto c = static_cast<unsigned char>(secret[j]);
  const char t = text[p];
  if (static_cast<unsigned char>(t) == c) step(1, 1);
  if (c == ' ' && t == '+') step(1, 1);
  if (t == '%' && hex_at(text, p + 1, 2) == c) step(1, 3);
  if (t != '\\' || p + 1 >= text.size()) return;
  const char letter = json_escape_letter(c);
  if (letter != 0 && text[p + 1] == letter) step(1, 2);
  if (text[p + 1] != 'u') return;
  const long unit = hex_at(text, p + 2, 4);
  if (unit < 0) return;
  if (c < 0x80) {
    if (unit == c) step(1, 6);
    return;
  }
  const auto [cp, length] = code_point_at(secret, j);
  if (cp < 0) return;
  if (cp < 0x10000) {
    if (unit == cp) step(length, 6);
  } else if (unit == 0xD800 + ((cp - 0x10000) >> 10) && p + 7 < text.size() && text[p + 6] == '\\' &&
             text[p + 7] == 'u' && hex_at(text, p + 8, 4) == 0xDC00 + ((cp - 0x10000) & 0x3FF)) {
    step(length, 12);
  }
}

// The end of an occurrence of `secret` in `text` starting at `p`, or npos.
std::size_t match_end(std::string_view text, std::size_t p, std::string_view secret, bool ambiguous) {
  if (!ambiguous) {
    // Each character has at most one form that fits at a given place: one walk decides.
    std::size_t j = 0;
    while (j < secret.size()) {
      if (p >= text.size()) return std::string_view::npos;
      std::size_t took = 0, advanced = 0;
      for_each_form(text, p, secret, j, [&](std::size_t s, std::size_t t) {
        if (took == 0) took = s, advanced = t;
      });
      if (took == 0) return std::string_view::npos;
      j += took;
      p += advanced;
    }
    return p;
  }
  // "%" and "\\" may stand as themselves or start an escape: every way is followed, each
  // (secret position, text position) once.
  std::vector<std::vector<std::size_t>> reach(secret.size() + 1);
  reach[0].push_back(p);
  for (std::size_t j = 0; j < secret.size(); ++j) {
    for (const std::size_t at : reach[j]) {
      if (at >= text.size()) continue;
      for_each_form(text, at, secret, j, [&](std::size_t s, std::size_t t) {
        auto& next = reach[j + s];
        if (std::find(next.begin(), next.end(), at + t) == next.end()) next.push_back(at + t);
      });
    }
  }
  if (reach.back().empty()) return std::string_view::npos;
  return *std::max_element(reach.back().begin(), reach.back().end());
}

}  // namespace

void SecretSet::add(std::string_view secret, bool kept_on_success) {
  if (secret.size() < kMinSecretBytes) return;
  for (auto& known : secrets_) {
    if (known.text == secret) {
      known.kept_on_success = known.kept_on_success && kept_on_success;
      return;
    }
  }
  const auto at = std::find_if(secrets_.begin(), secrets_.end(),
                               [&](const Secret& known) { return known.text.size() < secret.size(); });
  const bool ambiguous = secret.find_first_of("%\\") != std::string_view::npos;
  secrets_.insert(at, Secret{std::string(secret), kept_on_success, ambiguous});
  starts_[static_cast<unsigned char>(secret.front())] = true;
  if (secret.front() == ' ') starts_[static_cast<unsigned char>('+')] = true;
  starts_[static_cast<unsigned char>('%')] = true;
  starts_[static_cast<unsigned char>('\\')] = true;
}

void SecretSet::scrub(std::string& text, bool success) const {
  if (secrets_.empty()) return;
  std::string out;
  bool changed = false;
  std::size_t copied = 0;
  std::size_t p = 0;
  const std::string_view view(text);
  while (p < view.size()) {
    if (!starts_[static_cast<unsigned char>(view[p])]) {
      ++p;
      continue;
    }
    std::size_t end = std::string_view::npos;
    for (const Secret& secret : secrets_) {
      if (success && secret.kept_on_success) continue;
      end = match_end(view, p, secret.text, secret.ambiguous);
      if (end != std::string_view::npos) break;
    }
    if (end == std::string_view::npos) {
      ++p;
      continue;
    }
    if (!changed) out.reserve(text.size());
    changed = true;
    out.append(view.substr(copied, p - copied));
    out.append(kRedacted);
    p = copied = end;
  }
  if (!changed) return;
  out.append(view.substr(copied));
  text = std::move(out);
}

void SecretSet::scrub(nlohmann::ordered_json& value) const {
  if (secrets_.empty()) return;
  if (value.is_string()) {
    scrub(value.get_ref<std::string&>());
  } else if (value.is_array()) {
    for (auto& item : value) scrub(item);
  } else if (value.is_object()) {
    nlohmann::ordered_json clean = nlohmann::ordered_json::object();
    for (auto& [name, member] : value.items()) {
      scrub(member);
      clean[scrubbed(name)] = std::move(member);
    }
    value = std::move(clean);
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
