#pragma once
// The host's exception hierarchy. Every error that leaves a route as an HTTP answer is a
// VaxoException carrying its status; the HTTP framework answers {"detail": message}.
#include <stdexcept>
#include <string>

namespace vaxo_core {

class VaxoException : public std::runtime_error {
 public:
  explicit VaxoException(const std::string& message, int status_code = 500)
      : std::runtime_error(message), status_code_(status_code) {}
  int status_code() const noexcept { return status_code_; }
  const std::string message() const { return what(); }

 private:
  int status_code_;
};

class UnauthorizedException : public VaxoException {
 public:
  explicit UnauthorizedException(const std::string& message = "Unauthorized")
      : VaxoException(message, 401) {}
};

class NotFoundException : public VaxoException {
 public:
  explicit NotFoundException(const std::string& message = "Not found")
      : VaxoException(message, 404) {}
};

class InvalidClientException : public VaxoException {
 public:
  explicit InvalidClientException(const std::string& message = "Invalid client")
      : VaxoException(message, 401) {}
};

class UserAlreadyExistsException : public VaxoException {
 public:
  explicit UserAlreadyExistsException(const std::string& message = "User already exists")
      : VaxoException(message, 409) {}
};

// The token library's "expired signature" kind: a user token whose expiry has passed.
class ExpiredTokenError : public UnauthorizedException {
 public:
  explicit ExpiredTokenError(const std::string& message = "Signature has expired")
      : UnauthorizedException(message) {}
};

// A setting that is missing or malformed; the message names the setting, never its value.
class ConfigurationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A backing service (store, Redis) that cannot be reached or answered wrongly.
class ServiceUnavailableError : public VaxoException {
 public:
  explicit ServiceUnavailableError(const std::string& message) : VaxoException(message, 503) {}
};

}  // namespace vaxo_core
