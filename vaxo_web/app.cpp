#include "vaxo_web/app.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <stdexcept>

#include "vaxo_core/exceptions.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_model/errors.h"

namespace vaxo_web {

namespace detail {

struct Segment {
  enum Kind { Literal, Param, Rest } kind = Literal;
  std::string text;  // literal text or parameter name
};

struct Route {
  std::string method;  // empty for a mount
  std::string path;    // as registered ("/items/{id}"), or the mount prefix
  std::vector<Segment> segments;
  bool is_static = true;
  Handler handler;
  RouteOptions options;
  std::shared_ptr<App> mounted;
};

// The OpenAPI text of one table, made on first request. A copy of a table (the start of the
// next one) starts empty.
struct OpenApiSlot {
  struct Text {
    std::string title, version, description;  // what the text was made with
    std::shared_ptr<const std::string> text;
  };
  OpenApiSlot() = default;
  OpenApiSlot(const OpenApiSlot&) {}
  OpenApiSlot& operator=(const OpenApiSlot&) { return *this; }
  std::mutex mutex;  // one build at a time
  std::atomic<std::shared_ptr<const Text>> kept;
};

// Where routing looks in a table: the positions (registration order) of the routes without
// parameters by their path, and of every other entry (routes with parameters, mounts) by its
// first segment. A path without percent escapes can only match the first kind by being equal to
// it, and the others only when its first segment is theirs (or theirs is a parameter), so routing
// walks only the positions these give, in order, and finds what a walk of every entry would find.
struct RouteIndex {
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> exact;  // keys: the routes' paths
  // The other entries: by their first segment where it is literal text (a route's first segment,
  // a mount prefix's), else (a parameter first, the empty prefix) among `any_first`.
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> by_first;
  std::vector<std::uint32_t> any_first;
};

struct Table {
  std::vector<std::shared_ptr<const Route>> routes;
  RouteIndex index;  // of `routes`, made again whenever they change
  std::vector<Middleware> middleware;
  std::vector<App::ExceptionEntry> exception_handlers;
  mutable OpenApiSlot openapi;
};

// One application's part of the handling of one request: its table snapshot and the
// dispatch of the application it is mounted in.
// A head check on its way through the middleware: whether the check refused (the answer the
// middleware gives back is then the refusal).
struct HeadRun {
  bool refused = false;
};

struct Dispatch {
  const Table* table;
  const Dispatch* parent;
  HeadRun* head = nullptr;  // set while only the head is checked
};

}  // namespace detail

namespace {

using detail::Segment;

std::vector<Segment> compile_path(const std::string& path, bool& is_static) {
  if (path.empty() || path.front() != '/') throw std::invalid_argument("route path must start with '/': " + path);
  std::vector<Segment> out;
  is_static = true;
  std::size_t pos = 1;
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    std::string piece = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    Segment seg;
    if (!piece.empty() && piece.front() == '{') {
      if (piece.back() != '}' || piece.size() < 3) throw std::invalid_argument("malformed path parameter in " + path);
      std::string inner = piece.substr(1, piece.size() - 2);
      auto colon = inner.find(':');
      if (colon == std::string::npos) {
        seg.kind = Segment::Param;
        seg.text = inner;
      } else {
        std::string conv = inner.substr(colon + 1);
        seg.text = inner.substr(0, colon);
        if (conv == "path") {
          seg.kind = Segment::Rest;
          if (slash != std::string::npos) throw std::invalid_argument("{name:path} must be the last segment: " + path);
        } else if (conv == "str") {
          seg.kind = Segment::Param;
        } else {
          throw std::invalid_argument("unknown path converter '" + conv + "' in " + path);
        }
      }
      if (seg.text.empty()) throw std::invalid_argument("unnamed path parameter in " + path);
      is_static = false;
    } else {
      seg.text = std::move(piece);
    }
    out.push_back(std::move(seg));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return out;
}

// The first segment of a path that starts with "/" (what lies between it and the next "/").
std::string_view first_segment(std::string_view path) {
  std::size_t end = path.find('/', 1);
  return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

// Whether the raw (percent-encoded) path segment `piece` is `text` once decoded.
bool segment_is(std::string_view piece, std::string_view text) {
  if (piece.find('%') == std::string_view::npos) return piece == text;
  return percent_decode(piece) == text;
}

// Matches the raw path `path` against a route's segments, each segment of the path decoded
// after splitting (so "%2F" never separates segments); fills `params` with the raw text of
// each parameter on success.
bool match_segments(const std::vector<Segment>& segments, std::string_view path,
                    std::vector<std::pair<std::string_view, std::string_view>>& params) {
  params.clear();
  if (path.empty() || path.front() != '/') return false;
  std::size_t pos = 1;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& seg = segments[i];
    if (seg.kind == Segment::Rest) {
      if (pos > path.size()) return false;
      params.emplace_back(seg.text, path.substr(pos));
      return true;
    }
    if (pos > path.size()) return false;
    auto slash = path.find('/', pos);
    std::string_view piece = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (seg.kind == Segment::Literal) {
      if (!segment_is(piece, seg.text)) return false;
    } else {
      if (piece.empty()) return false;
      params.emplace_back(seg.text, piece);
    }
    bool last = i + 1 == segments.size();
    if (last) return slash == std::string_view::npos;
    if (slash == std::string_view::npos) {
      // Only a trailing {name:path} may match nothing after "/": require the slash otherwise.
      return false;
    }
    pos = slash + 1;
  }
  return false;
}

std::string normalise_prefix(std::string prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (!prefix.empty() && prefix.front() != '/') prefix.insert(prefix.begin(), '/');
  return prefix;
}

std::string clipped(std::string_view text);

// 503 with Retry-After and the generic text: the host could not serve the request.
Response unavailable_answer() {
  Response answer = Response::json(nlohmann::ordered_json{{"detail", vaxo_core::kServiceUnavailableText}}, 503);
  answer.set_header("Retry-After", std::to_string(vaxo_core::kInfrastructureRetryAfterSeconds));
  return answer;
}

// A request whose work was stopped (the server stopping: vaxo_core::ScopedStopFlag) and then
// failed failed for the stop, whatever its error became on the way (a download's time-out, a
// refused conversion, an outside call's error): 503, as a request waiting for its jobs is
// answered then. An answer the request chose (AnswerNow) stands. None while the work runs on.
std::optional<Response> stopped_work_response(const Request& request, const std::exception_ptr& error) {
  if (!vaxo_core::stop_requested()) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const AnswerNow&) {
    return std::nullopt;
  } catch (const std::exception& e) {
    spdlog::warn("{} {} answered 503, its work stopped: {}", request.method, clipped(request.path), clipped(e.what()));
  } catch (...) {
    spdlog::warn("{} {} answered 503, its work stopped", request.method, clipped(request.path));
  }
  return unavailable_answer();
}

// The built-in mapping of the host's error kinds; std::nullopt for anything else.
std::optional<Response> builtin_error_response(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const AnswerNow& e) {
    return e.response();
  } catch (const vaxo_model::ValidationError& e) {
    return Response::json(nlohmann::ordered_json{{"detail", e.to_json()}}, 422);
  } catch (const vaxo_core::InfrastructureError& e) {
    // Names an address of the host's own services: for the log, not for whoever asked.
    spdlog::error("{}", clipped(e.what()));
    return unavailable_answer();
  } catch (const vaxo_core::VaxoException& e) {
    int status = e.status_code();
    if (status < 100 || status > 599) status = 500;
    return Response::json(nlohmann::ordered_json{{"detail", e.what()}}, status);
  } catch (const vaxo_core::NotImplementedError& e) {
    return Response::json(nlohmann::ordered_json{{"detail", e.what()}}, 501);
  } catch (const std::invalid_argument& e) {
    // A value error: the caller's mistake, answered with its message.
    return Response::json(nlohmann::ordered_json{{"detail", e.what()}}, 400);
  } catch (...) {
  }
  return std::nullopt;
}

