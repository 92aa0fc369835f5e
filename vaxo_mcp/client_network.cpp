#include "vaxo_mcp/client_network.h"

#include <arpa/inet.h>

#include <algorithm>
#include <iterator>

#include "vaxo_web/http_types.h"

namespace vaxo_mcp {

namespace {

std::string v4_network(const unsigned char* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + ".0/24";
}

// The IPv6 network of the first `bits` (a multiple of 8) of `bytes`: "2001:db8:1::/48".
std::string v6_network(const unsigned char* bytes, std::size_t bits) {
  unsigned char prefix[16] = {};
  std::copy(bytes, bytes + bits / 8, prefix);
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, prefix, text, sizeof text);
  return std::string(text) + "/" + std::to_string(bits);
}

// The address `text` names, without brackets, port or zone, into `bytes`: AF_INET (the first 4
// bytes), AF_INET6, or 0 when it names none.
int read_address(std::string_view text, unsigned char (&bytes)[16]) {
  std::string a(text);
  if (a.starts_with('[')) {
    a = a.substr(1, a.find(']') - 1);  // "[v6]" or "[v6]:port"
  } else if (std::count(a.begin(), a.end(), ':') == 1) {
    a.resize(a.find(':'));  // "v4:port"
  }
  if (const auto zone = a.find('%'); zone != std::string::npos) a.resize(zone);
  if (::inet_pton(AF_INET, a.c_str(), bytes) == 1) return AF_INET;
  if (::inet_pton(AF_INET6, a.c_str(), bytes) == 1) return AF_INET6;
  return 0;
}

}  // namespace

std::vector<std::string> client_networks(std::string_view address) {
  unsigned char bytes[16] = {};
  switch (read_address(address, bytes)) {
    case AF_INET:
      return {v4_network(bytes)};
    case AF_INET6: {
      static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::equal(std::begin(kMapped), std::end(kMapped), bytes)) return {v4_network(bytes + 12)};
      return {v6_network(bytes, 64), v6_network(bytes, 48), v6_network(bytes, 32)};
    }
    default:
      return {vaxo_web::to_lower(address)};
  }
}

std::string client_network(std::string_view address) { return client_networks(address).front(); }

std::string client_address(const vaxo_web::Request& request) {
  if (request.trust_proxy) {
    // The proxy we trust adds the address it was reached from last, on the caller's line or on a
    // line of its own. A last entry that is no address was not written by it: the peer counts.
    const auto entries = request.headers.list("x-forwarded-for");
    unsigned char bytes[16] = {};
    if (!entries.empty() && read_address(entries.back(), bytes) != 0) return std::string(entries.back());
  }
  return request.client.host;
}

}  // namespace vaxo_mcp
