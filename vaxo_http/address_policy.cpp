#include "vaxo_http/address_policy.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "vaxo_core/config_service.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/text.h"

namespace vaxo_http {
namespace {

bool in_v4(std::uint32_t address, std::uint32_t network, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == (network & mask);
}

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// The private ranges, and those the IPv4 special-purpose address registry marks not globally
// reachable (IETF protocol assignments, documentation, benchmarking, the deprecated 6to4 relay
// anycast, reserved 240/4 with the limited broadcast), and multicast, which no service answers
// HTTP on.
struct V4Range {
  std::uint32_t network;
  int prefix;
};
constexpr V4Range kV4NotGlobal[] = {
    {v4(10, 0, 0, 0), 8},       {v4(172, 16, 0, 0), 12},  {v4(192, 168, 0, 0), 16}, {v4(100, 64, 0, 0), 10},
    {v4(192, 0, 0, 0), 24},     {v4(192, 0, 2, 0), 24},   {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24},
    {v4(203, 0, 113, 0), 24},   {v4(192, 88, 99, 0), 24}, {v4(224, 0, 0, 0), 4},    {v4(240, 0, 0, 0), 4},
};

AddressClass classify_v4(std::uint32_t a) {
  if (a == v4(169, 254, 169, 254) || a == v4(169, 254, 170, 2) || a == v4(100, 100, 100, 200)) {
    return AddressClass::metadata;
  }
  if (in_v4(a, v4(127, 0, 0, 0), 8) || in_v4(a, v4(0, 0, 0, 0), 8)) return AddressClass::loopback;
  if (in_v4(a, v4(169, 254, 0, 0), 16)) return AddressClass::link_local;
  for (const V4Range& range : kV4NotGlobal)
    if (in_v4(a, range.network, range.prefix)) return AddressClass::private_range;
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

// The IPv4 address an IPv6 one carries, when it is of a form that stands for it: IPv4-mapped
// ::ffff:a.b.c.d, IPv4-translated ::ffff:0:a.b.c.d, IPv4-compatible ::a.b.c.d, the NAT64
// prefixes 64:ff9b::/96 and (in its /96 form) 64:ff9b:1::/48, 6to4 2002:AABB:CCDD::/48 and
// Teredo's client address (the last 32 bits, inverted).
std::optional<std::uint32_t> carried_v4(const unsigned char* b) {
  if (zero(b, b + 8)) {
    const bool mapped = b[8] == 0 && b[9] == 0 && b[10] == 0xff && b[11] == 0xff;
    const bool translated = b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0;
    const bool compatible = zero(b + 8, b + 12);
    if (mapped || translated || compatible) return four_at(b + 12);
    return std::nullopt;
  }
  if (in_v6(b, {0x00, 0x64, 0xff, 0x9b}, 96)) return four_at(b + 12);
  if (in_v6(b, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 96)) return four_at(b + 12);
  if (in_v6(b, {0x20, 0x02}, 16)) return four_at(b + 2);
  if (in_v6(b, {0x20, 0x01, 0x00, 0x00}, 32)) return ~four_at(b + 12);
  return std::nullopt;
}

AddressClass classify_v6(const unsigned char* b) {
  static constexpr unsigned char kAwsMetadata[16] = {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};
  if (std::memcmp(b, kAwsMetadata, 16) == 0) return AddressClass::metadata;
  if (zero(b, b + 15) && (b[15] == 0 || b[15] == 1)) return AddressClass::loopback;  // :: and ::1
  // A form that carries an IPv4 address is of that address's class.
  if (const auto carried = carried_v4(b)) return classify_v4(*carried);
  if (in_v6(b, {0xfe, 0x80}, 10)) return AddressClass::link_local;
  // Not globally reachable, refused as the private ranges are: everything outside the global
  // unicast space 2000::/3 (unique-local fc00::/7, the old site-local fec0::/10, multicast, and
  // what the IETF keeps: the rest of ::/8, the local-use NAT64 prefix outside its /96 form,
  // discard-only 100::/64, segment routing 5f00::/16), and inside it what the IPv6
  // special-purpose address registry marks so: documentation 2001:db8::/32 and 3fff::/20, and
  // the IETF protocol assignments 2001::/23 but for the anycast and overlay blocks in it that are
  // reachable.
  if (!in_v6(b, {0x20}, 3) || in_v6(b, {0x20, 0x01, 0x0d, 0xb8}, 32) || in_v6(b, {0x3f, 0xff}, 20)) {
    return AddressClass::private_range;
  }
  if (in_v6(b, {0x20, 0x01}, 23)) {
    const bool anycast = in_v6(b, {0x20, 0x01, 0x00, 0x01}, 32) && zero(b + 4, b + 15) && b[15] >= 1 && b[15] <= 3;
    const bool reachable = anycast || in_v6(b, {0x20, 0x01, 0x00, 0x03}, 32) ||
                           in_v6(b, {0x20, 0x01, 0x00, 0x04, 0x01, 0x12}, 48) || in_v6(b, {0x20, 0x01, 0x00, 0x20}, 28) ||
                           in_v6(b, {0x20, 0x01, 0x00, 0x30}, 28);
    if (!reachable) return AddressClass::private_range;
  }
  return AddressClass::public_address;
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

curl_socket_t open_checked_socket(void* data, curlsocktype purpose, curl_sockaddr* address) {
  auto* guard = static_cast<ConnectionGuard*>(data);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const auto c = classify_socket_address(&address->addr);
    if (!c || !guard->policy.allows(*c)) {
      guard->refused = c ? address_class_name(*c) : "unknown";
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

const char* address_class_name(AddressClass c) noexcept {
  switch (c) {
    case AddressClass::public_address: return "public";
    case AddressClass::private_range: return "private";
    case AddressClass::loopback: return "loopback";
    case AddressClass::link_local: return "link-local";
    case AddressClass::metadata: return "metadata";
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

AddressPolicy AddressPolicy::parse(std::string_view classes, std::vector<std::string>* unknown) {
  AddressPolicy policy;
  bool refused = false;
  std::size_t start = 0;
  while (start <= classes.size()) {
    std::size_t end = classes.find(',', start);
    if (end == std::string_view::npos) end = classes.size();
    std::string name(vaxo_core::trim(classes.substr(start, end - start)));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "private") {
      policy.private_ranges = true;
    } else if (name == "loopback") {
      policy.loopback = true;
    } else if (name == "link-local") {
      policy.link_local = true;
    } else if (name == "metadata") {
      policy.metadata = true;
    } else if (!name.empty() && name != "none") {
      refused = true;
      if (unknown != nullptr) unknown->push_back(std::move(name));
    }
    start = end + 1;
  }
  return refused ? AddressPolicy{} : policy;
}

bool AddressPolicy::allows(AddressClass c) const noexcept {
  switch (c) {
    case AddressClass::public_address: return true;
    case AddressClass::private_range: return private_ranges;
    case AddressClass::loopback: return loopback;
    case AddressClass::link_local: return link_local;
    case AddressClass::metadata: return metadata;
  }
  return false;
}

bool AddressPolicy::allows(std::string_view address) const {
  const auto c = classify_address(address);
  return c && allows(*c);
}

AddressPolicy followed_address_policy(const vaxo_core::ConfigService& config) {
  const std::string name(kFollowAllowedAddressesSetting);
  const std::string text = config.get_optional(name).value_or(std::string(kDefaultFollowAllowedAddresses));
  std::vector<std::string> unknown;
  AddressPolicy policy = AddressPolicy::parse(text, &unknown);
  if (!unknown.empty()) {
    static const auto logger = vaxo_core::get_logger("vaxo_http.address_policy");
    logger->error("{} names an unknown address class '{}': addresses taken from answers reach public addresses only",
                  name, unknown.front());
  }
  return policy;
}

void guard_connections(void* curl_handle, ConnectionGuard& guard) {
  curl_easy_setopt(curl_handle, CURLOPT_OPENSOCKETFUNCTION, &open_checked_socket);
  curl_easy_setopt(curl_handle, CURLOPT_OPENSOCKETDATA, &guard);
  curl_easy_setopt(curl_handle, CURLOPT_NOPROXY, "*");
}

}  // namespace vaxo_http
