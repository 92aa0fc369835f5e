#pragma once
// The host's exception hierarchy. Every error that leaves a route as an HTTP answer is a
// VaxoException carrying its status; the HTTP framework answers {"detail": message}.
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace vaxo_core {

class VaxoException : public std::runtime_error {
 public:
  explicit VaxoException(const std::string& message, int status_code = 500,
                         nlohmann::ordered_json extra_info = nullptr)
      : std::runtime_error(message), status_code_(status_code), extra_info_(std::move(extra_info)) {}
  int status_code() const noexcept { return status_code_; }
  const std::string message() const { return what(); }
  // Further details some errors carry (null when none), e.g. a GraphQL error's answer.
  const nlohmann::ordered_json& extra_info() const noexcept { return extra_info_; }

 private:
  int status_code_;
  nlohmann::ordered_json extra_info_;
};

class UnauthorizedException : public VaxoException {
 public:
  explicit UnauthorizedException(const std::string& message = "Unauthorized")
      : VaxoException(message, 401) {}
};

class ForbiddenException : public VaxoException {
 public:
  explicit ForbiddenException(const std::string& message = "Forbidden")
      : VaxoException(message, 403) {}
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

// A value a caller gave that cannot be used (the C++ spelling of a plain value error). Every
// std::invalid_argument that reaches a route is answered 400 with its message, so messages of
// value errors must never hold secrets.
class ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// An operation a plug-in does not offer (for example OAuth2 on a plug-in configured by hand);
// answered 501 with its message.
class NotImplementedError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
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

// A cipher text that does not decrypt: tampered, truncated, or made with another key.
class DecryptionError : public std::runtime_error {
 public:
  explicit DecryptionError(const std::string& message = "Cannot decrypt: invalid or tampered cipher text")
      : std::runtime_error(message) {}
};

}  // namespace vaxo_core