// The stop's answer, then registered handlers of the dispatch chain (innermost application
// first), then the built-ins.
std::optional<Response> known_error_response(const detail::Dispatch* dispatch, Request& request,
                                             const std::exception_ptr& error) {
  if (auto stopped = stopped_work_response(request, error)) return stopped;
  for (auto* d = dispatch; d; d = d->parent)
    for (const auto& entry : d->table->exception_handlers)
      if (auto r = entry.handle(request, error)) return r;
  return builtin_error_response(error);
}

// At most a few hundred bytes of a text for a log line: an error's text may carry a huge id or URL.
std::string clipped(std::string_view text) {
  constexpr std::size_t kLimit = 300;
  if (text.size() <= kLimit) return std::string(text);
  return std::string(text.substr(0, kLimit)) + "... (" + std::to_string(text.size()) + " bytes)";
}

Response internal_error(const Request& request, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    spdlog::error("Unhandled error on {} {}: {}", request.method, clipped(request.path), clipped(e.what()));
  } catch (...) {
    spdlog::error("Unhandled error on {} {}: unknown exception", request.method, clipped(request.path));
  }
  return error_response(500, "Internal Server Error");
}

// Where the raw path `raw` goes on after the mount prefix `prefix` (its segments compared
// decoded), or npos when the prefix does not hold it. `encoded`: whether `raw` holds a "%".
std::size_t after_prefix(std::string_view prefix, std::string_view raw, bool encoded) {
  if (prefix.empty()) return 0;
  if (!encoded) {
    bool hit = raw.size() >= prefix.size() && raw.compare(0, prefix.size(), prefix) == 0 &&
               (raw.size() == prefix.size() || raw[prefix.size()] == '/');
    return hit ? prefix.size() : std::string_view::npos;
  }
  std::size_t p = 0, r = 0;  // each at a "/"
  while (p < prefix.size()) {
    if (r >= raw.size() || raw[r] != '/') return std::string_view::npos;
    std::size_t p_end = std::min(prefix.find('/', p + 1), prefix.size());
    std::size_t r_end = std::min(raw.find('/', r + 1), raw.size());
    if (!segment_is(raw.substr(r + 1, r_end - r - 1), prefix.substr(p + 1, p_end - p - 1))) return std::string_view::npos;
    p = p_end;
    r = r_end;
  }
  return r;
}

