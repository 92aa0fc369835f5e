#pragma once
// Loopback helpers for tests of a running server: a blocking raw socket, a minimal HTTP/1.1
// reader and a temporary folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "vaxo_web/http_types.h"

namespace web_test {

class Socket {
 public:
  // `recv_buffer` (bytes, 0: the system's) is set before connecting, so that the window the
  // connection announces from the start is that small; `source` (an IPv4 loopback address,
  // such as "127.0.0.2") connects from another client's address.
  explicit Socket(unsigned short port, int recv_timeout_ms = 5000, int recv_buffer = 0, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    if (recv_buffer) set_recv_buffer(recv_buffer);
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd_);
        throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
      }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    set_timeout(recv_timeout_ms);
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void set_timeout(int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void set_recv_buffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

  // False when the peer has closed or reset.
  bool send_all(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Some bytes; "" on close, std::nullopt on time-out or error.
  std::optional<std::string> recv_some() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return std::string();
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }
  // Everything until the peer closes (or the time-out).
  std::string recv_until_close() {
    std::string out;
    for (;;) {
      auto s = recv_some();
      if (!s || s->empty()) return out;
      out += *s;
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct HttpResponse {
  int status = 0;
  vaxo_web::Headers headers;
  std::string body;
  bool closed = false;  // the connection ended (no response read)
};

// Reads one HTTP/1.1 response (Content-Length or chunked) from `sock`, keeping any extra bytes
// in `pending` for the next call.
inline HttpResponse read_response(Socket& sock, std::string& pending, bool head = false) {
  HttpResponse r;
  auto fill = [&]() {
    auto s = sock.recv_some();
    if (!s || s->empty()) return false;
    pending += *s;
    return true;
  };
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) {
      r.closed = true;
      return r;
    }
  std::string head_text = pending.substr(0, end);
  pending.erase(0, end + 4);
  std::size_t line_end = head_text.find("\r\n");
  std::string status_line = head_text.substr(0, line_end);
  r.status = std::stoi(status_line.substr(9, 3));
  std::size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    std::size_t e = head_text.find("\r\n", pos);
    if (e == std::string::npos) e = head_text.size();
    std::string line = head_text.substr(pos, e - pos);
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.add(line.substr(0, colon), value);
    pos = e + 2;
  }
  if (head || r.status == 204 || r.status == 304 || r.status < 200) return r;
  if (auto te = r.headers.get("transfer-encoding"); te && vaxo_web::iequals(*te, "chunked")) {
    for (;;) {
      std::size_t le;
      while ((le = pending.find("\r\n")) == std::string::npos)
        if (!fill()) {
          r.closed = true;
          return r;
        }
      std::size_t size = std::stoul(pending.substr(0, le), nullptr, 16);
      pending.erase(0, le + 2);
      while (pending.size() < size + 2)
        if (!fill()) {
          r.closed = true;
          return r;
        }
      r.body += pending.substr(0, size);
      pending.erase(0, size + 2);
      if (size == 0) return r;
    }
  }
  if (auto cl = r.headers.get("content-length")) {
    std::size_t n = std::stoul(std::string(*cl));
    while (pending.size() < n)
      if (!fill()) {
        r.closed = true;
        return r;
      }
    r.body = pending.substr(0, n);
    pending.erase(0, n);
    return r;
  }
  while (fill()) {
  }
  r.body = std::move(pending);
  pending.clear();
  return r;
}

// One request on a new connection.
inline HttpResponse http_call(unsigned short port, const std::string& method, const std::string& target,
                              const std::string& body = {}, const std::string& extra_headers = {}) {
  Socket s(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers;
  if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  s.send_all(req);
  std::string pending;
  return read_response(s, pending, method == "HEAD");
}

// A new empty folder under the system's temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("vaxo-web-test-" + std::to_string(rd()) + std::to_string(::getpid()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::size_t count() const {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(path_)) ++n;
    return n;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace web_test
