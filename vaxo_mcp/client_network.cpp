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

}  // namespace

std::vector<std::string> client_networks(std::string_view address) {
  std::string a(address);
  if (a.starts_with('[')) {
    a = a.substr(1, a.find(']') - 1);  // "[v6]" or "[v6]:port"
  } else if (std::count(a.begin(), a.end(), ':') == 1) {
    a.resize(a.find(':'));  // "v4:port"
  }
  if (const auto zone = a.find('%'); zone != std::string::npos) a.resize(zone);
  unsigned char bytes[16] = {};
  if (::inet_pton(AF_INET, a.c_str(), bytes) == 1) return {v4_network(bytes)};
  if (::inet_pton(AF_INET6, a.c_str(), bytes) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(kMapped), std::end(kMapped), bytes)) return {v4_network(bytes + 12)};
    return {v6_network(bytes, 64), v6_network(bytes, 48)};
  }
  return {vaxo_web::to_lower(address)};
}

std::string client_network(std::string_view address) { return client_networks(address).front(); }

std::string client_address(const vaxo_web::Request& request) {
  if (request.trust_proxy) {
    if (auto f = request.header("x-forwarded-for")) {
      std::string_view v = *f;
      v = v.substr(v.rfind(',') == std::string_view::npos ? 0 : v.rfind(',') + 1);
      auto b = v.find_first_not_of(" \t");
      if (b != std::string_view::npos) return std::string(v.substr(b, v.find_last_not_of(" \t") - b + 1));
    }
  }
  return request.client.host;
}

}  // namespace vaxo_mcp
