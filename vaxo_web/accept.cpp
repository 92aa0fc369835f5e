// The accept loops and a new connection's admission under the connection caps.
#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include <sys/socket.h>

#include <spdlog/spdlog.h>

#include "vaxo_web/session.h"

namespace vaxo_web {

namespace {

// Connections taken from the listen queue at once when an accept completes (see accept_waiting).
constexpr std::size_t kAcceptBatch = 256;

constexpr std::string_view kRefused =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 32\r\n"
    "Connection: close\r\n\r\n{\"detail\":\"Service Unavailable\"}";

}  // namespace

void Server::Impl::do_accept() {
  auto strand = net::make_strand(context_for_connection());
  acceptor.async_accept(strand, [self = this, strand](beast::error_code ec, tcp::socket socket) {
    if (self->stopping.load() || !self->acceptor.is_open()) return;
    if (ec) {
      if (ec == net::error::operation_aborted) return;
      spdlog::warn("accept failed: {}", ec.message());
      // Out of descriptors and the like: try again shortly instead of spinning.
      auto timer = std::make_shared<net::steady_timer>(self->ioc, 50ms);
      timer->async_wait([self, timer](beast::error_code) { self->do_accept(); });
      return;
    }
    self->admit(std::move(socket), strand);
    self->accept_waiting();
    self->do_accept();
  });
}

// Takes the connections already waiting in the listen queue (at most kAcceptBatch) at once. One
// accept per completion would admit one connection per turn of the I/O threads' queue of ready
// connections, so under load a burst of new ones would wait far longer than the others' requests.
void Server::Impl::accept_waiting() {
  for (std::size_t n = 0; n < kAcceptBatch; ++n) {
    if (stopping.load() || !acceptor.is_open()) return;
    auto strand = net::make_strand(context_for_connection());
    beast::error_code ec;
    tcp::socket socket = acceptor.accept(strand, ec);  // the acceptor is non-blocking
    if (ec) return;  // none left (would block), or an error the next asynchronous accept reports
    admit(std::move(socket), strand);
  }
}

// Past a cap, the connection that has waited the longest (idle, else with its header arriving)
// is closed to make room, else the one making the least progress; when none can go, the new one
// is answered 503 and closed at once. The caps count a client by its network (cap_network); a
// network whose connections were just closed for want of progress makes room at the total cap
// only among its own.
void Server::Impl::admit(tcp::socket socket, net::strand<net::io_context::executor_type> strand) {
  beast::error_code ec;
  std::string address, network;
  {
    auto ep = socket.remote_endpoint(ec);
    if (!ec) {
      auto ip = ep.address();
      if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = net::ip::make_address_v4(net::ip::v4_mapped, ip.to_v6());
      if (ip.is_v4()) {
        auto bytes = ip.to_v4().to_bytes();
        address.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      } else {
        auto bytes = ip.to_v6().to_bytes();
        address.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      }
      network = cap_network(ip);
    }
  }
  std::shared_ptr<Session> victims[2];
  bool room = true;
  bool probation = false;
  {
    std::lock_guard lock(sessions_mutex);
    probation = slow_closed.recent(network, ticks_now());
    auto mine = per_network.find(network);
    if (mine != per_network.end() && mine->second >= max_per_address) room = evict_one(&network, victims[0]);
    if (room && counted >= max_connections) room = evict_one(probation ? &network : nullptr, victims[1]);
    if (room) {
      ++counted;  // the new connection's place, taken before it exists
      ++per_network[network];
    }
  }
  for (auto& victim : victims)
    if (victim) victim->evict();
  if (!room) {
    spdlog::warn("connection limit ({} in all, {} per address) reached with no waiting connection; refusing a new one",
                 max_connections, max_per_address);
    socket.non_blocking(true, ec);
    (void)::send(socket.native_handle(), kRefused.data(), kRefused.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  socket.non_blocking(true, ec);  // a worker's direct write never blocks (Session::write_now)
  auto session = std::make_shared<Session>(std::move(socket), strand, this, std::move(address), std::move(network),
                                          probation);
  {
    std::lock_guard lock(sessions_mutex);
    sessions.emplace(session.get(), session);
  }
  session->start();
}

}  // namespace vaxo_web
