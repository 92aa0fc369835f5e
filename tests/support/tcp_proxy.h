#pragma once
// A TCP relay on a loopback port of the test process in front of a service's port (PostgreSQL,
// Redis), for tests of what a running client does when the service goes away and comes back,
// without stopping the service that other tests share:
//
//   vaxo_test::TcpProxy proxy(5432);    // clients connect to proxy.port()
//   proxy.cut();                         // every connection through it ends, new ones are refused
//   proxy.restore();                     // listens again on the same port
//   proxy.stall();                       // nothing is relayed any more, nothing is closed
//   proxy.wait_for_held(5s);             // a client sent something since: true
//   proxy.resume();                      // what was held is relayed, and everything after it
//
// cut() closes both ends of every relayed connection (the client sees the stream end, as when a
// server stops) and the listening socket (a connect is refused, as to a stopped server). stall()
// is a server stopped whole (SIGSTOP) on the client's host: connects are taken and bytes sent are
// acknowledged, but nothing is answered until resume().
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vaxo_test {

class TcpProxy {
 public:
  explicit TcpProxy(unsigned short target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  unsigned short port() const { return port_; }
  // `url` (scheme://[user@]127.0.0.1:PORT...) with the proxy's port in place of its port.
  std::string through(const std::string& url) const;
  void cut();
  void restore();
  void stall();
  void resume();
  // Whether, while stalled, a client sent something (or closed its end) within `within`.
  bool wait_for_held(std::chrono::milliseconds within);

 private:
  enum class Command { none, cut, restore, stall, resume, stop };
  struct Link {
    int client, service;
    bool holding = false;  // stalled with the client's bytes waiting
  };
  void run();
  void order(Command command);
  void listen_again();

  unsigned short target_;
  unsigned short port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::vector<Link> links_;
  std::mutex mutex_;
  std::condition_variable done_;
  Command pending_ = Command::none;
  bool stalled_ = false;
  std::size_t held_ = 0;  // links holding a client's bytes since the stall
  std::thread thread_;
};

}  // namespace vaxo_test