// The raw path a route is found by (a request made by hand may give only the decoded one).
std::string_view routing_path(const Request& request) {
  return request.raw_path.empty() ? std::string_view(request.path) : std::string_view(request.raw_path);
}

// Path parameters as a handler sees them: each decoded.
void set_path_params(Request& request, const std::vector<std::pair<std::string_view, std::string_view>>& params) {
  request.path_params.clear();
  for (const auto& [k, v] : params) request.path_params.emplace(std::string(k), percent_decode(v));
}

// Restores the request's path and root path after a mounted application has handled it.
struct MountScope {
  Request& request;
  std::string path;
  std::string raw_path;
  std::size_t root_size;
  // `sub_path` is a copy: the view it is made from points into the request's raw path.
  MountScope(Request& r, std::string sub_path, const std::string& prefix)
      : request(r), path(std::move(r.path)), raw_path(std::move(r.raw_path)), root_size(r.root_path.size()) {
    request.path = percent_decode(sub_path);
    request.raw_path = std::move(sub_path);
    request.root_path += prefix;
  }
  ~MountScope() {
    request.path = std::move(path);
    request.raw_path = std::move(raw_path);
    request.root_path.resize(root_size);
  }
};

}  // namespace

Response Next::operator()(Request& request) const { return app_->run(*dispatch_, request, index_); }

