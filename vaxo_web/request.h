#pragma once
// One HTTP request as route handlers, middleware and dependencies see it.
#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "vaxo_web/form.h"
#include "vaxo_web/http_types.h"

namespace vaxo_web {

// Per-request values shared between middleware, dependencies and the endpoint.
class RequestState {
 public:
  void set(const std::string& key, std::any value) { values_[key] = std::move(value); }
  bool contains(const std::string& key) const { return values_.count(key) != 0; }
  const std::any* find(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
  }
  // The value under `key` as T; throws std::bad_any_cast when of another type, std::out_of_range
  // when missing.
  template <class T>
  const T& get(const std::string& key) const {
    const std::any& v = values_.at(key);
    const T* p = std::any_cast<T>(&v);
    if (!p) throw std::bad_any_cast();
    return *p;
  }
  template <class T>
  const T* get_if(const std::string& key) const {
    auto* v = find(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  void erase(const std::string& key) { values_.erase(key); }

 private:
  std::unordered_map<std::string, std::any> values_;
};

struct ClientAddress {
  std::string host;
  unsigned short port = 0;
};

class Request {
 public:
  Request() = default;
  // A request built in process: `target` is "/path?query".
  Request(std::string method, std::string target, Headers headers = {}, std::string body = {});

  Request(Request&&) noexcept = default;
  Request& operator=(Request&&) noexcept = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::string method;        // upper case, "GET"
  std::string target;        // as received: "/a/b?x=1"
  std::string path;          // percent-decoded path, without the mount prefix of the app serving it
  // The same path as received (percent-encoded). Routes match its segments, each decoded after
  // splitting, so an encoded "/" never separates segments.
  std::string raw_path;
  std::string query_string;  // raw text after '?'
  Headers headers;
  QueryParams query;
  std::map<std::string, std::string> path_params;
  std::string body;
  std::string scheme = "http";
  std::string root_path;  // prefix of the applications this request was mounted through ("/github")
  ClientAddress client;
  RequestState state;
  bool trust_proxy = false;  // honour X-Forwarded-Proto / X-Forwarded-Host (server setting)

  // Sets `target` and derives path, raw_path, query_string and query from it.
  void set_target(std::string target);

  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
  std::string content_type() const;  // media type only, lower-cased ("application/json")
  const std::string& path_param(const std::string& name) const { return path_params.at(name); }

  // The body as JSON. Invalid JSON throws vaxo_model::ValidationError with one "json_invalid"
  // error (answered 422). The value is parsed once and kept.
  const nlohmann::ordered_json& json() const;

  // The body as a form: urlencoded or multipart by Content-Type (multipart bodies received by
  // the server are already parsed, with large files spooled while they arrived). A malformed or truncated
  // multipart body, or another content type, throws VaxoException 400. Parsed once and kept;
  // spooled upload files are removed when the request is dropped.
  const FormData& form() const;

  // Gives the request a form parsed elsewhere (the server parses multipart bodies while they
  // arrive; `body` then stays empty).
  void set_form(FormData form) { form_ = std::make_unique<FormData>(std::move(form)); }

  // Cookies of the "Cookie" header(s).
  const std::map<std::string, std::string>& cookies() const;

  // scheme://host[:port] + root_path + "/": from the Host header, or, when trust_proxy is set,
  // the last entries of the X-Forwarded-Proto and X-Forwarded-Host lists (what the proxy wrote).
  std::string base_url() const;
  // base_url without the trailing "/" joined with path and the query string.
  std::string url() const;

  // Where multipart uploads are spooled (set by the server; the defaults otherwise).
  const FormOptions* form_options = nullptr;

 private:
  mutable std::unique_ptr<nlohmann::ordered_json> json_;
  mutable std::unique_ptr<FormData> form_;
  mutable std::unique_ptr<std::map<std::string, std::string>> cookies_;
};

}  // namespace vaxo_web
