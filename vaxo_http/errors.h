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

}  // namespace vaxo_http
