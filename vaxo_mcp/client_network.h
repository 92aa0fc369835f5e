#pragma once
// Where the OAuth proxy counts a caller it does not know yet: its address, read once from the
// request, and the networks that address is counted in. One machine commands many addresses of
// its network, rarely many networks: an IPv4 /24, an IPv6 /64. One site commands many /64s,
// since it is given a /48 (RFC 6177), and one provider many /48s of the /32 it was allocated,
// so an IPv6 caller is counted in its /48 and its /32 as well.
#include <string>
#include <string_view>
#include <vector>

#include "vaxo_web/request.h"

namespace vaxo_mcp {

// The networks a client address is counted in, the narrowest first: "a.b.c.0/24" for IPv4 (an
// IPv4-mapped IPv6 address too); for IPv6 its /64 and the /48 and /32 around it
// ("2001:db8:1:2::/64", "2001:db8:1::/48", "2001:db8::/32"). An address in brackets or with a
// port or zone is read without them; any other text is its own one network (lower-cased).
std::vector<std::string> client_networks(std::string_view address);

// The narrowest of client_networks(address).
std::string client_network(std::string_view address);

// The address a request is counted against: the peer's, or, when the server trusts its proxy,
// the last entry of the X-Forwarded-For list (all its lines, in order: the entry that proxy
// added) when that entry is an address.
std::string client_address(const vaxo_web::Request& request);

}  // namespace vaxo_mcp
