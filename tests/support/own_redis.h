#pragma once
// A Redis server of the test's own: a `redis-server` child on a free loopback port, its data in a
// folder as an append-only file written at every change, so that a test can kill it (Redis gone:
// connections reset, new ones refused) and start it again with everything it held, or stall it
// (SIGSTOP: connections stay open and nothing is answered) and let it go on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "vaxo_core/redis.h"

extern char** environ;

namespace vaxo_test {

class OwnRedis {
 public:
  // Picks a free port; start() runs the server.
  explicit OwnRedis(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(probe, reinterpret_cast<sockaddr*>(&address), size) == 0)
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    ::close(probe);
  }
  ~OwnRedis() { kill(); }
  OwnRedis(const OwnRedis&) = delete;
  OwnRedis& operator=(const OwnRedis&) = delete;

  // Starts the server (again, with the data it held) and waits until it answers; false when it
  // did not within 10 s.
  bool start() {
    if (pid_ > 0) return true;
    std::vector<std::string> args{"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                  "--dir", dir_.string(), "--appendonly", "yes", "--appendfsync", "always",
                                  "--save", "", "--daemonize", "no", "--logfile", (dir_ / "redis.log").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return false;
    }
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10); std::chrono::steady_clock::now() < until;) {
      try {
        vaxo_core::RedisConnection c(vaxo_core::RedisUrl::parse(url()));
        if (c.command({"PING"}).str() == "PONG") return true;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Kills the server at once (SIGKILL), as a crash would.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);  // a stalled one too
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Stalls the server (SIGSTOP) and lets it go on (SIGCONT).
  void stall() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }

 private:
  std::filesystem::path dir_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vaxo_test
