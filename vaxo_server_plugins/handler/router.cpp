#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::handler {

std::string_view method_name(HttpMethod method) noexcept {
  switch (method) {
    case HttpMethod::GET: return "GET";
    case HttpMethod::POST: return "POST";
    case HttpMethod::PUT: return "PUT";
    case HttpMethod::PATCH: return "PATCH";
    case HttpMethod::DELETE: return "DELETE";
    case HttpMethod::HEAD: return "HEAD";
    case HttpMethod::OPTIONS: return "OPTIONS";
  }
  return {};
}

std::string_view method_lower_name(HttpMethod method) noexcept {
  switch (method) {
    case HttpMethod::GET: return "get";
    case HttpMethod::POST: return "post";
    case HttpMethod::PUT: return "put";
    case HttpMethod::PATCH: return "patch";
    case HttpMethod::DELETE: return "delete";
    case HttpMethod::HEAD: return "head";
    case HttpMethod::OPTIONS: return "options";
  }
  return {};
}

RouteHandlerPtr RouteRegistrar::operator()(RouteHandlerPtr handler) const {
  for (HttpMethod method : methods_) router_->add_route(method, path_, handler);
  return handler;
}

void Router::add_route(HttpMethod method, const std::string& path, RouteHandlerPtr handler) {
  std::lock_guard lock(mutex_);
  PathRoutes* entry = nullptr;
  for (auto& p : routes_) {
    if (p.path == path) {
      entry = &p;
      break;
    }
  }
  if (entry == nullptr) entry = &routes_.emplace_back(PathRoutes{path, {}});
  for (auto& m : entry->methods) {
    if (m.first == method) {
      m.second = std::move(handler);
      return;
    }
  }
  entry->methods.emplace_back(method, std::move(handler));
}

std::vector<RouteEntry> Router::get_routes() const {
  std::lock_guard lock(mutex_);
  std::vector<RouteEntry> out;
  for (const auto& p : routes_) {
    for (const auto& [method, handler] : p.methods) out.push_back(RouteEntry{method, p.path, handler});
  }
  return out;
}

}  // namespace vaxo_server_plugins::handler
