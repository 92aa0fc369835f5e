#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 for tests: it stands in for every outside
// service (X, GitHub, Google, callback receivers, ...). Script answers per route, then call
// the code under test against base_url() and look at what the server received.
//
//   vaxo_test::FakeServer server;
//   server.on("POST", "/2/oauth2/token", vaxo_test::FakeResponse::json({{"access_token", "t"}}));
//   server.on("GET", "/flaky", {FakeResponse::status_only(503), FakeResponse::status_only(503),
//                               FakeResponse::json({{"ok", true}})});  // in order, last repeats
//   server.on("GET", "/repos/", [](const RecordedRequest& r) { ... }, Match::prefix);
//   ... run the code under test with server.base_url() ...
//   auto calls = server.requests_to("/2/oauth2/token");
//   EXPECT_EQ(calls.at(0).form().at("grant_type"), "authorization_code");
//
// The server listens on an ephemeral port, keeps connections alive, answers every request
// on its own threads (a delayed answer holds no other connection up) and stops in its
// destructor. Unmatched requests answer 404 {"detail": "Not Found"} and are recorded too.
// All members are safe to call from any thread, including from inside a handler.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vaxo_test {

// Header fields in arrival order; names compared without regard to case.
class FakeHeaders {
 public:
  using Field = std::pair<std::string, std::string>;
  FakeHeaders() = default;
  FakeHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  bool contains(std::string_view name) const;
  // The first value of that name, or "" when absent.
  std::string get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  std::size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

struct RecordedRequest {
  std::string method;
  std::string target;        // as sent: path plus "?" and query
  std::string path;          // the target up to "?", still percent-encoded
  std::string query_string;  // after "?", as sent
  std::map<std::string, std::string> query;  // decoded; the first value of each name
  std::vector<std::pair<std::string, std::string>> query_params;  // decoded, all, in order
  FakeHeaders headers;
  std::string body;
  std::size_t connection = 0;  // numbers the connections in accept order, from 1

  std::string header(std::string_view name) const { return headers.get(name); }
  // The body parsed as JSON (throws nlohmann's parse_error when it is not).
  nlohmann::ordered_json json() const;
  // The body read as application/x-www-form-urlencoded; the first value of each name.
  std::map<std::string, std::string> form() const;
};

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool chunked = false;                // chunked transfer encoding instead of Content-Length
  bool disconnect = false;             // close the connection without answering

  static FakeResponse json(const nlohmann::ordered_json& body, int status = 200);
  static FakeResponse text(std::string body, int status = 200, std::string content_type = "text/plain");
  static FakeResponse redirect(std::string location, int status = 302);
  static FakeResponse status_only(int status);
  static FakeResponse dropped();  // disconnect = true

  FakeResponse& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  FakeResponse& with_delay(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
};

using FakeHandler = std::function<FakeResponse(const RecordedRequest&)>;

enum class Match { exact, prefix, regex };

class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Scripts a route. `method` "*" matches any method; `path` is matched against the request
  // path (without query) exactly, as a prefix, or as a whole-path ECMAScript regex. The
  // route registered last wins when several match, so a test can override a default.
  FakeServer& on(std::string method, std::string path, FakeResponse response, Match match = Match::exact);
  FakeServer& on(std::string method, std::string path, FakeHandler handler, Match match = Match::exact);
  // Answers in order, one per request; the last answer repeats once the others are used.
  FakeServer& on(std::string method, std::string path, std::vector<FakeResponse> sequence,
                 Match match = Match::exact);
  // Drops every route (recorded requests stay).
  void clear_routes();

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:PORT"
  std::string url(std::string_view path) const { return base_url() + std::string(path); }

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;  // by exact path
  std::size_t request_count() const;
  void clear_requests();
  // Waits until at least `count` requests were received; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace vaxo_test