App::App(std::string title_, std::string version_) : title(std::move(title_)), version(std::move(version_)) {
  table_.store(std::make_shared<const detail::Table>());
}

App::~App() = default;

std::shared_ptr<const detail::Table> App::table() const { return table_.load(); }

template <class F>
void App::update(F&& change) {
  std::lock_guard lock(write_mutex_);
  auto next = std::make_shared<detail::Table>(*table());
  change(*next);
  detail::RouteIndex index;
  for (std::size_t i = 0; i < next->routes.size(); ++i) {
    const detail::Route& r = *next->routes[i];
    const auto position = static_cast<std::uint32_t>(i);
    if (!r.mounted && r.is_static) {
      index.exact[r.path].push_back(position);
    } else if (r.mounted) {
      if (r.path.empty()) index.any_first.push_back(position);  // the empty prefix holds every path
      else index.by_first[first_segment(r.path)].push_back(position);
    } else if (r.segments.front().kind == detail::Segment::Literal) {
      index.by_first[r.segments.front().text].push_back(position);
    } else {
      index.any_first.push_back(position);
    }
  }
  next->index = std::move(index);
  table_.store(std::move(next));
}

namespace {

std::shared_ptr<detail::Route> make_route(const std::string& method, const std::string& path, Handler handler,
                                          RouteOptions options) {
  if (!handler) throw std::invalid_argument("route handler is empty: " + path);
  auto r = std::make_shared<detail::Route>();
  r->method = method;
  for (auto& c : r->method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  r->path = path;
  r->segments = compile_path(path, r->is_static);
  r->handler = std::move(handler);
  r->options = std::move(options);
  return r;
}

}  // namespace

App& App::route(const std::string& method, const std::string& path, Handler handler, RouteOptions options) {
  std::vector<NewRoute> one;
  one.push_back({method, path, std::move(handler), std::move(options)});
  return add_routes(std::move(one));
}

App& App::add_routes(std::vector<NewRoute> routes) {
  std::vector<std::shared_ptr<detail::Route>> made;
  made.reserve(routes.size());
  for (auto& r : routes) made.push_back(make_route(r.method, r.path, std::move(r.handler), std::move(r.options)));
  update([&](detail::Table& t) {
    // Same method and path: replaced in place.
    std::unordered_map<std::string, std::size_t> at;
    at.reserve(t.routes.size() + made.size());
    for (std::size_t i = 0; i < t.routes.size(); ++i)
      if (!t.routes[i]->mounted) at.emplace(t.routes[i]->method + ' ' + t.routes[i]->path, i);
    for (auto& r : made) {
      auto [found, added] = at.emplace(r->method + ' ' + r->path, t.routes.size());
      if (added) t.routes.push_back(std::move(r));
      else t.routes[found->second] = std::move(r);
    }
  });
  return *this;
}

App& App::mount(const std::string& prefix, std::shared_ptr<App> app, std::string name, std::string worker_group) {
  if (!app) throw std::invalid_argument("mounted application is empty");
  if (app.get() == this) throw std::invalid_argument("an application cannot be mounted in itself");
  auto r = std::make_shared<detail::Route>();
  r->path = normalise_prefix(prefix);
  r->mounted = std::move(app);
  r->options.name = std::move(name);
  r->options.worker_group = std::move(worker_group);
  update([&](detail::Table& t) {
    for (auto& existing : t.routes) {
      if (existing->mounted && existing->path == r->path) {
        existing = r;
        return;
      }
    }
    t.routes.push_back(r);
  });
  return *this;
}

App& App::add_middleware(Middleware middleware) {
  if (!middleware) throw std::invalid_argument("middleware is empty");
  update([&](detail::Table& t) { t.middleware.push_back(std::move(middleware)); });
  return *this;
}

void App::add_exception_entry(ExceptionEntry entry) {
  update([&](detail::Table& t) {
    auto& list = t.exception_handlers;
    for (auto& existing : list) {
      if (existing.type == entry.type) {
        existing = std::move(entry);
        return;
      }
    }
    // Before the first handler of a base class of the new type, so the more derived is tried first.
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const ExceptionEntry& e) { return e.catches_pointer(entry.throw_pointer); });
    list.insert(it, std::move(entry));
  });
}

