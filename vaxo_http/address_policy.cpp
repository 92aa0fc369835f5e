#include "vaxo_http/address_policy.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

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

AddressClass classify_v4(std::uint32_t a) {
  if (a == v4(169, 254, 169, 254) || a == v4(169, 254, 170, 2) || a == v4(100, 100, 100, 200)) {
    return AddressClass::metadata;
  }
  if (in_v4(a, v4(127, 0, 0, 0), 8) || in_v4(a, v4(0, 0, 0, 0), 8)) return AddressClass::loopback;
  if (in_v4(a, v4(169, 254, 0, 0), 16)) return AddressClass::link_local;
  if (in_v4(a, v4(10, 0, 0, 0), 8) || in_v4(a, v4(172, 16, 0, 0), 12) || in_v4(a, v4(192, 168, 0, 0), 16) ||
      in_v4(a, v4(100, 64, 0, 0), 10)) {
    return AddressClass::private_range;
  }
  return AddressClass::public_address;
}

std::uint32_t last_four(const unsigned char* b) {
  return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
}

AddressClass classify_v6(const unsigned char* b) {
  static constexpr unsigned char kAwsMetadata[16] = {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};
  if (std::memcmp(b, kAwsMetadata, 16) == 0) return AddressClass::metadata;
  const bool zero_prefix = std::all_of(b, b + 10, [](unsigned char c) { return c == 0; });
  const bool all_zero_but_last = zero_prefix && std::all_of(b + 10, b + 15, [](unsigned char c) { return c == 0; });
  if (all_zero_but_last && (b[15] == 0 || b[15] == 1)) return AddressClass::loopback;  // :: and ::1
  // IPv4-mapped (::ffff:a.b.c.d), IPv4-compatible (::a.b.c.d) and the well-known NAT64 prefix
  // (64:ff9b::/96) carry an IPv4 address: it decides.
  const bool mapped = zero_prefix && b[10] == 0xff && b[11] == 0xff;
  const bool compatible = zero_prefix && b[10] == 0 && b[11] == 0;
  static constexpr unsigned char kNat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (mapped || compatible || std::memcmp(b, kNat64, 12) == 0) return classify_v4(last_four(b));
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressClass::link_local;  // fe80::/10
  if ((b[0] & 0xfe) == 0xfc) return AddressClass::private_range;               // fc00::/7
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
