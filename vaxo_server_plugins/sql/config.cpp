/*
 * Takes database URLs apart and checks that a connection configuration is complete. read_url cuts
 * the text from the outside in: scheme, authority, fragment, query and path, then user
 * information, host and port text within the authority. It decodes nothing and leaves the port as
 * text until port() is called. SqlConfig::validate_after uses it for a configuration with a URL
 * and otherwise looks for the six separate fields, passing on a URL's syntax error as the record's
 * own kind of error.
 */
#include "vaxo_server_plugins/sql/config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace vaxo_server_plugins::sql {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

[[noreturn]] void bad_ipv6() { throw std::invalid_argument("Invalid IPv6 URL"); }

}  // namespace

const char* const kSqliteFieldForm =
    "a SQLite database is given as fields, not as a URL: driver \"sqlite\", host \"\", port 0, "
    "username \"\", password \"\" and database \"<file name>\"";

std::optional<std::uint16_t> UrlParts::port() const {
  if (port_text.empty()) return std::nullopt;
  if (!std::all_of(port_text.begin(), port_text.end(), is_digit))
    // The text is not quoted: a password holding a raw "/" ends the authority early, and what
    // is read as the port is then part of the password.
    throw std::invalid_argument("Port could not be cast to integer value");
  // Leading zeros are skipped before the length test: "0005432" has four digits left and gives
  // 5432, and "000" has none and gives 0.
  std::size_t start = port_text.find_first_not_of('0');
  if (start == std::string::npos) return std::uint16_t{0};
  // At most five digits reach stoul, so it cannot overflow; "65536" passes this test and is
  // refused by the range test below.
  if (port_text.size() - start > 5) throw std::invalid_argument("Port out of range 0-65535");
  const unsigned long value = std::stoul(port_text.substr(start));
  if (value > 65535) throw std::invalid_argument("Port out of range 0-65535");
  return static_cast<std::uint16_t>(value);
}

// Not vaxo_core::parse_url: a configuration's URL is split by the generic syntax alone (relative
// forms, any host text, the port read only when asked), as its key and its messages are made.
UrlParts read_url(std::string_view url) {
  UrlParts parts;
  std::string_view rest = url;

  // Scheme: letters, digits, "+", "-", "." before the first ":", starting with a letter.
  if (const auto colon = url.find(':'); colon != std::string_view::npos && colon > 0 && is_alpha(url[0]) &&
                                        std::all_of(url.begin(), url.begin() + colon, [](char c) {
                                          return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
                                        })) {
    parts.scheme = lower(url.substr(0, colon));
    rest = url.substr(colon + 1);
  }

  std::string_view authority;
  if (rest.substr(0, 2) == "//") {
    parts.has_authority = true;
    rest.remove_prefix(2);
    // The authority ends at the first "/", "?" or "#"; in the example above it is
    // "app:pw@DB:5432".
    const auto end = rest.find_first_of("/?#");
    authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }

  // The fragment is cut off before the query, so a "?" after the "#" stays in the fragment:
  // "/a#b?c" has the fragment "b?c" and no query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  parts.path = std::string(rest);

  if (!parts.has_authority) return parts;

  const bool open = authority.find('[') != std::string_view::npos;
  const bool close = authority.find(']') != std::string_view::npos;
  if (open != close) bad_ipv6();

  std::string_view host_port = authority;
  // The last "@" separates the host and the first ":" ends the user name, so "u:p@s:s@db" gives
  // user "u", password "p@s:s" and host "db".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    if (const auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      parts.username = std::string(userinfo.substr(0, colon));
      parts.password = std::string(userinfo.substr(colon + 1));
    } else {
      parts.username = std::string(userinfo);
    }
  }

  std::string host;
  if (const auto bracket = host_port.find('['); bracket != std::string_view::npos) {
    const auto end = host_port.find(']', bracket);
    // A bracket must open the host part, so "x[::1]" is refused.
    if (bracket != 0 || end == std::string_view::npos) bad_ipv6();
    // "[::1]:5432" has its closing bracket at 4, which gives the host "::1" and leaves ":5432" for
    // the port.
    host = std::string(host_port.substr(1, end - 1));
    const std::string_view after = host_port.substr(end + 1);
    if (!after.empty()) {
      if (after[0] != ':') bad_ipv6();
      parts.port_text = std::string(after.substr(1));
    }
    in6_addr address{};
    // inet_pton does not take a zone, so "fe80::1%eth0" is checked as "fe80::1"; the host name
    // keeps the zone.
    const std::string without_zone = host.substr(0, host.find('%'));
    if (::inet_pton(AF_INET6, without_zone.c_str(), &address) != 1) bad_ipv6();
    parts.ipv6 = true;
  } else {
    // With "db:1:2" the port text is "1:2", which is refused when port() is called, not here.
    const auto colon = host_port.find(':');
    host = std::string(host_port.substr(0, colon));
    if (colon != std::string_view::npos) parts.port_text = std::string(host_port.substr(colon + 1));
  }
  if (!host.empty()) parts.hostname = lower(host);
  return parts;
}

void SqlConfig::validate_after() {
  // An empty URL counts as not given, so the separate fields are then required.
  if (url && !url->empty()) {
    UrlParts parts;
    try {
      parts = read_url(*url);
    } catch (const std::invalid_argument& e) {
      throw vaxo_model::ValueError(e.what());
    }
    if (parts.scheme.empty()) throw vaxo_model::ValueError("Database URL must include a protocol (e.g., postgresql://)");
    if (!parts.hostname) {
      // "sqlite:///file.db" has no host: the message names the form that works.
      if (parts.scheme == "sqlite" || parts.scheme.rfind("sqlite+", 0) == 0)
        throw vaxo_model::ValueError(std::string("Database URL must include a hostname; ") + kSqliteFieldForm);
      throw vaxo_model::ValueError("Database URL must include a hostname");
    }
    return;
  }
  // Presence is tested, not content: an empty host and port 0 count as given, which lets the
  // SQLite field form pass. The missing names are gathered first so that one message lists them
  // together; with just host and port set it ends in "database, username, password, driver".
  std::vector<std::string> missing;
  if (!host) missing.emplace_back("host");
  if (!port) missing.emplace_back("port");
  if (!database) missing.emplace_back("database");
  if (!username) missing.emplace_back("username");
  if (!password) missing.emplace_back("password");
  if (!driver) missing.emplace_back("driver");
  if (missing.empty()) return;
  std::string message = "When 'url' is not provided, the following fields are required: ";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i) message += ", ";
    message += missing[i];
  }
  throw vaxo_model::ValueError(message);
}

SqlConfig SqlConfig::from_configuration(const Json& configuration) {
  return vaxo_model::parse<SqlConfig>(configuration);
}

}  // namespace vaxo_server_plugins::sql
