/*
 * Sends the process's outgoing IP connections to one loopback port while a StandIn exists, and
 * records the addresses they asked for. The connect() defined at the end passes each call through
 * stand_in_for(), which reads the port the StandIn object put in g_port; with no port set, or for
 * an address of this host, the call goes on unchanged. The state is global because connect() has
 * no object to ask, and calls may come from several threads.
 */
#include "support/stand_in.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace vaxo_test {
namespace {

std::atomic<std::uint16_t> g_port{0};  // 0: no stand-in
std::mutex g_mutex;
std::vector<std::string> g_reached;  // guarded by g_mutex

bool this_host_v4(std::uint32_t a) { return (a >> 24) == 127 || a == 0; }

bool this_host(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    return this_host_v4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
  }
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
  std::uint32_t v4 = 0;
  std::memcpy(&v4, a.s6_addr + 12, 4);
  return IN6_IS_ADDR_V4MAPPED(&a) && this_host_v4(ntohl(v4));
}

struct Redirected {
  sockaddr_storage address{};
  socklen_t size = 0;
};

// Where a connection to `address` goes instead, recording it; none when it goes where it asked.
std::optional<Redirected> stand_in_for(const sockaddr* address, socklen_t size) {
  const std::uint16_t port = g_port.load();
  if (port == 0 || address == nullptr) return std::nullopt;
  const bool v4 = address->sa_family == AF_INET && size >= sizeof(sockaddr_in);
  const bool v6 = address->sa_family == AF_INET6 && size >= sizeof(sockaddr_in6);
  // The family and size checks come first because this_host() reads any family but AF_INET as a
  // sockaddr_in6.
  if ((!v4 && !v6) || this_host(address)) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  const void* bytes = v4 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                         : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  ::inet_ntop(address->sa_family, bytes, text, sizeof text);
  {
    std::lock_guard lock(g_mutex);
    g_reached.emplace_back(text);
  }
  Redirected to;
  if (v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&to.address);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.size = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&to.address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &in6->sin6_addr);
    to.size = sizeof(sockaddr_in6);
  }
  return to;
}

}  // namespace

StandIn::StandIn(std::uint16_t port) {
  std::uint16_t none = 0;
  // The exchange succeeds only while g_port is 0, so a second StandIn throws and leaves the first
  // one's port and record alone.
  if (port == 0 || !g_port.compare_exchange_strong(none, port)) throw std::logic_error("one StandIn at a time, on a port");
  std::lock_guard lock(g_mutex);
  g_reached.clear();
}

StandIn::~StandIn() { g_port.store(0); }

std::vector<std::string> StandIn::reached() const {
  std::lock_guard lock(g_mutex);
  return g_reached;
}

}  // namespace vaxo_test

// The process's connect(): libcurl's, the fake servers' and every other library's calls come
// here, and go on to the C library's unless a StandIn takes them.
extern "C" int connect(int fd, const sockaddr* address, socklen_t size) {
  using Connect = int (*)(int, const sockaddr*, socklen_t);
  // RTLD_NEXT finds the next definition after this one; calling connect() by name here would
  // recurse. The static keeps the lookup to the first call.
  static const auto real = reinterpret_cast<Connect>(::dlsym(RTLD_NEXT, "connect"));
  if (const auto to = vaxo_test::stand_in_for(address, size)) {
    return real(fd, reinterpret_cast<const sockaddr*>(&to->address), to->size);
  }
  return real(fd, address, size);
}
