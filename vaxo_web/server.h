#pragma once
// The HTTP/1.1 server that runs an App: Asio I/O threads read and write, a worker pool runs
// the application (see app.h for the whole flow).
//
// Limits and policies:
// - request header larger than max_header_bytes: 431, connection closed;
// - body larger than max_body_bytes (Content-Length or streamed): 413, connection closed;
// - malformed HTTP: 400, connection closed;
// - a connection waits at most idle_timeout for the next request's header to be complete,
//   at most read_timeout for its body, and each write (a response, a chunk) may take at most
//   write_timeout; past any of them the connection is closed;
// - worker queue full: 503 {"detail": "Service Unavailable"} (the connection stays open);
// - "Expect: 100-continue" is answered before the body is read;
// - stop(): no new connections, idle connections closed, requests in flight finish (up to
//   shutdown_timeout), then the threads end.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "vaxo_web/app.h"

namespace vaxo_core {
class ConfigService;
}

namespace vaxo_web {

struct ServerOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 8000;  // 0: an ephemeral port (see Server::port())
  std::size_t io_threads = 0;  // 0: min(4, cores)
  std::size_t workers = 0;     // 0: min(4 * cores, 64)
  std::size_t worker_queue = 0;  // waiting requests before 503; 0: 64 per worker
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 32 * 1024 * 1024;
  std::chrono::milliseconds idle_timeout{75'000};
  std::chrono::milliseconds read_timeout{30'000};
  std::chrono::milliseconds write_timeout{30'000};
  std::chrono::milliseconds shutdown_timeout{10'000};
  bool trust_proxy = false;             // honour X-Forwarded-Proto / X-Forwarded-Host
  std::size_t stream_buffer_bytes = 256 * 1024;  // queued chunks before a producer waits
  FormOptions form;                     // multipart spooling

  // From settings: VAXO_WORKERS, VAXO_IO_THREADS, VAXO_WORKER_QUEUE, VAXO_MAX_BODY_BYTES,
  // VAXO_MAX_HEADER_BYTES, VAXO_IDLE_TIMEOUT, VAXO_READ_TIMEOUT, VAXO_WRITE_TIMEOUT,
  // VAXO_SHUTDOWN_TIMEOUT (seconds), VAXO_TRUST_PROXY, VAXO_UPLOAD_SPOOL_BYTES,
  // VAXO_UPLOAD_DIR. Host and port are the caller's.
  static ServerOptions from_config(const vaxo_core::ConfigService& config);
};

class Server {
 public:
  Server(std::shared_ptr<const App> app, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts the threads. Throws std::system_error when the address cannot
  // be bound (for example a port in use).
  void start();
  // The bound port (after start()).
  unsigned short port() const;
  const ServerOptions& options() const;

  // Graceful stop (see above); idempotent, callable from any thread but a worker.
  void stop();
  // Blocks until SIGINT or SIGTERM arrives, then stops gracefully.
  void run_until_signal();

  // Requests being handled or written now.
  std::size_t in_flight() const;
  std::size_t open_connections() const;

 struct Impl;  // internal

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vaxo_web
