#pragma once
// Failures of outbound HTTP calls, and the one rule by which this server answers its own caller
// for them. Every kind of failure derives from HttpError, so a caller that only cares that "the
// call failed" catches one type; callers that retry catch the specific kinds.
//
// The rule (caller_status, gateway_failure, OutsideServiceError), the same for every plug-in:
//
//   the outside service answered                   the caller gets
//   400, 404, 409, 410, 412, 413, 414, 416, 422    the same status: the caller's input (an id, a
//                                                  query, a document) was refused
//   429                                            429 with the service's Retry-After
//   401, 403                                       403: the service refused the stored credential
//                                                  or what its scopes allow (with a 403's
//                                                  Retry-After, when a rate limit sent one)
//   anything else (3xx, 405, 408, 5xx, ...)        502
//   nothing within the call's time-out             504
//   no connection, an answer too large or not      502
//   readable, any other failure of the call
//
// Why 403 and not 401 for the service's 401: this server's own 401 means that the caller's API
// key or user token is refused ("Invalid API key."), which the caller fixes in its own
// configuration; a refusal by the outside service is fixed by connecting the integration again
// (or with wider scopes). Two statuses keep the two remedies apart.
//
// Messages name the service's status and its own words (quoted_outside_text: at most
// kMaxQuotedBytes, without the request's secrets), never a URL or id longer than that.
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vaxo_core/exceptions.h"
#include "vaxo_http/headers.h"
#include "vaxo_http/secrets.h"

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

// Every address the call would have connected to is refused by its AddressPolicy; nothing was
// sent there.
class AddressRefusedError : public ConnectionError {
 public:
  using ConnectionError::ConnectionError;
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
// for it (Options::raise_for_status). Carries the whole answer (already scrubbed of the
// request's secrets as they stood in it) and those secrets, for texts decoded from it.
class HttpStatusError : public HttpError {
 public:
  HttpStatusError(const std::string& message, int status, Headers headers, std::string body,
                  std::shared_ptr<const SecretSet> secrets = nullptr)
      : HttpError(message),
        status_(status),
        headers_(std::move(headers)),
        body_(std::move(body)),
        secrets_(std::move(secrets)) {}
  int status() const noexcept { return status_; }
  const Headers& headers() const noexcept { return headers_; }
  const std::string& body() const noexcept { return body_; }
  // `text` built from this answer (a member decoded from its body) without the request's secrets.
  std::string scrubbed(std::string text) const {
    if (secrets_) secrets_->scrub(text);
    return text;
  }
  const SecretSet* secrets() const noexcept { return secrets_.get(); }

 private:
  int status_;
  Headers headers_;
  std::string body_;
  std::shared_ptr<const SecretSet> secrets_;
};

// The status answered to this server's caller when an outside service answered the error
// status `outside_status` (the table above).
int caller_status(int outside_status) noexcept;

// The longest wait a service's Retry-After is handed on with: a day.
inline constexpr std::chrono::seconds kMaxRetryAfter{86400};

// The delay a Retry-After value asks for at `now`: delta-seconds ("120", leading zeros allowed)
// or an HTTP date in any of its three forms (a date passed is no wait), at most kMaxRetryAfter;
// none for any other text (a sign, a fraction, words, a date that is no date).
std::optional<std::chrono::seconds> retry_delay(std::string_view value, std::chrono::system_clock::time_point now);

// The Retry-After an answer of `outside_status` hands on to the caller: when the status is 429
// or 403 and the service's header holds a delay retry_delay() reads, that delay in seconds;
// none otherwise.
std::optional<std::string> retry_after_of(int outside_status, const Headers& headers);

inline constexpr std::size_t kMaxQuotedBytes = 300;

// An outside service's own words (a "message" member, a body) for a message of ours: without
// the secrets of `secrets` (may be null) in any form, then as shown_text().
std::string quoted_outside_text(std::string text, const SecretSet* secrets = nullptr);

// A text of any length (a caller's id, say) for a message: control characters as blanks, cut
// to kMaxQuotedBytes at a character boundary with "..." after the cut.
std::string shown_text(std::string_view text);

// A URL for a message: without its query and fragment (which may carry tokens), cut to 256
// bytes at a character boundary with "..." after the cut.
std::string shown_url(std::string_view url);

// An outside service's failure as this server answers it: the caller's status by the rule
// above, the service's own status (0 when no answer came) and the Retry-After handed on. The
// HTTP routes answer it with that status, {"detail": message} and the Retry-After header.
class OutsideServiceError : public vaxo_core::VaxoException {
 public:
  // The service answered `outside_status`.
  OutsideServiceError(int outside_status, const std::string& message,
                      std::optional<std::string> retry_after = std::nullopt)
      : OutsideServiceError(message, caller_status(outside_status), outside_status, std::move(retry_after)) {}
  // No answer came: 504 after a time-out, 502 otherwise.
  static OutsideServiceError timed_out(const std::string& message) { return {message, 504, 0, std::nullopt}; }
  static OutsideServiceError unanswered(const std::string& message) { return {message, 502, 0, std::nullopt}; }
  // The caller's status given as it is (another failure told in new words).
  OutsideServiceError(const std::string& message, int status, int outside_status,
                      std::optional<std::string> retry_after)
      : vaxo_core::VaxoException(message, status),
        outside_status_(outside_status),
        retry_after_(std::move(retry_after)) {}

  int outside_status() const noexcept { return outside_status_; }
  const std::optional<std::string>& retry_after() const noexcept { return retry_after_; }

 private:
  int outside_status_;
  std::optional<std::string> retry_after_;
};

// What this server answers its own caller for an outside call that failed this way and that
// no plug-in told in its own words: the status of the rule above, a text naming what went wrong
// (the status the service answered, no connection, an answer too large or not JSON) and no
// address (URLs can carry ids and tokens), and the Retry-After handed on.
struct GatewayFailure {
  int status;
  std::string detail;
  std::optional<std::string> retry_after;
};
GatewayFailure gateway_failure(const HttpError& e);

// When `error` is an outside failure (an OutsideServiceError or an HttpError), the same failure
// told by `message` (its caller's status and Retry-After kept); none for any other error.
std::optional<OutsideServiceError> as_outside_failure(const std::exception& error, const std::string& message);

}  // namespace vaxo_http
