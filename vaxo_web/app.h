#pragma once
// The host's HTTP application framework.
//
// Request flow. A connection is owned by one of a few Asio I/O threads (Server, server.h),
// which read and parse the request with Beast under the header, body and time limits. The
// parsed request is then queued on a bounded worker pool; when the queue is full the I/O
// thread answers 503 itself. A worker runs App::handle():
//
//   app middleware (outermost first) -> routing (routes and mounts in registration order)
//     -> [mounted app: its middleware -> its routing ...]
//       -> route dependencies (in order) -> endpoint
//
// Exceptions from dependencies and endpoints become responses right there, so middleware
// sees the error answer: registered handlers (add_exception_handler, most-derived type first,
// the mounted app's before its parents'), then vaxo_model::ValidationError -> 422
// {"detail": [errors]} and vaxo_core::VaxoException -> its status {"detail": message}.
// Anything else (also from middleware) becomes 500 {"detail": "Internal Server Error"}, with
// the error only in the log. The worker writes a small answer to the socket itself when the
// socket takes it whole, else the connection's I/O strand writes it; a streaming response's
// producer stays on the worker and hands chunks to the I/O side through a small bounded queue
// (back-pressure), and is told when the client has gone.
// Idle keep-alive connections hold no worker. App::handle() is also the in-process client:
// the same pipeline without a socket (TestClient wraps it).
//
// Before the body. Once a request's head (method, target, headers) has arrived, the server
// finds its route with match(). A route may carry a head check (RouteOptions::head_check): when
// the body has not fully arrived with the head, the check runs on a worker first (check_head(),
// inside the middleware as the request will be) and a refusal is answered at once, without
// reading the body (the connection is closed after it); "Expect: 100-continue" is answered only once the check has passed. A route or a mount
// may name a worker group: the worker pool runs only a bounded share of its workers for one
// group at a time (ServerOptions::group_workers), so one slow plug-in cannot take them all.
//
// The route table is copy-on-write: registration (which may happen while serving) builds a
// new table under a mutex and publishes it atomically; requests read an immutable snapshot.
// A method and path registered twice replaces the first registration in place (the route
// keeps its first position); mounting the same prefix twice likewise replaces the mount.
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "vaxo_core/snapshot.h"
#include "vaxo_web/request.h"
#include "vaxo_web/response.h"

namespace vaxo_web {

class App;
class Next;

using Handler = std::function<Response(Request&)>;
// Runs before the endpoint; may read the request, store values in its state, or throw.
using Dependency = std::function<void(Request&)>;
// Sees the request before the routes and the response after them; may answer by itself
// (short-circuit) by not calling `next`.
using Middleware = std::function<Response(Request&, const Next& next)>;
// Runs on a request's head before its body is read (method, target, path, query, headers and
// client are set; the body and form are not), inside the middleware of the applications the
// route is in, as the whole request will be. Throws to refuse the request: the exception is
// answered as one of a dependency would be (AnswerNow with its own answer), and that answer
// goes out through the middleware. May keep what it found in the request's state for the
// handler (the same request, its body added, reaches the route). Runs on a worker thread, like
// dependencies.
using HeadCheck = std::function<void(Request&)>;

// Thrown by a head check or a dependency to answer with `response` as it stands.
class AnswerNow : public std::exception {
 public:
  explicit AnswerNow(Response response) : response_(std::move(response)) {}
  const Response& response() const noexcept { return response_; }
  const char* what() const noexcept override { return "answered before the endpoint"; }

 private:
  Response response_;
};

// A JSON Schema that a route documents: given as a document, or made by a function each time the
// OpenAPI document is built (a maker may answer null: no schema). Documents are never changed once
// made; the OpenAPI build holds each until it is done. A maker keeps what is shared with others
// (a record's own schema, say) and may make anew what only the document needs, whose text is kept.
class SchemaRef {
 public:
  using Document = std::shared_ptr<const nlohmann::ordered_json>;
  SchemaRef() = default;
  SchemaRef(Document document) : document_(std::move(document)) {}  // NOLINT: a document is a schema
  explicit SchemaRef(std::function<Document()> make) : make_(std::move(make)) {}
  // Whether a schema is given or may be made.
  explicit operator bool() const noexcept { return document_ != nullptr || make_ != nullptr; }
  // The document (made by the function on each call).
  Document get() const { return document_ ? document_ : make_ ? make_() : nullptr; }

