/*
 * Relays TCP between loopback clients and a loopback service by polling the sockets on one
 * background thread, which alone changes the links and the stalled state once it runs. cut(),
 * restore(), stall() and resume() leave a command under the mutex, wake that thread through a pipe
 * and block until it has applied it, so their effect holds when they return. While stalled, the
 * thread reads no link; it counts those whose client end became readable, which is what
 * wait_for_held() waits on.
 */
#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>
#include <tuple>

namespace vaxo_test {

namespace {

sockaddr_in loopback(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Writes all of `data` to `fd`; false when the peer is gone.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE could end the
    // whole test process. A send may take only part of the data, hence the loop.
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(unsigned short target_port) : target_(target_port) {
  if (::pipe(wake_) != 0) throw std::runtime_error("TcpProxy: no pipe");
  // Listening before the thread starts means port_ is set when the constructor returns.
  listen_again();
  thread_ = std::thread([this] { run(); });
}

TcpProxy::~TcpProxy() {
  order(Command::stop);
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string TcpProxy::through(const std::string& url) const {
  static const std::regex port(R"(://[^/?#]*:(\d+))");
  std::smatch found;
  if (!std::regex_search(url, found, port)) throw std::invalid_argument("TcpProxy: no port in the URL");
  return url.substr(0, static_cast<std::size_t>(found.position(1))) + std::to_string(port_) +
         url.substr(static_cast<std::size_t>(found.position(1) + found.length(1)));
}

void TcpProxy::cut() { order(Command::cut); }
void TcpProxy::restore() { order(Command::restore); }
void TcpProxy::stall() { order(Command::stall); }
void TcpProxy::resume() { order(Command::resume); }

bool TcpProxy::wait_for_held(std::chrono::milliseconds within) {
  std::unique_lock lock(mutex_);
  return done_.wait_for(lock, within, [&] { return held_ > 0; });
}

void TcpProxy::order(Command command) {
  std::unique_lock lock(mutex_);
  pending_ = command;
  const char byte = 1;
  // The mutex is still held here, so the thread cannot take the command and notify before the wait
  // below has begun.
  if (::write(wake_[1], &byte, 1) != 1) throw std::runtime_error("TcpProxy: cannot wake its thread");
  done_.wait(lock, [&] { return pending_ == Command::none; });
}

void TcpProxy::listen_again() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // SO_REUSEADDR lets restore() bind the same port while connections ended by cut() may still
  // linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // port_ is 0 the first time, so the system picks a free port; later calls bind the port stored
  // below.
  sockaddr_in address = loopback(port_);
  socklen_t size = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 64) != 0)
    throw std::runtime_error("TcpProxy: cannot listen on port " + std::to_string(port_));
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
}

void TcpProxy::run() {
  for (;;) {
    // Stalled, only a client's end not yet holding anything is watched, to tell that it now does;
    // nothing is read, so the bytes wait in the socket, acknowledged.
    std::vector<pollfd> watched{{wake_[0], POLLIN, 0}};
    if (listener_ >= 0) watched.push_back({listener_, POLLIN, 0});
    const std::size_t first_link = watched.size();
    for (const Link& link : links_) {  // a negative descriptor is not watched
      // A holding link's unread bytes would make every poll return at once, so it is left out
      // until a command clears the flag.
      watched.push_back({stalled_ && link.holding ? -1 : link.client, POLLIN, 0});
      watched.push_back({stalled_ ? -1 : link.service, POLLIN, 0});
    }
    if (::poll(watched.data(), watched.size(), -1) < 0) continue;
    if (watched[0].revents != 0) {
      char byte = 0;
      (void)!::read(wake_[0], &byte, 1);
      std::lock_guard lock(mutex_);
      const Command command = pending_;
      if (command == Command::cut || command == Command::stop) {
        for (const Link& link : links_) {
          ::close(link.client);
          ::close(link.service);
        }
        links_.clear();
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
      } else if (command == Command::restore && listener_ < 0) {
        listen_again();
      } else if (command == Command::stall || command == Command::resume) {
        stalled_ = command == Command::stall;
        held_ = 0;
        for (Link& link : links_) link.holding = false;
      }
      pending_ = Command::none;
      done_.notify_all();
      if (command == Command::stop) return;
      // The poll results may describe sockets just closed, so the next turn polls afresh.
      continue;
    }
    const std::size_t polled = links_.size();  // a link accepted now is read from the next turn
    if (first_link == 2 && watched[1].revents != 0) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        const int service = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(target_);
        if (::connect(service, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
          links_.push_back(Link{client, service});
        } else {
          ::close(service);
          ::close(client);
        }
      }
    }
    std::vector<Link> kept(links_.begin() + static_cast<std::ptrdiff_t>(polled), links_.end());
    for (std::size_t i = 0; i < polled; ++i) {
      Link link = links_[i];
      // With a listener first_link is 2, so link 1 has its client at index 4 and its service at 5.
      const short from_client = watched[first_link + 2 * i].revents;
      const short from_service = watched[first_link + 2 * i + 1].revents;
      if (stalled_) {
        if (from_client != 0 && !link.holding) {
          link.holding = true;
          std::lock_guard lock(mutex_);
          ++held_;
          done_.notify_all();
        }
        kept.push_back(link);
        continue;
      }
      bool open = true;
      for (const auto& [from, to, events] :
           {std::tuple{link.client, link.service, from_client}, std::tuple{link.service, link.client, from_service}}) {
        if (!open || events == 0) continue;
        char buffer[65536];
        const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
        // End of stream or an error on either side ends both directions, and the link is closed
        // below.
        open = got > 0 && send_all(to, buffer, static_cast<std::size_t>(got));
      }
      if (open) {
        kept.push_back(link);
      } else {
        ::close(link.client);
        ::close(link.service);
      }
    }
    links_ = std::move(kept);
  }
}

}  // namespace vaxo_test
