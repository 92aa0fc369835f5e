#pragma once
// What the server tests share: a gate that handlers wait on, and a fixture that runs a Server
// on an ephemeral loopback port for an App the test fills.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "vaxo_web/server.h"

namespace web_test {

// A one-shot gate that handlers wait on.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void wait() {
    std::unique_lock l(m);
    ++waiting;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  // Waits (up to a generous deadline) until `n` handlers wait; how many do.
  int wait_for_waiters(int n) {
    std::unique_lock l(m);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return waiting >= n; });
    return waiting;
  }
  int waiters() {
    std::lock_guard l(m);
    return waiting;
  }
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
};

class ServerFixture : public ::testing::Test {
 protected:
  // Starts the server for `app` (2 I/O threads and 4 workers unless `o` names others).
  void start(vaxo_web::ServerOptions o = {}) {
    o.host = "127.0.0.1";
    o.port = 0;
    if (!o.io_threads) o.io_threads = 2;
    if (!o.workers) o.workers = 4;
    adjust(o);
    server = std::make_unique<vaxo_web::Server>(app, o);
    server->start();
    port = server->port();
  }
  // What a fixture sets in every server's options.
  virtual void adjust(vaxo_web::ServerOptions&) {}

  void TearDown() override {
    gate.release();
    if (server) server->stop();
  }

  std::shared_ptr<vaxo_web::App> app = std::make_shared<vaxo_web::App>();
  std::unique_ptr<vaxo_web::Server> server;
  unsigned short port = 0;
  Gate gate;
};

}  // namespace web_test
