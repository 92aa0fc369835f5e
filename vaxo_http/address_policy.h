#pragma once
// Which addresses an outbound call may connect to when its address comes from outside this
// server: a callback URL a caller gave, or an address an outside service's answer named (a
// redirect's target, a download link).
//
//   vaxo_http::Request request;
//   request.url = answered_address;
//   request.address_policy = vaxo_http::followed_address_policy(config);
//   client.request(request);   // AddressRefusedError when it would reach a refused address
//
// Public addresses are always allowed; a policy names the other classes that are:
//   private     10/8, 172.16/12, 192.168/16, 100.64/10, fc00::/7, and every other range the IANA
//               IPv4 and IPv6 special-purpose address registries mark not globally reachable
//               (192.0.0/24, the documentation ranges, 198.18/15 for benchmarking, 240/4 and the
//               broadcast address, 2001::/23 but its reachable blocks, 2001:db8::/32, ...), with
//               multicast and the IPv6 space outside global unicast 2000::/3
//   loopback    127/8, ::1, and 0.0.0.0/8 and :: that reach this host
//   link-local  169.254/16, fe80::/10
//   metadata    the cloud instance metadata addresses (169.254.169.254, 169.254.170.2,
//               fd00:ec2::254, 100.100.100.200), refused even where their range is allowed
// An IPv6 address that carries an IPv4 one is of the IPv4 address's class: IPv4-mapped
// ::ffff:a.b.c.d, IPv4-translated ::ffff:0:a.b.c.d, IPv4-compatible ::a.b.c.d, the NAT64
// prefixes 64:ff9b::/96 and 64:ff9b:1::/48 (in its /96 form; its other addresses are private),
// 6to4 2002:AABB:CCDD::/48 and Teredo 2001::/32 (the client's address, its last 32 bits
// inverted).
//
// The check runs on every address a host name resolves to, right before the connection to that
// very address is opened (libcurl's open-socket callback), so a name that resolves elsewhere
// between a check and the connection cannot slip through, every spelling of an address is read
// as the address it is (the check sees the resolved socket address, never the text), and every
// hop of a followed redirect is checked the same way. A checked call goes to its host directly,
// never through a proxy, and reuses no connection that an unchecked call opened.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace vaxo_core {
class ConfigService;
}

namespace vaxo_http {

enum class AddressClass { public_address, private_range, loopback, link_local, metadata };

// "public", "private", "loopback", "link-local" or "metadata".
const char* address_class_name(AddressClass c) noexcept;

// The class of an IPv4 or IPv6 socket address; none for another family.
std::optional<AddressClass> classify_socket_address(const sockaddr* address) noexcept;

// The class of a host as written in a URL, read as resolvers and URL parsers read it: an IPv6
// literal with or without brackets (a zone "%eth0" aside), or an IPv4 address in any of its
// spellings (1 to 4 dot-separated parts, each decimal, octal with a leading "0" or hexadecimal
// with "0x", the last part filling the bytes left: "127.1", "2852039166", "0xA9FEA9FE",
// "0251.0376.0251.0376", a trailing dot allowed). None for a host name.
std::optional<AddressClass> classify_address(std::string_view host);

// The classes besides public ones that a call may reach.
struct AddressPolicy {
  bool private_ranges = false;
  bool loopback = false;
  bool link_local = false;
  bool metadata = false;

  // A comma-separated list of the class names above ("private, loopback"; case and blanks do
  // not matter); "none" or an empty text allows public addresses only. A list naming an unknown
  // class allows public addresses only as well, and its unknown names go to `unknown`.
  static AddressPolicy parse(std::string_view classes, std::vector<std::string>* unknown = nullptr);

  bool allows(AddressClass c) const noexcept;
  // Whether a connection to `address` (a literal as classify_address reads it) is allowed; false
  // for a host name.
  bool allows(std::string_view address) const;
};

// The setting naming the classes besides public ones that an address taken from an outside
// service's answer may reach (default "none": public addresses only).
inline constexpr std::string_view kFollowAllowedAddressesSetting = "VAXO_FOLLOW_ALLOWED_ADDRESSES";
inline constexpr std::string_view kDefaultFollowAllowedAddresses = "none";

// VAXO_FOLLOW_ALLOWED_ADDRESSES as `config` holds it now; an unknown class name is logged and
// allows public addresses only.
AddressPolicy followed_address_policy(const vaxo_core::ConfigService& config);

// The check of one transfer on a libcurl handle made outside Client (callback POSTs).
struct ConnectionGuard {
  AddressPolicy policy;
  std::string refused;  // the class of the last address refused, empty when none was
};
// Checks every connection `curl_handle` (a CURL*) opens against `guard.policy` and turns its
// proxies off; `guard` must outlive the transfer. A transfer whose every address was refused
// ends with CURLE_COULDNT_CONNECT and `guard.refused` set.
void guard_connections(void* curl_handle, ConnectionGuard& guard);

}  // namespace vaxo_http
