#pragma once
// The class of an IP address, the one reading of an address that every address check of an
// outbound call decides on (address_policy.h).
//
//   classify_address("[64:ff9b::a9fe:a9fe]");   // AddressClass::metadata
//   classify_socket_address(&resolved.addr);     // what the connection would reach
//
// The classes:
//   public         globally reachable unicast
//   private        10/8, 172.16/12, 192.168/16, 100.64/10 and fc00::/7, where a platform's own
//                  services often live
//   loopback       127/8, 0.0.0.0, ::1 and ::, which reach this host
//   link-local     169.254/16, fe80::/10
//   metadata       the cloud instance metadata addresses (169.254.169.254, 169.254.170.2,
//                  fd00:ec2::254, 100.100.100.200), which lie inside link-local and private
//   reserved       every other block the IANA IPv4 and IPv6 special-purpose address registries
//                  mark not globally reachable, with multicast and what the IETF keeps: the
//                  rest of 0/8, 192.0.0/24 (but 192.0.0.9 and 192.0.0.10), the documentation
//                  ranges, 198.18/15 for benchmarking, the 6to4 relay anycast 192.88.99/24,
//                  224/4, 240/4 with the limited broadcast; the rest of ::/8, 100::/64, fec0::/10,
//                  ff00::/8 and all else outside global unicast 2000::/3, 2001:db8::/32,
//                  3fff::/20 and 2001::/23 but its reachable blocks
//   unplaced-ipv4  the local-use translation prefix 64:ff9b:1::/48, whose IPv4 address each
//                  layout of RFC 6052 the operator may use in it (/48, /56, /64, /96) places at
//                  other bits, so that it cannot be told from the address
// An IPv6 address that carries an IPv4 one at a place its form fixes is of the IPv4 address's
// class: IPv4-mapped ::ffff:a.b.c.d, IPv4-translated ::ffff:0:a.b.c.d, IPv4-compatible
// ::a.b.c.d, the well-known translation prefix 64:ff9b::/96, 6to4 2002:AABB:CCDD::/48 and Teredo
// 2001::/32 (the client's address, its last 32 bits inverted). An ISATAP interface id (RFC
// 5214: 0000:5efe or 0200:5efe, the u and g bits as they may be, then an IPv4 address) under a
// public prefix is of its IPv4 address's class, and a metadata one under any prefix.
#include <optional>
#include <string_view>

struct sockaddr;

namespace vaxo_http {

enum class AddressClass { public_address, private_range, loopback, link_local, metadata, reserved, unplaced_ipv4 };

// "public", "private", "loopback", "link-local", "metadata", "reserved" or "unplaced-ipv4".
const char* address_class_name(AddressClass c) noexcept;

// The class of an IPv4 or IPv6 socket address; none for another family.
std::optional<AddressClass> classify_socket_address(const sockaddr* address) noexcept;

// The class of a host as written in a URL, read as resolvers and URL parsers read it: an IPv6
// literal with or without brackets (a zone "%eth0" aside), or an IPv4 address in any of its
// spellings (1 to 4 dot-separated parts, each decimal, octal with a leading "0" or hexadecimal
// with "0x", the last part filling the bytes left: "127.1", "2852039166", "0xA9FEA9FE",
// "0251.0376.0251.0376", a trailing dot allowed). None for a host name.
std::optional<AddressClass> classify_address(std::string_view host);

}  // namespace vaxo_http
