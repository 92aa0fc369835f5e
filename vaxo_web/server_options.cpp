// Server settings read from the host's configuration.
#include "vaxo_core/config_service.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_web/server.h"

namespace vaxo_web {

namespace {
// Turns the host's configuration into a ServerOptions. from_config() starts from a
// default-constructed object and hands nearly every field's present value to a helper as the
// fallback for its key, so the defaults stay in the struct itself. positive() refuses values below
// zero but lets zero through, while seconds() refuses zero too. Either one throws
// ConfigurationError naming the key, so a bad setting yields no options at all.
std::size_t positive(const vaxo_core::ConfigService& config, const char* key, std::size_t fallback) {
  long long v = config.get_int(key, static_cast<long long>(fallback));
  if (v < 0) throw vaxo_core::ConfigurationError(std::string("setting ") + key + " must not be negative");
  return static_cast<std::size_t>(v);
}
std::chrono::milliseconds seconds(const vaxo_core::ConfigService& config, const char* key, std::chrono::milliseconds fallback) {
  // The fallback is passed in whole seconds: a default of 2500 ms goes in as 2. The result is
  // seconds as well and widens to milliseconds on return, so 30 becomes 30000 ms.
  long long v = config.get_int(key, fallback.count() / 1000);
  if (v <= 0) throw vaxo_core::ConfigurationError(std::string("setting ") + key + " must be a positive number of seconds");
  return std::chrono::seconds(v);
}
}  // namespace

ServerOptions ServerOptions::from_config(const vaxo_core::ConfigService& config) {
  ServerOptions o;
  o.workers = positive(config, "VAXO_WORKERS", o.workers);
  o.io_threads = positive(config, "VAXO_IO_THREADS", o.io_threads);
  o.worker_queue = positive(config, "VAXO_WORKER_QUEUE", o.worker_queue);
  o.worker_group_share = positive(config, "VAXO_PLUGIN_WORKER_SHARE", o.worker_group_share);
  o.worker_client_share = positive(config, "VAXO_CLIENT_WORKER_SHARE", o.worker_client_share);
  o.host_workers = positive(config, "VAXO_HOST_WORKERS", o.host_workers);
  o.max_connections = positive(config, "VAXO_MAX_CONNECTIONS", o.max_connections);
  o.max_connections_per_address =
      positive(config, "VAXO_MAX_CONNECTIONS_PER_ADDRESS", o.max_connections_per_address);
  o.max_body_bytes = positive(config, "VAXO_MAX_BODY_BYTES", o.max_body_bytes);
  o.max_header_bytes = positive(config, "VAXO_MAX_HEADER_BYTES", o.max_header_bytes);
  o.max_held_answer_bytes = positive(config, "VAXO_MAX_HELD_ANSWER_BYTES", o.max_held_answer_bytes);
  // positive() accepts 0, so this budget needs a check of its own.
  if (o.max_held_answer_bytes == 0)
    throw vaxo_core::ConfigurationError("setting VAXO_MAX_HELD_ANSWER_BYTES must be a positive number of bytes");
  o.idle_timeout = seconds(config, "VAXO_IDLE_TIMEOUT", o.idle_timeout);
  o.header_timeout = seconds(config, "VAXO_HEADER_TIMEOUT", o.header_timeout);
  o.read_timeout = seconds(config, "VAXO_READ_TIMEOUT", o.read_timeout);
  o.write_timeout = seconds(config, "VAXO_WRITE_TIMEOUT", o.write_timeout);
  o.shutdown_timeout = seconds(config, "VAXO_SHUTDOWN_TIMEOUT", o.shutdown_timeout);
  // The fallback here is a literal, as for the upload directory below, so a default set in the
  // struct for either field has no effect.
  o.trust_proxy = config.get_bool("VAXO_TRUST_PROXY", false);
  o.form.spool_threshold = positive(config, "VAXO_UPLOAD_SPOOL_BYTES", o.form.spool_threshold);
  o.form.spool_dir = config.get_string("VAXO_UPLOAD_DIR", "");
  return o;
}

}  // namespace vaxo_web