 private:
  Document document_;
  std::function<Document()> make_;
};

struct RouteOptions {
  std::string name;                        // route name (also the base of the operationId)
  std::string summary;                     // OpenAPI summary
  std::string description;                 // OpenAPI description
  std::vector<std::string> tags;           // OpenAPI tags
  std::vector<Dependency> dependencies;    // run in order before the endpoint
  SchemaRef request_body_schema;                              // JSON Schema of the body
  std::string request_body_media_type = "application/json";   // or "multipart/form-data"
  SchemaRef response_schema;                                  // JSON Schema of the 200 answer
  nlohmann::ordered_json parameters = nlohmann::ordered_json::array();  // extra OpenAPI parameters
  bool api_key_security = false;   // documented as needing the X-Api-Key header
  bool include_in_schema = true;   // listed in /openapi.json
  std::string operation_id;        // overrides the generated operationId
  // Checked before the body is read (see HeadCheck). The route's dependencies still run; a
  // check that also guards the route as a dependency is usually both (the second one cheap).
  HeadCheck head_check;
  // The worker group the route's requests run in ("" none: not limited). See Server.
  std::string worker_group;
  // The largest body the route reads (0: the server's limit); a smaller limit is answered 413
  // before more is read.
  std::size_t max_body_bytes = 0;
  // Whether a request, once read whole, is light host work that runs outside the route's
  // worker group (an MCP ping, say), so that it never waits behind the group's slow calls.
  // Runs on an I/O thread: it must be cheap and must not block.
  std::function<bool(const Request&)> outside_group;
  // How the route answers a request the server refuses for its head before any of the route's
  // code runs, where the route's callers read errors in a form of its own (the MCP endpoint's
  // JSON-RPC errors): a one-value field given two values (400, "more than one Origin value").
  // Unset: {"detail": the message, its first letter upper-cased}, as the server's own refusals.
  std::function<Response(int status, const std::string& message)> head_refusal;
  // The route's whole handling (the middleware of the applications it is mounted in, its
  // dependencies and its endpoint) is cheap and never blocks, such as a constant answer: the
  // server runs it on the I/O thread that read the request instead of handing it to a worker.
  bool answers_inline = false;
};

// One entry of App::routes(): a route, or a mounted application (method empty, `mounted` set).
struct RouteInfo {
  std::string method;
  std::string path;
  std::string name;
  std::vector<std::string> tags;
  bool include_in_schema = true;
  Handler handler;
  RouteOptions options;
  std::shared_ptr<App> mounted;
};

namespace detail {
struct Route;
struct Table;
struct Dispatch;
}  // namespace detail

// The route a request's method and path lead to, found before the body is read (App::match).
class RouteMatch {
 public:
  // Whether a route (or a mounted application's route) answers the method and path.
  explicit operator bool() const noexcept { return route_ != nullptr; }
  // Whether that route has a head check to run before the body is read.
  bool has_head_check() const noexcept;
  // The route's worker group, else that of the innermost mount naming one; "" when none.
  const std::string& worker_group() const noexcept;
  // Whether the route takes files (a multipart/form-data body, parsed and spooled while it
  // arrives); other routes get a multipart body in memory, under their body limit.
  bool takes_files() const noexcept;
  // The route's own body limit (RouteOptions::max_body_bytes; 0 none).
  std::size_t max_body_bytes() const noexcept;
  // Whether the route is answered on the I/O thread (RouteOptions::answers_inline).
  bool answers_inline() const noexcept;
  // Whether `request` (read whole) runs outside the worker group (RouteOptions::outside_group).
  bool outside_group(const Request& request) const;
  // The route's answer to a request refused for its head (RouteOptions::head_refusal); the
  // server's own {"detail": ...} when there is no route or it names no form of its own.
  Response refusal(int status, const std::string& message) const;

 private:
  friend class App;
  std::shared_ptr<const detail::Route> route_;
  std::shared_ptr<const detail::Route> group_;  // the route or mount the group comes from
};

// The rest of the pipeline after a middleware.
class Next {
 public:
  Response operator()(Request& request) const;

 private:
  friend class App;
  Next(const App* app, const detail::Dispatch* dispatch, std::size_t index)
      : app_(app), dispatch_(dispatch), index_(index) {}
  const App* app_;
  const detail::Dispatch* dispatch_;
  std::size_t index_;
};

class App : public std::enable_shared_from_this<App> {
 public:
  explicit App(std::string title = "Vaxo", std::string version = "0.1.0");
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  std::string title;
  std::string version;
  std::string description;

  // Registers `handler` for `method` and `path`. Path parameters are "{name}" (one segment)
  // and "{name:path}" (the rest of the path, "/" included; last segment only). A request's path
  // is split into segments as received and each segment decoded after, so "%2F" is a "/" inside
  // a segment (a parameter's value), never a separator. Throws std::invalid_argument on a
  // malformed path. The method "*" answers every method no route of the path registered
  // before it answers (so no 405 is made for the path: its handler answers the methods the path
  // does not serve, with their Allow); it is left out of the OpenAPI document.
  App& route(const std::string& method, const std::string& path, Handler handler, RouteOptions options = {});
  // Registers several routes as one change of the table (as route() each, in order): adding
  // a plug-in's routes costs one copy of the table, not one per route.
  struct NewRoute {
    std::string method;
    std::string path;
    Handler handler;
    RouteOptions options;
  };
  App& add_routes(std::vector<NewRoute> routes);
  App& get(const std::string& path, Handler h, RouteOptions o = {}) { return route("GET", path, std::move(h), std::move(o)); }
  App& post(const std::string& path, Handler h, RouteOptions o = {}) { return route("POST", path, std::move(h), std::move(o)); }
  App& put(const std::string& path, Handler h, RouteOptions o = {}) { return route("PUT", path, std::move(h), std::move(o)); }
  App& patch(const std::string& path, Handler h, RouteOptions o = {}) { return route("PATCH", path, std::move(h), std::move(o)); }
  App& delete_(const std::string& path, Handler h, RouteOptions o = {}) { return route("DELETE", path, std::move(h), std::move(o)); }
  App& head(const std::string& path, Handler h, RouteOptions o = {}) { return route("HEAD", path, std::move(h), std::move(o)); }
  App& options(const std::string& path, Handler h, RouteOptions o = {}) { return route("OPTIONS", path, std::move(h), std::move(o)); }

