#pragma once
// The in-process client: calls an App through its whole pipeline without a socket, after the
// server's own refusal of a one-value field given two values (request_checks.h). Used by tests
// and by layers that forward a request to a mounted application.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "vaxo_web/app.h"

namespace vaxo_web {

class TestClient {
 public:
  // `host` is the Host header sent unless a request gives its own.
  explicit TestClient(std::shared_ptr<const App> app, std::string host = "testserver");

  // Sends one request; a streamed (or shared) answer is collected into `body`.
  Response request(const std::string& method, const std::string& target, Headers headers = {},
                   std::string body = {}) const;
  Response get(const std::string& target, Headers headers = {}) const;
  Response delete_(const std::string& target, Headers headers = {}) const;
  // JSON body (Content-Type application/json).
  Response post(const std::string& target, const nlohmann::ordered_json& json, Headers headers = {}) const;
  Response put(const std::string& target, const nlohmann::ordered_json& json, Headers headers = {}) const;
  Response patch(const std::string& target, const nlohmann::ordered_json& json, Headers headers = {}) const;
  // An urlencoded form body.
  Response post_form(const std::string& target, const QueryParams& fields, Headers headers = {}) const;

  // Cookies sent with every request ("name=value; ...").
  void set_cookie(const std::string& name, const std::string& value) { cookies_.add(name, value); }

 private:
  std::shared_ptr<const App> app_;
  std::string host_;
  QueryParams cookies_;
};

}  // namespace vaxo_web
