#pragma once
// A loopback port for tests of clients whose receiver does not answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace vaxo_test {

// A loopback port that takes connections (the kernel completes them) and never answers. A
// stalled port's connection queue is full instead: the kernel drops further connection
// requests, so a connection to it never opens (as to an address that does not answer).
class SilentPort {
 public:
  explicit SilentPort(bool stalled = false) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // A backlog of 0 leaves room for one waiting connection, which `filler_` takes.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(listener_, stalled ? 0 : 128) == 0)
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    if (stalled) {
      filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
      ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
  }
  ~SilentPort() {
    if (filler_ >= 0) ::close(filler_);
    ::close(listener_);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int listener_ = -1, filler_ = -1;
  unsigned short port_ = 0;
};

}  // namespace vaxo_test
