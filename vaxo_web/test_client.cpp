/*
 * Runs a request through an App in the calling thread and returns the answer as a client would see
 * it. The other request methods only choose the verb, body and content type; request() adds the
 * missing headers, asks for a refusal, else calls the app, and then gathers the body.
 */
#include "vaxo_web/test_client.h"

#include <optional>

#include "vaxo_web/request_checks.h"

namespace vaxo_web {

TestClient::TestClient(std::shared_ptr<const App> app, std::string host) : app_(std::move(app)), host_(std::move(host)) {}

Response TestClient::request(const std::string& method, const std::string& target, Headers headers,
                             std::string body) const {
  // Headers the caller gave win over the defaults here and below, so a test can send its own host,
  // cookies or length.
  if (!headers.contains("host")) headers.add("host", host_);
  if (!cookies_.empty() && !headers.contains("cookie")) {
    std::string c;
    // Cookies a=1 and b=2 give "a=1; b=2"; names and values go in as they are, without encoding.
    for (const auto& [k, v] : cookies_) c += (c.empty() ? "" : "; ") + k + "=" + v;
    headers.add("cookie", c);
  }
  if (!body.empty() && !headers.contains("content-length")) headers.add("content-length", std::to_string(body.size()));
  Request req(method, target, std::move(headers), std::move(body));
  req.client = {"testclient", 50000};
  // What the server refuses for the head alone before anything reads it.
  std::optional<Response> refused = detail::two_values_refusal(req.headers, app_->match(req.method, req.raw_path));
  // A refused request never reaches the app's handle().
  Response res = refused ? std::move(*refused) : app_->handle(req);
  res.collect();
  if (res.shared_body) {  // the bytes a client receives
    res.body.assign(*res.shared_body);
    res.shared_body.reset();
  }
  // Cleared last, after the body has been collected, and only for the exact spelling "HEAD"; the
  // headers stay as they were.
  if (method == "HEAD") res.body.clear();
  return res;
}

Response TestClient::get(const std::string& target, Headers headers) const {
  return request("GET", target, std::move(headers));
}

Response TestClient::delete_(const std::string& target, Headers headers) const {
  return request("DELETE", target, std::move(headers));
}

namespace {
Headers with_type(Headers h, const char* type) {
  // The caller's own content type is kept, even if it doesn't fit the body.
  if (!h.contains("content-type")) h.add("content-type", type);
  return h;
}
}  // namespace

Response TestClient::post(const std::string& target, const nlohmann::ordered_json& json, Headers headers) const {
  return request("POST", target, with_type(std::move(headers), "application/json"), json.dump());
}

Response TestClient::put(const std::string& target, const nlohmann::ordered_json& json, Headers headers) const {
  return request("PUT", target, with_type(std::move(headers), "application/json"), json.dump());
}

Response TestClient::patch(const std::string& target, const nlohmann::ordered_json& json, Headers headers) const {
  return request("PATCH", target, with_type(std::move(headers), "application/json"), json.dump());
}

Response TestClient::post_form(const std::string& target, const QueryParams& fields, Headers headers) const {
  return request("POST", target, with_type(std::move(headers), "application/x-www-form-urlencoded"), fields.encode());
}

}  // namespace vaxo_web