  // Serves `app` under `prefix` ("/github"): requests to the prefix or below it go to `app`
  // with the prefix moved from `path` to `root_path`. `app` keeps its own routes, middleware
  // and exception handlers; errors it does not handle go on to this application's handlers.
  // `worker_group` names the worker group of the requests it serves (a route of `app` naming
  // its own group wins).
  App& mount(const std::string& prefix, std::shared_ptr<App> app, std::string name = "",
             std::string worker_group = "");

  // Middleware runs in registration order, the first registered outermost.
  App& add_middleware(Middleware middleware);

  // Answers exceptions of type E (and types derived from it) raised by dependencies,
  // endpoints and middleware. Handlers for more derived types are tried first; otherwise in
  // registration order. Registering E again replaces its handler.
  template <class E>
  App& add_exception_handler(std::function<Response(Request&, const E&)> fn);

  // Routes and mounts in order.
  std::vector<RouteInfo> routes() const;

  // The OpenAPI 3.1 document of the routes registered now (built afresh on every call).
  nlohmann::ordered_json openapi() const;
  // The same document as text, built once per route table and kept with it: every later call
  // answers the same shared text until routes (or middleware, handlers, title, version,
  // description) change, and the next call then builds it again. Concurrent callers share one
  // build.
  std::shared_ptr<const std::string> openapi_text() const;
  // Registers GET `path` serving openapi_text() (left out of the document itself).
  App& enable_openapi(const std::string& path = "/openapi.json");

  // Runs the whole pipeline for `request` and returns the answer; never throws. A streaming
  // answer is returned with its producer not yet run (Response::collect() runs it).
  Response handle(Request& request) const;
  Response handle(Request&& request) const { return handle(request); }

  // The route `method` and the raw (percent-encoded) path `raw_path` lead to, following mounts
  // as handle() does (middleware does not run). Cheap; safe on any thread.
  RouteMatch match(std::string_view method, std::string_view raw_path) const;
  // Runs the head check of the route `request` leads to, inside the middleware of the
  // applications on its way: std::nullopt when it passes (or there is none, or a middleware
  // answers by itself: the whole request decides then), else the refusal's answer, made as the
  // route's errors are and passed back through the middleware. Never throws.
  std::optional<Response> check_head(Request& request) const;

 // One registered exception handler (internal; use add_exception_handler).
  struct ExceptionEntry {
    std::type_index type = typeid(void);
    std::function<std::optional<Response>(Request&, const std::exception_ptr&)> handle;
    std::function<void()> throw_pointer;                                // throws E*
    std::function<bool(const std::function<void()>&)> catches_pointer;  // catches E*
  };

 private:
  friend class Next;
  void add_exception_entry(ExceptionEntry entry);

  std::shared_ptr<const detail::Table> table() const;
  // The OpenAPI document of `routes` as text (openapi.cpp).
  std::string openapi_document_text(const std::vector<RouteInfo>& routes) const;
  template <class F>
  void update(F&& change);

  Response run(const detail::Dispatch& dispatch, Request& request, std::size_t index) const;
  Response route_request(const detail::Dispatch& dispatch, Request& request) const;
  // Handles `request` as a mounted application below `parent`; exceptions no handler of this
  // application or its parents takes are rethrown.
  Response dispatch_mounted(const detail::Dispatch* parent, Request& request) const;
  // The head check inside this application's middleware (`parent`: the applications above).
  std::optional<Response> check_head_through(const detail::Dispatch* parent, Request& request) const;
  // The step after the middleware when only the head is checked.
  Response check_head_step(const detail::Dispatch& dispatch, Request& request) const;

  vaxo_core::Snapshot<const detail::Table> table_;
  std::mutex write_mutex_;
};

template <class E>
App& App::add_exception_handler(std::function<Response(Request&, const E&)> fn) {
  ExceptionEntry e;
  e.type = typeid(E);
  e.handle = [fn = std::move(fn)](Request& r, const std::exception_ptr& p) -> std::optional<Response> {
    try {
      std::rethrow_exception(p);
    } catch (const E& ex) {
      return fn(r, ex);
    } catch (...) {
    }
    return std::nullopt;
  };
  e.throw_pointer = [] { throw static_cast<E*>(nullptr); };
  e.catches_pointer = [](const std::function<void()>& thrower) {
    try {
      thrower();
    } catch (E*) {
      return true;
    } catch (...) {
    }
    return false;
  };
  add_exception_entry(std::move(e));
  return *this;
}

}  // namespace vaxo_web
