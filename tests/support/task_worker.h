#pragma once
// An in-process task-queue worker for tests, ready to take jobs when it is handed over.
#include <chrono>
#include <memory>
#include <stdexcept>

#include "vaxo_tasks/task_app.h"
#include "vaxo_tasks/worker.h"

namespace vaxo_test {

// Starts a worker of `app` with `concurrency` threads and waits until it answers a ping (15 s at
// most): a worker subscribes a moment after start(), and a job queued before could be taken only
// after the caller has decided that no worker runs. Throws std::runtime_error when it never answers.
// The worker stops and joins its threads when it is destroyed.
inline std::unique_ptr<vaxo_tasks::Worker> start_worker(vaxo_tasks::TaskApp& app, int concurrency) {
  auto worker = std::make_unique<vaxo_tasks::Worker>(app, vaxo_tasks::WorkerOptions{.concurrency = concurrency, .name = ""});
  worker->start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (app.ping(0.2).empty()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the test worker never answered a ping");
  }
  return worker;
}

}  // namespace vaxo_test
