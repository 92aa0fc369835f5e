#include "vaxo_http/address_class.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

namespace vaxo_http {
namespace {

bool in_v4(std::uint32_t address, std::uint32_t network, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == (network & mask);
}

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

struct V4Range {
  std::uint32_t network;
  int prefix;
};
constexpr V4Range kV4Private[] = {
    {v4(10, 0, 0, 0), 8}, {v4(172, 16, 0, 0), 12}, {v4(192, 168, 0, 0), 16}, {v4(100, 64, 0, 0), 10}};
// What the IPv4 special-purpose address registry marks not globally reachable besides the
// classes above (this network, IETF protocol assignments, documentation, benchmarking, the
// deprecated 6to4 relay anycast, reserved 240/4 with the limited broadcast), and multicast,
// which no service answers HTTP on.
constexpr V4Range kV4Reserved[] = {
    {v4(0, 0, 0, 0), 8},        {v4(192, 0, 0, 0), 24},   {v4(192, 0, 2, 0), 24}, {v4(198, 18, 0, 0), 15},
    {v4(198, 51, 100, 0), 24},  {v4(203, 0, 113, 0), 24}, {v4(192, 88, 99, 0), 24}, {v4(224, 0, 0, 0), 4},
    {v4(240, 0, 0, 0), 4},
};

bool in_any(std::uint32_t a, const V4Range* from, const V4Range* to) {
  return std::any_of(from, to, [a](const V4Range& r) { return in_v4(a, r.network, r.prefix); });
}

AddressClass classify_v4(std::uint32_t a) {
  if (a == v4(169, 254, 169, 254) || a == v4(169, 254, 170, 2) || a == v4(100, 100, 100, 200)) {
    return AddressClass::metadata;
  }
  // 0.0.0.0 reaches this host; the rest of 0/8 is routed as any other address (Linux 5.3 on).
  if (in_v4(a, v4(127, 0, 0, 0), 8) || a == 0) return AddressClass::loopback;
  if (in_v4(a, v4(169, 254, 0, 0), 16)) return AddressClass::link_local;
  if (in_any(a, std::begin(kV4Private), std::end(kV4Private))) return AddressClass::private_range;
  // The port control and TURN anycast addresses in 192.0.0/24 are globally reachable.
  if (a == v4(192, 0, 0, 9) || a == v4(192, 0, 0, 10)) return AddressClass::public_address;
  if (in_any(a, std::begin(kV4Reserved), std::end(kV4Reserved))) return AddressClass::reserved;
  return AddressClass::public_address;
}

std::uint32_t four_at(const unsigned char* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

bool zero(const unsigned char* from, const unsigned char* to) {
  return std::all_of(from, to, [](unsigned char c) { return c == 0; });
}

// Whether the first `prefix` bits of `b` are those of `network`.
bool in_v6(const unsigned char* b, std::initializer_list<unsigned char> network, int prefix) {
  const unsigned char* n = network.begin();
  int i = 0;
  for (; prefix >= 8; prefix -= 8, ++i)
    if (b[i] != (i < static_cast<int>(network.size()) ? n[i] : 0)) return false;
  if (prefix == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - prefix));
  const unsigned char want = i < static_cast<int>(network.size()) ? n[i] : 0;
  return (b[i] & mask) == (want & mask);
}

// What an IPv6 address says of an IPv4 one it stands for.
struct Carried {
  enum { none, placed, unplaced } kind = none;
  std::uint32_t address = 0;  // when placed
};

// IPv4-mapped ::ffff:a.b.c.d, IPv4-translated ::ffff:0:a.b.c.d, IPv4-compatible ::a.b.c.d, the
// well-known translation prefix 64:ff9b::/96 (which takes the /96 layout only), 6to4
// 2002:AABB:CCDD::/48 and Teredo's client address (the last 32 bits, inverted) place it; the
// local-use translation prefix 64:ff9b:1::/48 carries one it does not place.
Carried carried_v4(const unsigned char* b) {
  const auto placed = [](std::uint32_t address) { return Carried{Carried::placed, address}; };
  if (zero(b, b + 8)) {
    const bool mapped = b[8] == 0 && b[9] == 0 && b[10] == 0xff && b[11] == 0xff;
    const bool translated = b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0;
    const bool compatible = zero(b + 8, b + 12);
    if (mapped || translated || compatible) return placed(four_at(b + 12));
    return {};
  }
  if (in_v6(b, {0x00, 0x64, 0xff, 0x9b}, 96)) return placed(four_at(b + 12));
  if (in_v6(b, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48)) return {Carried::unplaced};
  if (in_v6(b, {0x20, 0x02}, 16)) return placed(four_at(b + 2));
  if (in_v6(b, {0x20, 0x01, 0x00, 0x00}, 32)) return placed(~four_at(b + 12));
  return {};
}

// The IPv4 address of an ISATAP interface id (RFC 5214): 00-00-5e-fe, or 02-00-5e-fe for a
// globally unique address, the u and g bits of its first byte as they may be, then the IPv4
// address of the node that the address reaches through the tunnel.
std::optional<std::uint32_t> isatap_v4(const unsigned char* b) {
  if ((b[8] & 0xfc) == 0 && b[9] == 0 && b[10] == 0x5e && b[11] == 0xfe) return four_at(b + 12);
  return std::nullopt;
}

AddressClass classify_v6_prefix(const unsigned char* b) {
  static constexpr unsigned char kAwsMetadata[16] = {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};
  if (std::memcmp(b, kAwsMetadata, 16) == 0) return AddressClass::metadata;
  if (zero(b, b + 15) && (b[15] == 0 || b[15] == 1)) return AddressClass::loopback;  // :: and ::1
  const Carried carried = carried_v4(b);
  if (carried.kind == Carried::placed) return classify_v4(carried.address);
  if (carried.kind == Carried::unplaced) return AddressClass::unplaced_ipv4;
  if (in_v6(b, {0xfc}, 7)) return AddressClass::private_range;
  if (in_v6(b, {0xfe, 0x80}, 10)) return AddressClass::link_local;
  // Everything outside the global unicast space 2000::/3 (the old site-local fec0::/10,
  // multicast, and what the IETF keeps: the rest of ::/8 with the translation prefixes' other
  // addresses, discard-only 100::/64, segment routing 5f00::/16), and inside it what the IPv6
  // special-purpose address registry marks not globally reachable: documentation 2001:db8::/32
  // and 3fff::/20, and the IETF protocol assignments 2001::/23 but for the anycast and overlay
  // blocks in it that are reachable.
  if (!in_v6(b, {0x20}, 3) || in_v6(b, {0x20, 0x01, 0x0d, 0xb8}, 32) || in_v6(b, {0x3f, 0xff}, 20)) {
    return AddressClass::reserved;
  }
  if (in_v6(b, {0x20, 0x01}, 23)) {
    const bool anycast = in_v6(b, {0x20, 0x01, 0x00, 0x01}, 32) && zero(b + 4, b + 15) && b[15] >= 1 && b[15] <= 3;
    const bool reachable = anycast || in_v6(b, {0x20, 0x01, 0x00, 0x03}, 32) ||
                           in_v6(b, {0x20, 0x01, 0x00, 0x04, 0x01, 0x12}, 48) || in_v6(b, {0x20, 0x01, 0x00, 0x20}, 28) ||
                           in_v6(b, {0x20, 0x01, 0x00, 0x30}, 28);
    if (!reachable) return AddressClass::reserved;
  }
  return AddressClass::public_address;
}

// An ISATAP interface id under a public prefix names the node the address reaches: the
// address is of that node's class. Under a prefix of another class the prefix's class stands
// (a public node behind a link-local prefix stays link-local), but a metadata node is metadata
// under any prefix.
AddressClass classify_v6(const unsigned char* b) {
  const AddressClass prefix_class = classify_v6_prefix(b);
  if (const auto node = isatap_v4(b)) {
    const AddressClass node_class = classify_v4(*node);
    if (prefix_class == AddressClass::public_address || node_class == AddressClass::metadata) return node_class;
  }
  return prefix_class;
}

// One part of an IPv4 spelling: decimal, octal after a leading "0", hexadecimal after "0x".
std::optional<std::uint64_t> ipv4_part(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    if (value > 0xffffffffULL) return std::nullopt;
  }
  return value;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  std::uint64_t parts[4] = {0, 0, 0, 0};
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    if (count == 4) return std::nullopt;
    const auto part = ipv4_part(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!part) return std::nullopt;
    parts[count++] = *part;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::uint64_t address = 0;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 255) return std::nullopt;
    address |= parts[i] << (8 * (3 - i));
  }
  if (parts[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  return static_cast<std::uint32_t>(address | parts[count - 1]);
}

std::optional<AddressClass> classify_ipv6_text(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  host = host.substr(0, host.find('%'));
  const std::string text(host);
  in6_addr address{};
  if (::inet_pton(AF_INET6, text.c_str(), &address) != 1) return std::nullopt;
  return classify_v6(address.s6_addr);
}

}  // namespace

const char* address_class_name(AddressClass c) noexcept {
  switch (c) {
    case AddressClass::public_address: return "public";
    case AddressClass::private_range: return "private";
    case AddressClass::loopback: return "loopback";
    case AddressClass::link_local: return "link-local";
    case AddressClass::metadata: return "metadata";
    case AddressClass::reserved: return "reserved";
    case AddressClass::unplaced_ipv4: return "unplaced-ipv4";
  }
  return "unknown";
}

std::optional<AddressClass> classify_socket_address(const sockaddr* address) noexcept {
  if (address->sa_family == AF_INET) {
    return classify_v4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6) {
    return classify_v6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr);
  }
  return std::nullopt;
}

std::optional<AddressClass> classify_address(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return classify_ipv6_text(host);
  if (const auto address = parse_ipv4(host)) return classify_v4(*address);
  return std::nullopt;
}

}  // namespace vaxo_http
