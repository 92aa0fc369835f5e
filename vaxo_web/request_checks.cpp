/*
 * Checks the head of a request and derives the numbers by which workers are shared among clients
 * and users. field_with_two_values() finds a conflict and two_values_refusal() turns it into the
 * route's answer, while both share keys hash credentials through the same helpers. Nothing here
 * keeps state between calls.
 */
#include "vaxo_web/request_checks.h"

#include <cctype>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

namespace vaxo_web::detail {

bool valid_host(std::string_view value) {
  if (value.empty()) return false;
  std::string_view port;
  if (value.front() == '[') {
    auto close = value.find(']');
    // Refuses a missing bracket and the empty "[]".
    if (close == std::string_view::npos || close < 2) return false;
    for (char c : value.substr(1, close - 1)) {
      bool ok = std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == 'v' || c == 'V';
      if (!ok) return false;
    }
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    // Splitting at the last colon leaves any earlier one in the name, where it is refused, so an
    // IPv6 address must be in brackets.
    auto colon = value.rfind(':');
    std::string_view name = value.substr(0, colon);
    if (colon != std::string_view::npos) port = value.substr(colon + 1);
    if (name.empty()) return false;
    for (char c : name) {
      bool ok = std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
      if (!ok) return false;
    }
  }
  // An absent or empty port passes, so "host:" is accepted.
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return port.size() <= 5;
}

bool has_obs_fold(std::string_view block) {
  for (std::size_t at = block.find('\n'); at != std::string_view::npos && at + 1 < block.size();
       at = block.find('\n', at + 1)) {
    if (block[at + 1] == ' ' || block[at + 1] == '\t') return true;
  }
  return false;
}

namespace {

// Mixing in the kind keeps an API key and a token with the same text apart. std::hash is only sure
// to repeat within one run, so the result must not be stored.
std::uint64_t hash_of(char kind, std::string_view text) {
  std::uint64_t h = std::hash<std::string_view>{}(text);
  return h ^ (static_cast<std::uint64_t>(static_cast<unsigned char>(kind)) * 0x9e3779b97f4a7c15ull);
}

// The credentials of an Authorization value: what follows "Bearer ", else all of it.
std::string_view bearer_credentials(std::string_view value) {
  if (value.size() > 7 && iequals(value.substr(0, 7), "bearer ")) value.remove_prefix(7);
  return value;
}

}  // namespace

std::optional<std::string_view> field_with_two_values(const Headers& headers) {
  // One slot per field, pointing at its first value inside `headers`; later lines are compared
  // with that one.
  const std::string* first[std::size(kOneValueFields)] = {};
  for (const auto& [name, value] : headers) {
    const int field = one_value_field(name);
    if (field < 0) continue;
    if (!first[field]) first[field] = &value;
    else if (*first[field] != value) return kOneValueFields[field];
  }
  return std::nullopt;
}

std::optional<Response> two_values_refusal(const Headers& headers, const RouteMatch& route) {
  const auto name = field_with_two_values(headers);
  if (!name) return std::nullopt;
  return route.refusal(400, "more than one " + std::string(*name) + " value");
}

// "K:T" is keyed by K alone. ":T" is keyed by T, or by the Authorization credentials if those are
// present.
std::uint64_t client_share_key(const Headers& headers, std::string_view address) {
  auto authorization = headers.get("authorization");
  if (auto key = headers.get("x-api-key"); key && !key->empty()) {
    auto colon = key->find(':');
    std::string_view client = key->substr(0, colon);
    if (!client.empty()) return hash_of('k', client);
    // ":TOKEN" names no key: the token signs the request in, unless an Authorization field does.
    if (!authorization || authorization->empty()) return hash_of('b', key->substr(colon + 1));
  }
  if (authorization && !authorization->empty()) return hash_of('b', bearer_credentials(*authorization));
  return hash_of('a', address);
}

// Authorization comes first here, the reverse of client_share_key(). "Bearer T" and "K:T" give the
// same number, so a user counts as one whichever way the token is sent.
std::uint64_t user_share_key(const Headers& headers) {
  if (auto authorization = headers.get("authorization"); authorization && !authorization->empty())
    return hash_of('b', bearer_credentials(*authorization));
  if (auto key = headers.get("x-api-key")) {
    auto colon = key->find(':');
    // A key without a colon names a client but no user, and gives 0.
    if (colon != std::string_view::npos) return hash_of('b', key->substr(colon + 1));
  }
  return 0;
}

}  // namespace vaxo_web::detail
