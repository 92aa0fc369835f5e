#pragma once
// Blocking outbound HTTP client on libcurl.
//
//   vaxo_http::Client http;
//   vaxo_http::Options opts;
//   opts.timeout = std::chrono::seconds(10);
//   opts.bearer_auth(token);
//   auto res = http.post(url, vaxo_http::Body::form({{"grant_type", "authorization_code"}}), opts);
//   res.raise_for_status();
//   auto token = res.json();
//
// A Client is cheap to make and safe to share between threads. Connections are kept alive
// and reused per thread. TLS certificates and host names are always verified. Redirects are
// followed only when asked. Only http and https URLs are accepted. A header name or value
// holding CR or LF is refused with std::invalid_argument before anything is sent. A call whose
// address comes from outside (a caller's URL, an address an answer named) carries an
// AddressPolicy (address_policy.h): every address it connects to is checked, on every hop.
// Inside a background job (vaxo_core/time_limit.h) a call past the job's soft limit throws
// vaxo_core::SoftTimeLimitExceeded before sending, and a call's time-out never reaches past it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vaxo_http/address_policy.h"
#include "vaxo_http/errors.h"
#include "vaxo_http/headers.h"
#include "vaxo_http/url.h"

namespace vaxo_http {

using Json = nlohmann::ordered_json;

inline constexpr std::chrono::milliseconds kDefaultTimeout{30'000};
inline constexpr std::size_t kDefaultMaxResponseBytes = 64u << 20;  // 64 MiB

// "Basic " + base64(user ":" password), the Authorization value of HTTP Basic auth.
std::string basic_auth(std::string_view user, std::string_view password);
// "Bearer " + token.
std::string bearer_auth(std::string_view token);

// One part of a multipart/form-data body.
struct MimePart {
  std::string name;          // the form field's name
  std::string data;          // the part's bytes
  std::string filename;      // sent as the part's file name when not empty
  std::string content_type;  // the part's type when not empty
};

// A request body with its content type.
struct Body {
  std::string data;
  std::string content_type;
  // A multipart/form-data body, built by libcurl's MIME API (it writes the boundary and the
  // Content-Type); `data` and `content_type` are then unused.
  std::vector<MimePart> parts;

  static Body json(const Json& value);                     // application/json
  static Body form(const Params& fields);                  // application/x-www-form-urlencoded
  static Body raw(std::string bytes, std::string content_type);
  static Body multipart(std::vector<MimePart> parts);      // multipart/form-data
};

// Settings of one call.
struct Options {
  Params query;     // appended to the URL, form-encoded
  Headers headers;  // sent as given; a Content-Type here overrides the body's
  std::chrono::milliseconds timeout = kDefaultTimeout;         // whole call
  std::optional<std::chrono::milliseconds> connect_timeout;    // default: `timeout`
  bool follow_redirects = false;
  long max_redirects = 10;
  // Cap on the body bytes received. Default: kDefaultMaxResponseBytes for buffered calls,
  // no cap for Client::stream (the error body of a failed stream is still capped).
  std::optional<std::size_t> max_response_bytes;
  // Throw HttpStatusError for any status outside 2xx instead of answering it.
  bool raise_for_status = false;
  // When set, every address the call connects to (each hop of a followed redirect too) must be
  // allowed by it, else AddressRefusedError; the call then opens its own connections and uses
  // no proxy.
  std::optional<AddressPolicy> address_policy;

  Options& header(std::string name, std::string value) {
    headers.set(std::move(name), std::move(value));
    return *this;
  }
  Options& param(std::string name, std::string value) {
    query.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Options& basic_auth(std::string_view user, std::string_view password) {
    return header("Authorization", vaxo_http::basic_auth(user, password));
  }
  Options& bearer_auth(std::string_view token) { return header("Authorization", vaxo_http::bearer_auth(token)); }
};

struct Request : Options {
  std::string method = "GET";
  std::string url;
  std::optional<Body> body;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  std::string url;  // the final URL (after followed redirects)
  // The secrets the request carried (null when none). The body of an answer outside 2xx is
  // already scrubbed of them as they stand in it; a text decoded from any answer (a JSON
  // member, say) for a caller or a log goes through scrubbed().
  std::shared_ptr<const SecretSet> secrets;

  bool ok() const noexcept { return status >= 200 && status < 300; }
  bool is_redirect() const noexcept { return status >= 300 && status < 400 && headers.contains("Location"); }
  std::string header(std::string_view name, std::string_view fallback = {}) const {
    return headers.value(name, fallback);
  }
  // The body parsed as JSON; throws JsonDecodeError naming the parse failure.
  Json json() const;
  // Throws HttpStatusError (with status, headers, body and secrets) unless ok().
  const Response& raise_for_status() const;
  // `text` without the request's secrets, in any form (also those kept in a 2xx answer).
  std::string scrubbed(std::string text) const {
    if (secrets) secrets->scrub(text);
    return text;
  }
};

// Receives a streamed body chunk by chunk. An exception thrown here aborts the transfer and
// reaches the caller of Client::stream.
using ChunkHandler = std::function<void(std::string_view chunk)>;

struct ClientConfig {
  std::string user_agent = "vaxo-http/0.1";
};

class Client {
 public:
  Client() = default;
  explicit Client(ClientConfig config) : config_(std::move(config)) {}

  Response request(const Request& request) const;

  // Streams a 2xx body to `on_chunk` instead of buffering it; the answered Response has an
  // empty body then. Any other status is buffered into Response::body as usual (and raised
  // when `raise_for_status` is set), and `on_chunk` is not called.
  Response stream(const Request& request, const ChunkHandler& on_chunk) const;

  Response get(std::string_view url, const Options& options = {}) const;
  Response delete_(std::string_view url, const Options& options = {}) const;
  Response delete_(std::string_view url, const Body& body, const Options& options = {}) const;
  Response post(std::string_view url, const Body& body, const Options& options = {}) const;
  Response put(std::string_view url, const Body& body, const Options& options = {}) const;
  Response patch(std::string_view url, const Body& body, const Options& options = {}) const;

  // JSON conveniences. Note that a std::string or C string converts to a JSON string here;
  // use Body::raw for text bodies.
  Response post(std::string_view url, const Json& json, const Options& options = {}) const {
    return post(url, Body::json(json), options);
  }
  Response put(std::string_view url, const Json& json, const Options& options = {}) const {
    return put(url, Body::json(json), options);
  }
  Response patch(std::string_view url, const Json& json, const Options& options = {}) const {
    return patch(url, Body::json(json), options);
  }
  // Braced JSON literals: client.post(url, {{"text", "hi"}}).
  Response post(std::string_view url, Json::initializer_list_t json, const Options& options = {}) const {
    return post(url, Body::json(Json(json)), options);
  }
  Response put(std::string_view url, Json::initializer_list_t json, const Options& options = {}) const {
    return put(url, Body::json(Json(json)), options);
  }
  Response patch(std::string_view url, Json::initializer_list_t json, const Options& options = {}) const {
    return patch(url, Body::json(Json(json)), options);
  }

 private:
  Response call(std::string_view method, std::string_view url, const Body* body, const Options& options) const;
  Response perform(const Options& options, std::string_view method, std::string_view url, const Body* body,
                   const ChunkHandler* on_chunk) const;

  ClientConfig config_;
};

}  // namespace vaxo_http
