#pragma once
// Which redirect URIs a client of the OAuth proxy may register and name (OAuth 2.1, RFC 8252):
// https; http to a loopback host (a native app listening on this machine: 127.0.0.0/8, [::1],
// localhost); or a native app's private-use scheme in reverse-domain form
// ("com.example.app:/cb"). Never with a fragment, white space, a backslash (which browsers read
// as "/"), control or bidirectional formatting characters, and wherever it has an authority
// ("//..."), never with user information or a port other than 1-65535.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vaxo_mcp {

// The parts of an authority ("host[:port]"), as written: the host (an IPv6 literal in its
// brackets) and the port text (empty when none is given). Nothing when it names user
// information, an IPv6 literal's bracket is not closed or is followed by anything but a port,
// or the port is not one of 1-65535 in at most five digits.
struct UriAuthority {
  std::string_view host, port;
};
std::optional<UriAuthority> read_authority(std::string_view authority);

// Whether a client may register `uri` as a redirect URI (see above).
bool valid_redirect_uri(std::string_view uri);

// Whether an authorization request's redirect URI is one the client registered: the same text,
// or a loopback http one that differs only in its port (RFC 8252 7.3, OAuth 2.1: a native app
// gets its port from the system when it starts listening).
bool redirect_uri_registered(const std::vector<std::string>& registered, const std::string& asked);

}  // namespace vaxo_mcp
