#pragma once
// A TCP relay on a loopback port of the test process in front of a service's port (PostgreSQL,
// Redis), for tests of what a running client does when the service goes away and comes back,
// without stopping the service that other tests share:
//
//   vaxo_test::TcpProxy proxy(5432);    // clients connect to proxy.port()
//   proxy.cut();                         // every connection through it ends, new ones are refused
//   proxy.restore();                     // listens again on the same port
//
// cut() closes both ends of every relayed connection (the client sees the stream end, as when a
// server stops) and the listening socket (a connect is refused, as to a stopped server).
#include <condition_variable>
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

 private:
  enum class Command { none, cut, restore, stop };
  void run();
  void order(Command command);
  void listen_again();

  unsigned short target_;
  unsigned short port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::vector<std::pair<int, int>> links_;  // client end, service end
  std::mutex mutex_;
  std::condition_variable done_;
  Command pending_ = Command::none;
  std::thread thread_;
};

}  // namespace vaxo_test
