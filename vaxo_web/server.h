#pragma once
// The HTTP/1.1 server that runs an App: Asio I/O threads read and write, a worker pool runs
// the application (see app.h for the whole flow).
//
// Limits and policies:
// - request header block (request line, fields, line ends: every byte, however it arrives)
//   larger than max_header_bytes: 431, connection closed;
// - a chunked body's chunk line or trailer section longer than max_header_bytes, or chunk
//   extensions and trailers of one body longer together: 400, connection closed;
// - body larger than max_body_bytes (Content-Length or streamed): 413, connection closed;
// - malformed HTTP, a header or trailer line folded onto the next (obs-fold): 400, connection
//   closed; nothing the parser throws ends more than its connection;
// - a connection waits at most idle_timeout for the first byte of a request, then at most
//   header_timeout for the rest of its header block, at most read_timeout for its body; a body
//   read before the caller's credentials are checked (a route without a head check) must also
//   keep an average of 16 KiB a second once header_timeout has passed; a write (a response, a
//   chunk) is cut once the client has taken no bytes for write_timeout (the kernel takes none
//   of ours and its send queue does not shrink), so a slow reader that keeps reading gets the
//   whole answer; past any of them the connection is closed;
// - HTTP/1.1 without Host, or a Host that is empty or not host[:port]: 400, connection closed;
// - two different X-Api-Key values: 400 before any work, connection closed;
// - a request for no route: answered without reading its body (the connection is closed
//   after it when the body had not arrived with the head);
// - a multipart body is parsed and spooled while it arrives only for a route that takes files
//   (RouteMatch::takes_files), after its head check; other routes read it into memory under
//   their own body limit (RouteOptions::max_body_bytes, 413 beyond);
// - framing another server could read differently (repeated Host or Content-Length, a
//   Content-Length list, Content-Length with Transfer-Encoding, Transfer-Encoding other than
//   one "chunked"): 400, or 501 for a transfer coding other than chunked; connection closed;
// - worker queue full: 503 {"detail": "Service Unavailable"} (the connection stays open);
// - a route's head check (app.h) runs before the body is read when the body has not arrived
//   with the head; a refusal is answered at once and the connection closed, the body unread;
// - "Expect: 100-continue" is answered before the body is read, after the head check (never in
//   HTTP/1.0, which has no interim answers);
// - worker groups: at most worker_group_share workers run the requests of one group at once,
//   and at most worker_client_share those of one client (the identity it authenticates as:
//   its API key, the part before ":" of the colon-joined "KEY:TOKEN" form, else its bearer
//   credentials, else its address; see detail::client_share_key); the group's further
//   requests wait (counted in worker_queue) in fair queues by client, then by user (its bearer
//   token, else what follows the key's ":"; detail::user_share_key): a free worker of the
//   group goes to the waiting client running the fewest of its requests (see WorkerPool);
//   host_workers workers never run grouped requests, so ungrouped routes and head checks
//   never wait behind plug-in work;
// - at most max_connections open connections, at most max_connections_per_address of them
//   from one address (an IPv6 address counted by its /64, which one machine commands): past
//   either cap a new connection closes the one that has waited idle (between requests) the
//   longest, else the one whose header (or body read before the caller's credentials are
//   checked) has been arriving the longest, else the one making the least progress below
//   16 KiB a second over the last header_timeout, once header_timeout has passed since it
//   began (any other body being read, or an answer its client takes, whoever the caller; an
//   address with two connections or fewer keeps them at the total cap) — of its own address
//   when that address is at its share — or, when none can go, is answered 503 and closed. For
//   header_timeout after connections of an address were closed for making too little progress,
//   its new ones make room at the total cap only among its own, and are measured at once and
//   never kept as its few. Accept errors (out of descriptors) are retried after a short pause;
// - answers waiting on their readers (a body of their own not written at once) hold at most
//   max_held_answer_bytes in all: the answer that goes past it cuts the others whose clients
//   take the fewest bytes a second over the last header_timeout (their unsent bytes dropped),
//   never itself;
// - stop(): no new connections, idle connections closed (and those whose request is still
//   arriving); requests whose work no worker has started yet (a handler or a head check waiting
//   in the pool's queues) are answered 503 {"detail": "Service Unavailable"} with
//   "Connection: close" and never start; those running finish (up to shutdown_timeout), then
//   the threads end.
#include <atomic>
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
  std::size_t worker_group_share = 0;  // workers one worker group may use at once; 0: half, at least 1
  std::size_t worker_client_share = 0;  // of those, for one client alone; 0: half the group's, at least 1
  std::size_t host_workers = 0;  // workers kept for ungrouped work; 0: an eighth (at least 1)
  std::size_t max_connections = 0;     // open connections; 0: the open-file limit minus 256 (at least 32)
  std::size_t max_connections_per_address = 0;  // from one client address; 0: half the cap (at least 1)
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 32 * 1024 * 1024;
  // Bytes of answers waiting on their readers, in all (four of the SQL plug-in's largest).
  std::size_t max_held_answer_bytes = std::size_t(1) << 30;
  std::chrono::milliseconds idle_timeout{75'000};
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds read_timeout{30'000};
  std::chrono::milliseconds write_timeout{30'000};
  std::chrono::milliseconds shutdown_timeout{10'000};
  bool trust_proxy = false;             // honour X-Forwarded-Proto / X-Forwarded-Host
  std::size_t stream_buffer_bytes = 256 * 1024;  // queued chunks before a producer waits
  FormOptions form;                     // multipart spooling
  // Set by another thread once the requests' work is to stop (`vaxo serve`, before its grace
  // period ends): every request's work (its head check, its handler, a streamed answer's
  // producer) runs under it (vaxo_core::ScopedStopFlag: outbound calls, children and waits end
  // at once), and a request that fails once it is set is answered 503 (App). Not a setting.
  const std::atomic<bool>* work_stop = nullptr;

  // From settings: VAXO_WORKERS, VAXO_IO_THREADS, VAXO_WORKER_QUEUE, VAXO_PLUGIN_WORKER_SHARE,
  // VAXO_CLIENT_WORKER_SHARE, VAXO_HOST_WORKERS, VAXO_MAX_CONNECTIONS,
  // VAXO_MAX_CONNECTIONS_PER_ADDRESS, VAXO_MAX_BODY_BYTES, VAXO_MAX_HELD_ANSWER_BYTES, VAXO_MAX_HEADER_BYTES,
  // VAXO_IDLE_TIMEOUT, VAXO_HEADER_TIMEOUT, VAXO_READ_TIMEOUT, VAXO_WRITE_TIMEOUT,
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
  // Blocks until SIGINT or SIGTERM arrives.
  static void wait_for_signal();

  // Requests being handled or written now.
  std::size_t in_flight() const;
  // Open connections held against the cap, and the cap in force (after start()).
  std::size_t open_connections() const;
  std::size_t max_connections() const;
  // Bytes of answers waiting on their readers, held against max_held_answer_bytes.
  std::size_t held_answer_bytes() const;

 struct Impl;  // internal

 private:
  std::unique_ptr<Impl> impl_;
};

// Raises the process's soft limit of open files to its hard limit (the server holds one per
// connection); returns the soft limit now in force.
std::size_t raise_open_file_limit();

}  // namespace vaxo_web
