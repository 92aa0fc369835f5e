#pragma once
// Failures of outbound HTTP calls. Every kind derives from HttpError, so a caller that only
// cares that "the call failed" catches one type; callers that retry catch the specific kinds.
#include <stdexcept>
#include <string>

#include "vaxo_http/headers.h"

namespace vaxo_http {

class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The call (or its connection phase) took longer than its time-out.
class TimeoutError : public HttpError {
 public:
  using HttpError::HttpError;
};

// No usable connection: refused, name not resolved, TLS handshake or certificate failure,
// or the peer dropped the connection before a complete answer.
class ConnectionError : public HttpError {
 public:
  using HttpError::HttpError;
};

// The answer is larger than the call's cap on response size.
class ResponseTooLargeError : public HttpError {
 public:
  using HttpError::HttpError;
};

// A body that should be JSON is not.
class JsonDecodeError : public HttpError {
 public:
  using HttpError::HttpError;
};

// A status outside 2xx, raised only by Response::raise_for_status() or when the call asked
// for it (Options::raise_for_status). Carries the whole answer.
class HttpStatusError : public HttpError {
 public:
  HttpStatusError(const std::string& message, int status, Headers headers, std::string body)
      : HttpError(message), status_(status), headers_(std::move(headers)), body_(std::move(body)) {}
  int status() const noexcept { return status_; }
  const Headers& headers() const noexcept { return headers_; }
  const std::string& body() const noexcept { return body_; }

 private:
  int status_;
  Headers headers_;
  std::string body_;
};

// What a server answers its own caller when an outside call failed this way: 502 naming what
// went wrong (the status the service answered, no connection, an answer too large or not
// JSON), or 504 for a time-out. The text names no address: URLs can carry ids and tokens.
struct GatewayFailure {
  int status;
  std::string detail;
};
inline GatewayFailure gateway_failure(const HttpError& e) {
  if (const auto* s = dynamic_cast<const HttpStatusError*>(&e))
    return {502, "Bad gateway: the outside service answered " + std::to_string(s->status())};
  if (dynamic_cast<const TimeoutError*>(&e)) return {504, "Gateway time-out: the outside service did not answer in time"};
  if (dynamic_cast<const ConnectionError*>(&e)) return {502, "Bad gateway: the outside service could not be reached"};
  if (dynamic_cast<const ResponseTooLargeError*>(&e)) return {502, "Bad gateway: the outside service's answer is too large"};
  if (dynamic_cast<const JsonDecodeError*>(&e)) return {502, "Bad gateway: the outside service's answer is not valid JSON"};
  return {502, "Bad gateway: the call to the outside service failed"};
}

}  // namespace vaxo_http