namespace {

std::vector<RouteInfo> route_infos(const detail::Table& table) {
  const detail::Table* t = &table;
  std::vector<RouteInfo> out;
  out.reserve(t->routes.size());
  for (const auto& r : t->routes) {
    RouteInfo info;
    info.method = r->method;
    info.path = r->path;
    info.name = r->options.name;
    info.tags = r->options.tags;
    info.include_in_schema = r->options.include_in_schema;
    info.handler = r->handler;
    info.options = r->options;
    info.mounted = r->mounted;
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace

std::vector<RouteInfo> App::routes() const { return route_infos(*table()); }

std::shared_ptr<const std::string> App::openapi_text() const {
  const auto t = table();
  detail::OpenApiSlot& slot = t->openapi;
  auto current = [this](const std::shared_ptr<const detail::OpenApiSlot::Text>& kept) {
    return kept && kept->title == title && kept->version == version && kept->description == description;
  };
  if (auto kept = slot.kept.load(std::memory_order_acquire); current(kept)) return kept->text;
  // Concurrent first readers wait for the one build instead of each making a copy.
  std::lock_guard lock(slot.mutex);
  if (auto kept = slot.kept.load(std::memory_order_acquire); current(kept)) return kept->text;
  auto next = std::make_shared<detail::OpenApiSlot::Text>();
  next->title = title;
  next->version = version;
  next->description = description;
  next->text = std::make_shared<const std::string>(openapi_document_text(route_infos(*t)));
  slot.kept.store(next, std::memory_order_release);
  return next->text;
}

App& App::enable_openapi(const std::string& path) {
  RouteOptions o;
  o.name = "openapi";
  o.include_in_schema = false;
  // The route reads the document of the application it belongs to.
  const App* app = this;
  return get(path, [app](Request&) { return Response::shared(app->openapi_text(), "application/json"); }, std::move(o));
}

Response App::handle(Request& request) const {
  auto snapshot = table();
  detail::Dispatch dispatch{snapshot.get(), nullptr};
  try {
    return run(dispatch, request, 0);
  } catch (...) {
    auto error = std::current_exception();
    try {
      if (auto r = known_error_response(&dispatch, request, error)) return std::move(*r);
    } catch (...) {
      return internal_error(request, std::current_exception());
    }
    return internal_error(request, error);
  }
}

Response App::dispatch_mounted(const detail::Dispatch* parent, Request& request) const {
  auto snapshot = table();
  detail::Dispatch dispatch{snapshot.get(), parent};
  try {
    return run(dispatch, request, 0);
  } catch (...) {
    auto error = std::current_exception();
    // The stop's answer, then this application's own handlers; everything else goes on to the
    // parent.
    if (auto stopped = stopped_work_response(request, error)) return std::move(*stopped);
    for (const auto& entry : snapshot->exception_handlers)
      if (auto r = entry.handle(request, error)) return std::move(*r);
    throw;
  }
}

Response App::run(const detail::Dispatch& dispatch, Request& request, std::size_t index) const {
  const auto& mw = dispatch.table->middleware;
  if (index < mw.size()) return mw[index](request, Next(this, &dispatch, index + 1));
  if (dispatch.head) return check_head_step(dispatch, request);
  return route_request(dispatch, request);
}

namespace {

// One step of routing in one application's table: the first mount whose prefix holds the raw
// path `path` (returned with `sub_path` set), or the route answering `method` (HEAD also finds
// GET; a "*" route any method), with `params` filled (raw). `allowed` (when given) collects the
// methods of routes whose path matched.
const std::shared_ptr<const detail::Route>* select_route(
    const detail::Table& table, std::string_view method, std::string_view path,
    std::vector<std::pair<std::string_view, std::string_view>>& params, std::string_view& sub_path,
    std::string* allowed) {
  const bool is_head = method == "HEAD";
  const bool encoded = path.find('%') != std::string_view::npos;
  // Whether the entry at `position` ends the search (a mount holding the path, or a route of the
  // path answering the method); a route of the path answering another method is noted.
  auto ends_search = [&](std::size_t position) {
    const detail::Route& r = *table.routes[position];
    if (r.mounted) {
      std::size_t rest = after_prefix(r.path, path, encoded);
      if (rest == std::string_view::npos) return false;
      sub_path = rest == path.size() ? std::string_view("/") : path.substr(rest);
      return true;
    }
    bool matched;
    if (r.is_static && !encoded) {
      matched = r.path == path;
      if (matched) params.clear();
    } else {
      matched = match_segments(r.segments, path, params);
    }
    if (!matched) return false;
    if (r.method == method || (is_head && r.method == "GET") || r.method == "*") return true;
    if (allowed) {
      if (!allowed->empty()) *allowed += ", ";
      *allowed += r.method;
    }
    return false;
  };
  if (encoded) {
    for (std::size_t i = 0; i < table.routes.size(); ++i)
      if (ends_search(i)) return &table.routes[i];
    return nullptr;
  }
  static const std::vector<std::uint32_t> kNone;
  auto exact = table.index.exact.find(path);
  const std::vector<std::uint32_t>* lists[3] = {exact == table.index.exact.end() ? &kNone : &exact->second, &kNone,
                                                &table.index.any_first};
  if (!path.empty() && path.front() == '/') {
    auto first = table.index.by_first.find(first_segment(path));
    if (first != table.index.by_first.end()) lists[1] = &first->second;
  }
  // The three lists' positions merged in order.
  std::size_t at[3] = {0, 0, 0};
  for (;;) {
    int next = -1;
    for (int k = 0; k < 3; ++k)
      if (at[k] < lists[k]->size() && (next < 0 || (*lists[k])[at[k]] < (*lists[next])[at[next]])) next = k;
    if (next < 0) return nullptr;
    std::size_t position = (*lists[next])[at[next]++];
    if (ends_search(position)) return &table.routes[position];
  }
}

}  // namespace

bool RouteMatch::has_head_check() const noexcept { return route_ && static_cast<bool>(route_->options.head_check); }

const std::string& RouteMatch::worker_group() const noexcept {
  static const std::string none;
  return group_ ? group_->options.worker_group : none;
}

bool RouteMatch::takes_files() const noexcept {
  return route_ && route_->options.request_body_media_type == "multipart/form-data";
}

bool RouteMatch::answers_inline() const noexcept { return route_ && route_->options.answers_inline; }

std::size_t RouteMatch::max_body_bytes() const noexcept { return route_ ? route_->options.max_body_bytes : 0; }

Response RouteMatch::refusal(int status, const std::string& message) const {
  if (route_ && route_->options.head_refusal) return route_->options.head_refusal(status, message);
  std::string detail = message;
  if (!detail.empty() && detail.front() >= 'a' && detail.front() <= 'z') detail.front() = static_cast<char>(detail.front() - 'a' + 'A');
  return error_response(status, detail);
}

bool RouteMatch::outside_group(const Request& request) const {
  if (!route_ || !route_->options.outside_group) return false;
  try {
    return route_->options.outside_group(request);
  } catch (...) {
    return false;
  }
}

RouteMatch App::match(std::string_view method, std::string_view raw_path) const {
  std::string_view path = raw_path;
  thread_local std::vector<std::pair<std::string_view, std::string_view>> params;
  RouteMatch out;
  const App* app = this;
  std::shared_ptr<const App> mounted;  // keeps a mounted application while its table is read
  // Mounts nest rarely and never deeply; a bound keeps a mount cycle from looping.
  for (int depth = 0; depth < 16; ++depth) {
    auto snapshot = app->table();
    std::string_view sub;
    const auto* found = select_route(*snapshot, method, path, params, sub, nullptr);
    if (!found) return out;
    const detail::Route* r = found->get();
    if (!r->options.worker_group.empty()) out.group_ = *found;
    if (!r->mounted) {
      out.route_ = *found;
      return out;
    }
    path = sub;  // points into the caller's path
    mounted = r->mounted;
    app = mounted.get();
  }
  return out;
}

std::optional<Response> App::check_head(Request& request) const {
  auto snapshot = table();
  detail::Dispatch dispatch{snapshot.get(), nullptr};
  try {
    return check_head_through(nullptr, request);
  } catch (...) {
    auto error = std::current_exception();
    try {
      if (auto r = known_error_response(&dispatch, request, error)) return std::move(*r);
    } catch (...) {
      return internal_error(request, std::current_exception());
    }
    return internal_error(request, error);
  }
}

std::optional<Response> App::check_head_through(const detail::Dispatch* parent, Request& request) const {
  auto snapshot = table();
  detail::HeadRun head;
  detail::Dispatch dispatch{snapshot.get(), parent, &head};
  try {
    Response answer = run(dispatch, request, 0);
    if (!head.refused) return std::nullopt;  // passed, or answered by a middleware on its own
    return answer;
  } catch (...) {
    auto error = std::current_exception();
    if (!parent) throw;  // the top application's handlers and the built-ins: check_head
    // The stop's answer, then this application's own handlers; everything else goes on to the
    // parent.
    if (auto stopped = stopped_work_response(request, error)) return std::move(*stopped);
    for (const auto& entry : snapshot->exception_handlers)
      if (auto answer = entry.handle(request, error)) return std::move(*answer);
    throw;
  }
}

Response App::check_head_step(const detail::Dispatch& dispatch, Request& request) const {
  thread_local std::vector<std::pair<std::string_view, std::string_view>> params;
  std::string_view sub;
  const auto* found = select_route(*dispatch.table, request.method, routing_path(request), params, sub, nullptr);
  std::optional<Response> refusal;
  if (found && (*found)->mounted) {
    const detail::Route* r = found->get();
    MountScope scope(request, std::string(sub), r->path);
    refusal = r->mounted->check_head_through(&dispatch, request);
  } else if (found && (*found)->options.head_check) {
    set_path_params(request, params);
    try {
      (*found)->options.head_check(request);
    } catch (...) {
      auto error = std::current_exception();
      refusal = known_error_response(&dispatch, request, error);
      if (!refusal) throw;
    }
  }
  if (!refusal) return Response(204, {});  // what the middleware sees of a check that passed
  dispatch.head->refused = true;
  return std::move(*refusal);
}

Response App::route_request(const detail::Dispatch& dispatch, Request& request) const {
  thread_local std::vector<std::pair<std::string_view, std::string_view>> params;
  std::string allowed;  // methods of routes whose path matched, for a 405
  std::string_view sub;
  const auto* found = select_route(*dispatch.table, request.method, routing_path(request), params, sub, &allowed);
  const detail::Route* chosen = found ? found->get() : nullptr;

  if (chosen && chosen->mounted) {
    MountScope scope(request, std::string(sub), chosen->path);
    return chosen->mounted->dispatch_mounted(&dispatch, request);
  }
  if (!chosen) {
    if (!allowed.empty()) {
      Response r = error_response(405, "Method Not Allowed");
      r.headers.add("allow", std::move(allowed));
      return r;
    }
    return error_response(404, "Not Found");
  }
  set_path_params(request, params);
  try {
    for (const auto& dep : chosen->options.dependencies) dep(request);
    return chosen->handler(request);
  } catch (...) {
    auto error = std::current_exception();
    if (auto r = known_error_response(&dispatch, request, error)) return std::move(*r);
    throw;
  }
}

}  // namespace vaxo_web
