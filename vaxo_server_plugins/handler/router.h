#pragma once
// The route table of one plug-in instance: which route handler answers which HTTP method at
// which path. The table neither calls, wraps nor inspects a handler.
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vaxo_model/model.h"

namespace vaxo_server_plugins::handler {

// Numbered from 1 in declaration order.
enum class HttpMethod { GET = 1, POST = 2, PUT = 3, PATCH = 4, DELETE = 5, HEAD = 6, OPTIONS = 7 };

// The member's name: "GET", "POST", "PUT", "PATCH", "DELETE", "HEAD" or "OPTIONS".
std::string_view method_name(HttpMethod method) noexcept;
// The lower-cased name ("get", "post", ...), as the HTTP binding registers the route.
std::string_view method_lower_name(HttpMethod method) noexcept;

// A route handler: name, description, declared parameters and result, the marker flags
// `is_public` / `exclude_from_mcp`, and the call (see vaxo_model/route.h).
using RouteHandler = vaxo_model::RouteHandler;
using RouteHandlerPtr = vaxo_model::RouteHandlerPtr;

// One entry of the table, as `get_routes()` lists it.
struct RouteEntry {
  HttpMethod method;
  std::string path;
  RouteHandlerPtr handler;
  friend bool operator==(const RouteEntry&, const RouteEntry&) = default;
};

// The content of a table: paths in the order of their first registration, and within a path
// the methods in the order of their first registration there.
struct PathRoutes {
  std::string path;
  std::vector<std::pair<HttpMethod, RouteHandlerPtr>> methods;
};
using Routes = std::vector<PathRoutes>;

class Router;

// What `Router::route(path, methods)` returns: applied to a handler, it registers that handler
// for each method, in order, and gives the same handler back. Making it registers nothing.
class RouteRegistrar {
 public:
  RouteRegistrar(Router& router, std::string path, std::vector<HttpMethod> methods)
      : router_(&router), path_(std::move(path)), methods_(std::move(methods)) {}
  RouteHandlerPtr operator()(RouteHandlerPtr handler) const;

 private:
  Router* router_;
  std::string path_;
  std::vector<HttpMethod> methods_;
};

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Records the handler for that path and method; a second registration of the same path and
  // method replaces the handler in place. Nothing is validated.
  void add_route(HttpMethod method, const std::string& path, RouteHandlerPtr handler);

  // A registrar for one method or a list of them (no default method).
  RouteRegistrar route(std::string path, HttpMethod method) { return {*this, std::move(path), {method}}; }
  RouteRegistrar route(std::string path, std::vector<HttpMethod> methods) {
    return {*this, std::move(path), std::move(methods)};
  }
  RouteRegistrar route(std::string path, std::initializer_list<HttpMethod> methods) {
    return {*this, std::move(path), std::vector<HttpMethod>(methods)};
  }

  RouteRegistrar get(std::string path) { return route(std::move(path), HttpMethod::GET); }
  RouteRegistrar post(std::string path) { return route(std::move(path), HttpMethod::POST); }
  RouteRegistrar put(std::string path) { return route(std::move(path), HttpMethod::PUT); }
  RouteRegistrar patch(std::string path) { return route(std::move(path), HttpMethod::PATCH); }
  RouteRegistrar delete_(std::string path) { return route(std::move(path), HttpMethod::DELETE); }

  // A new list of (method, path, handler), grouped by path in path order, methods in method
  // order within a path.
  std::vector<RouteEntry> get_routes() const;

 private:
  mutable std::mutex mutex_;  // a remote tool-server plug-in adds routes after start-up
  Routes routes_;
};

}  // namespace vaxo_server_plugins::handler
