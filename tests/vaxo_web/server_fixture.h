#pragma once
// What the server tests share: a gate that handlers wait on, work that is let go one at a
// time, and a fixture that runs a Server on an ephemeral loopback port for an App the test
// fills.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// Work (pool tasks, handlers) that notes its label when it starts and waits until let go: the
// one that started first goes first. Whatever is still held goes after 20 s.
class Started {
 public:
  void run(const std::string& label) {
    std::unique_lock l(m_);
    const std::size_t me = labels_.size();
    labels_.push_back(label);
    ++running_[label];
    cv_.notify_all();
    cv_.wait_for(l, std::chrono::seconds(20), [&] { return all_ || let_go_ > me; });
    --running_[label];
    ++finished_;
    cv_.notify_all();
  }
  // Waits (up to a generous deadline) until `n` have started; whether they have.
  bool wait_for(std::size_t n) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return labels_.size() >= n; });
  }
  // Lets the earliest started that is still held go, and waits until it has finished.
  void let_go_one() {
    std::unique_lock l(m_);
    ++let_go_;
    cv_.notify_all();
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return finished_ >= let_go_; });
  }
  void let_go_all() {
    std::lock_guard l(m_);
    all_ = true;
    cv_.notify_all();
  }
  // The labels in the order they started.
  std::vector<std::string> labels() {
    std::lock_guard l(m_);
    return labels_;
  }
  // Those of `label` that have started and are held.
  int running(const std::string& label) {
    std::lock_guard l(m_);
    return running_[label];
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> labels_;
  std::map<std::string, int> running_;
  std::size_t let_go_ = 0;
  std::size_t finished_ = 0;
  bool all_ = false;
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
