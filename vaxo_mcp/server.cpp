#include "vaxo_mcp/server.h"

#include "vaxo_json/parse.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <unordered_map>
#include <utility>

#include "vaxo_core/config_service.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/json.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_core/url.h"
#include "vaxo_mcp/metadata.h"
#include "vaxo_mcp/unavailable.h"
#include "vaxo_model/errors.h"

namespace vaxo_mcp {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = vaxo_core::get_logger("vaxo_mcp");
  return log;
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

vaxo_web::Response json_response(const Json& content, int status = 200) {
  vaxo_web::Response r(status, dump(content), "application/json");
  return r;
}

bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

Json text_content(std::string text) {
  Json c = vaxo_core::object_with_capacity(2);
  c["type"] = "text";
  c["text"] = std::move(text);
  return c;
}

Json content_list(std::string text) {
  Json list = Json::array();
  list.get_ref<Json::array_t&>().push_back(text_content(std::move(text)));
  return list;
}

Json error_result(const std::string& message) {
  Json r = vaxo_core::object_with_capacity(2);
  r["content"] = content_list(message);
  r["isError"] = true;
  return r;
}

Json value_result(Json value, bool is_error) {
  Json r = vaxo_core::object_with_capacity(3);
  if (value.is_null()) {
    r["content"] = Json::array();
  } else {
    r["content"] = content_list(value.is_string() ? value.get<std::string>() : dump(value));
  }
  if (value.is_object()) r["structuredContent"] = std::move(value);
  r["isError"] = is_error;
  return r;
}

// Text safe inside a quoted auth-param of WWW-Authenticate.
std::string quoted_param(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
    out += c;
  }
  return out;
}

std::string lower(std::string_view s) { return vaxo_web::to_lower(s); }

// "scheme://authority..." -> host[:port] as the URL reader reads it (lower-cased, an IPv6 host in
// brackets), "" when it is no such URL or names user information, which no Origin holds.
std::string authority_of(std::string_view url) {
  try {
    const vaxo_core::Url parsed = vaxo_core::parse_url(url);
    if (parsed.has_userinfo) return {};
    std::string out = lower(parsed.ipv6 ? "[" + parsed.host + "]" : parsed.host);
    if (parsed.given_port) out += ":" + std::to_string(*parsed.given_port);
    return out;
  } catch (const vaxo_core::UrlError&) {
    return {};
  }
}

// Comma-separated items, trimmed, lower-cased, without trailing "/"; empty items dropped.
std::vector<std::string> split_list(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    auto c = s.find(',');
    std::string_view item = s.substr(0, c);
    s = c == std::string_view::npos ? std::string_view() : s.substr(c + 1);
    auto b = item.find_first_not_of(" \t");
    if (b == std::string_view::npos) continue;
    item = item.substr(b, item.find_last_not_of(" \t") - b + 1);
    while (!item.empty() && item.back() == '/') item.remove_suffix(1);
    if (!item.empty()) out.push_back(lower(item));
  }
  return out;
}

std::vector<std::string> list_from_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? split_list(v) : std::vector<std::string>();
}

// An authority ("name", "name:port", "[v6]:port") split into a lower-cased name (IPv6 in
// brackets) and its port text; nothing when malformed.
struct HostPort {
  std::string name, port;
};

std::optional<HostPort> split_authority(std::string_view a) {
  HostPort hp;
  std::string_view rest;
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.name = lower(a.substr(0, close + 1));
    rest = a.substr(close + 1);
  } else if (std::count(a.begin(), a.end(), ':') > 1) {
    hp.name = "[" + lower(a) + "]";  // a bare IPv6 address (allow-list entries)
  } else {
    auto colon = a.find(':');
    hp.name = lower(a.substr(0, colon));
    if (colon != std::string_view::npos) rest = a.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':' || rest.size() == 1) return std::nullopt;
    hp.port = std::string(rest.substr(1));
    if (!std::all_of(hp.port.begin(), hp.port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  }
  if (hp.name.empty() || hp.name == "[]") return std::nullopt;
  return hp;
}

// The Host and Origin rules of one endpoint, fixed when the application is made.
struct RequestGuard {
  bool loopback = false;
  std::string listen_name;  // the listening address as a Host name ("127.0.0.1", "[::1]")
  std::vector<std::string> allowed_origins;
  std::vector<HostPort> allowed_hosts;
  bool any_host = false;

  bool loopback_name(std::string_view name) const {
    return name == "localhost" || name == "127.0.0.1" || name == "[::1]" || (!listen_name.empty() && name == listen_name);
  }

  bool host_allowed(const vaxo_web::Request& request) const {
    if (any_host || (!loopback && allowed_hosts.empty())) return true;
    auto header = request.header("host");
    if (!header) return false;
    auto hp = split_authority(*header);
    if (!hp) return false;
    if (loopback && loopback_name(hp->name)) return true;
    for (const auto& a : allowed_hosts) {
      if (a.name == hp->name && (a.port.empty() || a.port == hp->port)) return true;
    }
    return false;
  }

  bool origin_allowed(const vaxo_web::Request& request, std::string_view origin) const {
    std::string o = lower(origin);
    while (!o.empty() && o.back() == '/') o.pop_back();
    for (const auto& a : allowed_origins) {
      if (a == "*" || a == o) return true;
    }
    const std::string authority = authority_of(o);
    if (authority.empty()) return false;
    if (loopback) {
      auto hp = split_authority(authority);
      if (hp && loopback_name(hp->name)) return true;
    }
    return authority == authority_of(request.base_url());
  }
};

// Whether an Accept value (all its lines) admits a JSON answer.
bool accepts_json(std::string_view accept) {
  std::string a = lower(accept);
  return a.find("application/json") != std::string::npos || a.find("*/*") != std::string::npos ||
         a.find("application/*") != std::string::npos || a.find("text/event-stream") != std::string::npos;
}

vaxo_web::Response method_not_allowed() {
  auto r = json_response(jsonrpc_error(nullptr, -32000, "Method not allowed"), 405);
  r.set_header("Allow", "POST");
  return r;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (vaxo_web::iequals(host, "localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

HttpAppOptions HttpAppOptions::from_config(const vaxo_core::ConfigService& config, std::string listen_host) {
  HttpAppOptions o;
  o.listen_host = std::move(listen_host);
  o.allowed_origins = split_list(config.get_string("VAXO_MCP_ALLOWED_ORIGINS"));
  o.allowed_hosts = split_list(config.get_string("VAXO_ALLOWED_HOSTS"));
  long long limit = config.get_int("VAXO_MCP_MAX_BODY_BYTES", static_cast<long long>(o.max_message_bytes));
  if (limit <= 0) throw vaxo_core::ConfigurationError("setting VAXO_MCP_MAX_BODY_BYTES must be positive");
  o.max_message_bytes = static_cast<std::size_t>(limit);
  return o;
}

Json jsonrpc_error(const Json& id, int code, const std::string& message, const Json& data) {
  Json e = Json::object();
  e["code"] = code;
  e["message"] = message;
  if (!data.is_null()) e["data"] = data;
  Json r = Json::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["error"] = std::move(e);
  return r;
}

// ---------------------------------------------------------------------------------------
struct McpServer::ToolTable {
  std::vector<std::shared_ptr<const Tool>> list;
  std::unordered_map<std::string, std::size_t> index;
  // What follows the tools in the modern era's list result (cache hints, the server's _meta).
  std::string modern_tail;
  // The tools/list result's text, made on the first list over HTTP, and the result itself,
  // made only for the callers that want the value (each is made once).
  mutable std::once_flag text_once;
  mutable std::once_flag result_once;
  mutable std::shared_ptr<const Json> list_result;
  mutable std::shared_ptr<const std::string> list_text;

  Json make_result() const {
    Json tools = Json::array();
    tools.get_ref<Json::array_t&>().reserve(list.size());
    for (const auto& t : list) tools.push_back(t->definition());
    Json result = Json::object();
    result["tools"] = std::move(tools);
    return result;
  }
  // The text of make_result(), written from each tool's parts without copying them first.
  const std::shared_ptr<const std::string>& text() const {
    std::call_once(text_once, [this] {
      // Made to measure first: thousands of large input schemas would otherwise be copied over
      // and over as the text grows.
      std::size_t size = 16;
      for (const auto& t : list)
        size += t->name.size() + t->title.size() + t->description.size() + t->input_schema_text.size() + 128;
      std::string out;
      out.reserve(size);
      out += R"({"tools":[)";
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0) out += ',';
        list[i]->write_definition(out);
      }
      out += "]}";
      out.shrink_to_fit();  // kept as long as the tools stay: no spare capacity
      list_text = std::make_shared<const std::string>(std::move(out));
    });
    return list_text;
  }
  const std::shared_ptr<const Json>& result() const {
    std::call_once(result_once, [this] { list_result = std::make_shared<const Json>(make_result()); });
    return list_result;
  }
};

McpServer::McpServer(std::string name, std::shared_ptr<AuthProvider> auth, std::string version, std::string instructions)
    : name_(std::move(name)),
      version_(std::move(version)),
      instructions_(std::move(instructions)),
      auth_(std::move(auth)),
      server_info_member_(make_server_info_member(name_, version_)),
      discover_text_(make_discover_result_text(name_, version_, instructions_)) {}

McpServer::~McpServer() = default;

std::shared_ptr<const McpServer::ToolTable> McpServer::table() const {
  if (auto t = table_.load()) return t;
  std::lock_guard lock(write_mutex_);
  if (auto t = table_.load()) return t;
  auto next = std::make_shared<ToolTable>();
  next->list = tools_;
  next->index = index_;
  next->modern_tail = make_tools_list_tail(tools_loading_, server_info_member_);
  std::shared_ptr<const ToolTable> made = std::move(next);
  table_.store(made);
  return made;
}

McpServer& McpServer::add_tool(Tool tool) {
  if (tool.name.empty()) throw std::invalid_argument("A tool needs a name");
  if (!tool.function) throw std::invalid_argument("Tool " + tool.name + " has no function");
  auto ptr = std::make_shared<const Tool>(std::move(tool));
  std::lock_guard lock(write_mutex_);
  if (auto it = index_.find(ptr->name); it != index_.end()) {
    tools_[it->second] = std::move(ptr);
  } else {
    index_.emplace(ptr->name, tools_.size());
    tools_.push_back(std::move(ptr));
  }
  table_.store(nullptr);
  return *this;
}

bool McpServer::remove_tool(const std::string& name) {
  std::lock_guard lock(write_mutex_);
  auto it = index_.find(name);
  if (it == index_.end()) return false;
  tools_.erase(tools_.begin() + static_cast<std::ptrdiff_t>(it->second));
  index_.clear();
  for (std::size_t i = 0; i < tools_.size(); ++i) index_.emplace(tools_[i]->name, i);
  table_.store(nullptr);
  return true;
}

std::shared_ptr<const Tool> McpServer::get_tool(const std::string& name) const {
  auto t = table();
  auto it = t->index.find(name);
  return it == t->index.end() ? nullptr : t->list[it->second];
}

std::vector<std::shared_ptr<const Tool>> McpServer::tools() const { return table()->list; }

std::shared_ptr<const Json> McpServer::tools_list() const { return table()->result(); }

std::shared_ptr<const std::string> McpServer::tools_list_text() const { return table()->text(); }

void McpServer::append_modern_tools_list(std::string& out) const {
  // {"tools":[...]} becomes {"resultType":"complete","tools":[...],<tail>.
  const auto t = table();
  const std::string& list = *t->text();
  out.reserve(out.size() + list.size() + t->modern_tail.size() + 32);
  out.append(R"({"resultType":"complete",)").append(list, 1, list.size() - 2).append(t->modern_tail);
}

void McpServer::set_tools_loading(bool loading) {
  std::lock_guard lock(write_mutex_);
  if (tools_loading_ == loading) return;
  tools_loading_ = loading;
  table_.store(nullptr);
}

bool McpServer::tools_loading() const {
  std::lock_guard lock(write_mutex_);
  return tools_loading_;
}

void McpServer::add_lifespan(std::function<void()> start, std::function<void()> stop) {
  std::lock_guard lock(hooks_mutex_);
  hooks_.emplace_back(std::move(start), std::move(stop));
}

Json McpServer::initialize(const Json& params) const {
  auto pv = params.find("protocolVersion");
  if (pv == params.end() || !pv->is_string()) throw JsonRpcError(kInvalidParams, "Invalid params: protocolVersion is required");
  const auto& requested = pv->get_ref<const std::string&>();
  Json r = Json::object();
  // The handshake negotiates legacy versions only: 2026-07-28 has none.
  r["protocolVersion"] = is_legacy_protocol_version(requested) ? requested : std::string(kLatestLegacyProtocolVersion);
  r["capabilities"] = Json{{"tools", Json{{"listChanged", false}}}};
  r["serverInfo"] = Json{{"name", name_}, {"version", version_}};
  if (!instructions_.empty()) r["instructions"] = instructions_;
  return r;
}

Json McpServer::call_tool(const std::string& name, const Json& arguments, Context& ctx) const {
  auto t = table();
  auto it = t->index.find(name);
  if (it == t->index.end()) throw JsonRpcError(kInvalidParams, "Unknown tool: " + name);
  const Tool& tool = *t->list[it->second];
  Json validated;
  try {
    validated = tool.validate ? tool.validate(arguments) : arguments;
  } catch (const std::exception& e) {
    return error_result(e.what());
  }
  // A call whose work the server stopped (vaxo_core::ScopedStopFlag) failed for the stop, not
  // for the tool, whatever its error became on the way: the endpoint answers 503 (unavailable.h).
  const auto unless_stopped = [&name] {
    if (vaxo_core::stop_requested()) throw vaxo_core::InfrastructureError("The server is stopping: tool " + name + " was stopped");
  };
  try {
    return value_result(tool.function(ctx, validated), false);
  } catch (const JsonRpcError&) {
    throw;
  } catch (const vaxo_core::InfrastructureError&) {
    throw;  // not the tool's failure: the endpoint answers 503 (unavailable.h)
  } catch (ToolErrorResult& e) {
    unless_stopped();
    return value_result(std::move(e.value()), true);
  } catch (const vaxo_model::ValidationError& e) {
    unless_stopped();
    return error_result(e.what());
  } catch (const std::exception& e) {
    unless_stopped();
    logger()->info("Tool {} failed: {}", name, e.what());
    return error_result(e.what());
  }
}

Json McpServer::tools_call(const Json& params, Context& ctx) const {
  auto n = params.find("name");
  if (n == params.end() || !n->is_string()) throw JsonRpcError(kInvalidParams, "Invalid params: name is required");
  static const Json empty = Json::object();
  const Json* args = &empty;
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
    if (!a->is_object()) throw JsonRpcError(kInvalidParams, "Invalid params: arguments must be an object");
    args = &*a;
  }
  return call_tool(n->get_ref<const std::string&>(), *args, ctx);
}

Json McpServer::dispatch(const std::string& method, const Json& params, Context& ctx) const {
  if (method == "tools/call") return tools_call(params, ctx);
  if (method == "tools/list") return *tools_list();
  if (method == "initialize") return initialize(params);
  if (method == "ping") return Json::object();
  throw JsonRpcError(kMethodNotFound, "Method not found: " + method);
}

Json McpServer::handle_request(const Json& message, Context& ctx) const {
  if (!message.is_object()) return jsonrpc_error(nullptr, kInvalidRequest, "Invalid Request");
  auto id_it = message.find("id");
  const bool has_id = id_it != message.end();
  Json id = has_id && valid_id(*id_it) ? *id_it : Json();
  auto jv = message.find("jsonrpc");
  if (jv == message.end() || !jv->is_string() || jv->get_ref<const std::string&>() != "2.0") {
    return jsonrpc_error(id, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
  }
  auto m = message.find("method");
  if (m == message.end()) {
    // A response from the client (we send no requests): nothing to answer.
    if (has_id && (message.contains("result") || message.contains("error"))) return nullptr;
    return jsonrpc_error(id, kInvalidRequest, "Invalid Request: method is required");
  }
  if (!m->is_string()) return jsonrpc_error(id, kInvalidRequest, "Invalid Request: method must be a string");
  if (has_id && !valid_id(*id_it)) {
    return jsonrpc_error(nullptr, kInvalidRequest, "Invalid Request: id must be a string or an integer");
  }
  if (!has_id) return nullptr;  // a notification: nothing to answer
  static const Json no_params = Json::object();
  const Json* params = &no_params;
  if (auto p = message.find("params"); p != message.end() && !p->is_null()) {
    if (!p->is_object()) return jsonrpc_error(id, kInvalidParams, "Invalid params: params must be an object");
    params = &*p;
  }
  ctx.request_context.request_id = id;
  try {
    Json r = Json::object();
    r["jsonrpc"] = "2.0";
    r["id"] = id;
    r["result"] = dispatch(m->get_ref<const std::string&>(), *params, ctx);
    return r;
  } catch (const JsonRpcError& e) {
    return jsonrpc_error(id, e.code(), e.what(), e.data());
  } catch (const vaxo_core::InfrastructureError& e) {
    ctx.request_context.unavailable = true;
    return unavailable_error(id, e);
  } catch (const std::exception& e) {
    logger()->error("MCP method {} failed: {}", m->get_ref<const std::string&>(), e.what());
    return jsonrpc_error(id, kInternalError, "Internal error");
  }
}

Json McpServer::handle_message(const Json& message, Context& ctx, std::string_view protocol_version) const {
  if (!message.is_array()) return handle_request(message, ctx);
  if (!protocol_version_allows_batch(protocol_version)) {
    return jsonrpc_error(nullptr, kInvalidRequest,
                         "Invalid Request: batches are not supported by protocol version " + std::string(protocol_version));
  }
  if (message.empty()) return jsonrpc_error(nullptr, kInvalidRequest, "Invalid Request: empty batch");
  if (message.size() > kMaxBatchMessages) {
    return jsonrpc_error(nullptr, kInvalidRequest,
                         "Invalid Request: a batch holds at most " + std::to_string(kMaxBatchMessages) + " messages");
  }
  Json out = Json::array();
  for (const auto& item : message) {
    Json r;
    auto method = item.is_object() ? item.find("method") : item.end();
    if (method != item.end() && method->is_string() && method->get_ref<const std::string&>() == "initialize") {
      r = jsonrpc_error(item.contains("id") && valid_id(item["id"]) ? item["id"] : Json(), kInvalidRequest,
                        "Invalid Request: initialize must not be part of a batch");
    } else {
      // Each call of a batch has its own state.
      Context item_ctx(ctx.request_context.request, ctx.access_token(), ctx.server());
      r = handle_request(item, item_ctx);
    }
    if (!r.is_null()) out.push_back(std::move(r));
  }
  if (out.empty()) return nullptr;
  return out;
}

// ---------------------------------------------------------------------------------------
McpHttpApp::McpHttpApp(std::shared_ptr<McpServer> server, std::string path)
    : vaxo_web::App(server->name(), server->version()), server_(std::move(server)), path_(std::move(path)) {}

McpHttpApp::~McpHttpApp() {
  try {
    shutdown();
  } catch (...) {
  }
}

void McpHttpApp::add_lifespan(std::function<void()> start, std::function<void()> stop) {
  std::lock_guard lock(lifespan_mutex_);
  hooks_.push_back({std::move(start), std::move(stop)});
}

bool McpHttpApp::started() const {
  std::lock_guard lock(lifespan_mutex_);
  return started_;
}

void McpHttpApp::startup() {
  std::lock_guard lock(lifespan_mutex_);
  if (started_) return;
  std::vector<Hook> all;
  {
    std::lock_guard hl(server_->hooks_mutex_);
    for (const auto& [start, stop] : server_->hooks_) all.push_back({start, stop});
  }
  all.insert(all.end(), hooks_.begin(), hooks_.end());
  std::vector<std::function<void()>> stops;
  try {
    for (const auto& h : all) {
      if (h.start) h.start();
      if (h.stop) stops.push_back(h.stop);
    }
  } catch (...) {
    for (auto it = stops.rbegin(); it != stops.rend(); ++it) {
      try {
        (*it)();
      } catch (const std::exception& e) {
        logger()->error("Lifespan stop hook failed: {}", e.what());
      }
    }
    throw;
  }
  started_stops_ = std::move(stops);
  started_ = true;
}

void McpHttpApp::shutdown() {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(lifespan_mutex_);
    if (!started_) return;
    stops = std::move(started_stops_);
    started_stops_.clear();
    started_ = false;
  }
  for (auto it = stops.rbegin(); it != stops.rend(); ++it) {
    try {
      (*it)();
    } catch (const std::exception& e) {
      logger()->error("Lifespan stop hook failed: {}", e.what());
    }
  }
}

namespace {

struct EndpointConfig {
  std::string path;
  RequestGuard guard;
};

vaxo_web::Response forbidden(const char* what) {
  return json_response(jsonrpc_error(nullptr, -32000, std::string("Forbidden: ") + what + " not allowed"), 403);
}

vaxo_web::Response unauthorized(const AuthProvider& auth, const vaxo_web::Request& req, const std::string& path,
                                const std::string& description) {
  Json body{{"error", "invalid_token"}, {"error_description", description}};
  auto r = json_response(body, 401);
  r.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\", error_description=\"" + quoted_param(description) +
                                       "\", resource_metadata=\"" + resource_metadata_url(auth, req, path) + "\"");
  return r;
}

// Where the endpoint's head check keeps the caller's verified token for the request.
constexpr const char* kCheckedToken = "vaxo_mcp.checked_token";

// The endpoint's answer to a request the server refuses for its head (RouteOptions::head_refusal):
// the JSON-RPC error -32000 "Bad Request: more than one Origin value", say.
vaxo_web::Response endpoint_refusal(int status, const std::string& message) {
  return json_response(jsonrpc_error(nullptr, -32000, std::string(vaxo_web::status_reason(status)) + ": " + message), status);
}

// What the endpoint asks of a request's head alone, in order: its Host and Origin, then (with an
// auth provider) its bearer token, which `token` receives. The refusal's answer, or none: 401
// only for a token that is refused, 503 with Retry-After when it cannot be checked now
// (unavailable.h).
std::optional<vaxo_web::Response> check_caller(const McpServer& server, const EndpointConfig& cfg,
                                               vaxo_web::Request& req, AccessTokenPtr& token) {
  if (!cfg.guard.host_allowed(req)) return forbidden("host");
  // Two different Origin values never get here: the server refuses them (endpoint_refusal).
  if (auto origin = req.header("origin"); origin && !cfg.guard.origin_allowed(req, *origin)) return forbidden("origin");

  if (const auto& auth = server.auth()) {
    auto header = req.header("authorization");
    std::string_view value = header ? *header : std::string_view();
    if (value.size() < 7 || !vaxo_web::iequals(value.substr(0, 7), "Bearer ") || value.size() == 7) {
      return unauthorized(*auth, req, cfg.path, "Authentication required");
    }
    std::string bearer(value.substr(7));
    try {
      token = auth->verify_token(bearer);
    } catch (const UnavailableError& e) {
      // Ours (the cache, the store or the identity provider cannot be asked), not the token's:
      // a 401 here would send the client to sign in again.
      log_unavailable("MCP bearer check", e);
      return retry_later(json_response(jsonrpc_error(nullptr, -32000, vaxo_core::kServiceUnavailableText), 503));
    } catch (const std::invalid_argument& e) {
      return unauthorized(*auth, req, cfg.path, e.what());
    } catch (const std::exception& e) {
      logger()->warn("Token verification failed: {}", e.what());
      return unauthorized(*auth, req, cfg.path, "Invalid or expired token");
    }
    if (!token || token->expired(unix_now())) return unauthorized(*auth, req, cfg.path, "Invalid or expired token");
    for (const auto& s : auth->required_scopes) {
      if (!token->has_scope(s)) {
        auto r = json_response(Json{{"error", "insufficient_scope"},
                                    {"error_description", "Required scope: " + join_scopes(auth->required_scopes)}},
                               403);
        r.set_header("WWW-Authenticate", "Bearer error=\"insufficient_scope\", scope=\"" +
                                             quoted_param(join_scopes(auth->required_scopes)) +
                                             "\", resource_metadata=\"" + resource_metadata_url(*auth, req, cfg.path) +
                                             "\"");
        return r;
      }
    }
  }
  return std::nullopt;
}

vaxo_web::Response serve_mcp(const McpServer& server, const EndpointConfig& cfg, vaxo_web::Request& req) {
  RequestScope scope(&req);

  AccessTokenPtr token;
  if (const auto* checked = req.state.get_if<AccessTokenPtr>(kCheckedToken); checked && *checked) {
    // Its head was checked before the body was read; the token may have expired since.
    token = *checked;
    if (token->expired(unix_now())) return unauthorized(*server.auth(), req, cfg.path, "Invalid or expired token");
  } else if (auto refusal = check_caller(server, cfg, req, token)) {
    return std::move(*refusal);
  }
  if (token) scope.set_access_token(token);

  Json message;
  bool parsed = true;
  try {
    message = vaxo_json::parse(req.body);
  } catch (const std::exception&) {
    parsed = false;
  }

  const auto version_header = req.header("mcp-protocol-version");
  if (version_header && !is_supported_protocol_version(*version_header)) {
    // Answered to the request's id when it can be read.
    Json id;
    if (message.is_object()) {
      if (auto it = message.find("id"); it != message.end() && valid_id(*it)) id = *it;
    }
    return unsupported_version_response(id, *version_header);
  }
  if (auto accept = req.headers.joined("accept"); accept && !accept->empty() && !accepts_json(*accept)) {
    return json_response(jsonrpc_error(nullptr, -32000, "Not Acceptable: the client must accept application/json"),
                         406);
  }
  // The eras part here: the modern one has its own checks and envelope, and shares the tools,
  // their calls and results with this one.
  if (request_era(version_header, message) == Era::modern) return serve_modern_request(server, req, message, parsed, token);
  const std::string_view version = version_header.value_or(std::string_view());
  if (!parsed) return json_response(jsonrpc_error(nullptr, kParseError, "Parse error"), 400);

  // A lone, well-formed tools/list is answered with the list's shared text, without copying it.
  if (message.is_object()) {
    auto m = message.find("method");
    auto id = message.find("id");
    auto jv = message.find("jsonrpc");
    auto p = message.find("params");
    if (m != message.end() && m->is_string() && m->get_ref<const std::string&>() == "tools/list" &&
        id != message.end() && valid_id(*id) && jv != message.end() && jv->is_string() &&
        jv->get_ref<const std::string&>() == "2.0" && (p == message.end() || p->is_null() || p->is_object())) {
      auto list = server.tools_list_text();
      std::string body;
      const std::string id_text = dump(*id);
      body.reserve(list->size() + id_text.size() + 40);
      body.append(R"({"jsonrpc":"2.0","id":)").append(id_text).append(R"(,"result":)").append(*list).append("}");
      return vaxo_web::Response(200, std::move(body), "application/json");
    }
  }

  Context ctx(&req, token, &server);
  Json answer = server.handle_message(message, ctx, version);
  if (answer.is_null()) return vaxo_web::Response(202, {}, "application/json");
  if (ctx.request_context.unavailable) {
    // A lone request that the host failed (a batch's members each have their own context).
    auto r = json_response(answer);
    answer_unavailable(r);
    return r;
  }
  int status = 200;
  if (answer.is_object()) {
    if (auto e = answer.find("error"); e != answer.end()) {
      int code = e->value("code", 0);
      if ((code == kInvalidRequest || code == kParseError) && answer["id"].is_null()) status = 400;
    }
  }
  auto r = json_response(answer, status);
  return r;
}

}  // namespace

std::shared_ptr<McpHttpApp> McpServer::http_app(const std::string& path, bool stateless_http) {
  HttpAppOptions o;
  o.stateless_http = stateless_http;
  return http_app(path, std::move(o));
}

namespace {

// Whether an MCP message (or batch) only asks what the server itself answers at once
// (initialize, ping, server/discover, the tool list, a notification): such requests run outside
// the plug-in's worker group, so they never wait behind its slow tool calls. This runs on an
// I/O thread. The era is read as serve_mcp reads it; a modern-era request says its method in
// the Mcp-Method header, which the body must repeat (modern_request_is_light), and its body is
// not read. Otherwise only small bodies are looked at.
bool is_light_message(const vaxo_web::Request& request) {
  static const Json no_body;
  if (auto version = request.header("mcp-protocol-version"); version && request_era(version, no_body) == Era::modern)
    return modern_request_is_light(request);
  if (request.body.empty() || request.body.size() > 4096) return false;
  // Most messages are tool calls: a body that names none of these methods, not even escaped,
  // is not read here at all.
  const std::string_view body = request.body;
  if (body.find('\\') == std::string_view::npos && body.find("\"initialize\"") == std::string_view::npos &&
      body.find("\"ping\"") == std::string_view::npos && body.find("\"tools/list\"") == std::string_view::npos &&
      body.find("\"notifications/initialized\"") == std::string_view::npos &&
      body.find("\"server/discover\"") == std::string_view::npos)
    return false;
  Json message = vaxo_json::parse_or_discarded(request.body);
  auto light = [](const Json& m) {
    if (!m.is_object()) return false;
    auto method = m.find("method");
    if (method == m.end() || !method->is_string()) return false;
    const auto& name = method->get_ref<const std::string&>();
    return name == "initialize" || name == "ping" || name == "tools/list" || name == "notifications/initialized" ||
           name == "server/discover";
  };
  if (message.is_array()) return !message.empty() && std::all_of(message.begin(), message.end(), light);
  return light(message);
}

}  // namespace

std::shared_ptr<McpHttpApp> McpServer::http_app(const std::string& path, HttpAppOptions options) {
  auto self = weak_from_this().lock();
  if (!self) throw std::logic_error("McpServer must be owned by a std::shared_ptr to make its HTTP application");
  if (!path.empty() && path.front() != '/') throw std::invalid_argument("MCP path must start with '/': " + path);
  auto app = std::make_shared<McpHttpApp>(self, path);
  if (auth_) {
    for (auto& m : auth_->get_middleware()) app->add_middleware(std::move(m));
  }
  if (!path.empty()) {
    auto cfg = std::make_shared<EndpointConfig>();
    cfg->path = path;
    RequestGuard& g = cfg->guard;
    g.loopback = is_loopback_host(options.listen_host);
    if (g.loopback) {
      if (auto hp = split_authority(options.listen_host)) g.listen_name = hp->name;
    }
    g.allowed_origins = options.allowed_origins.empty() ? list_from_env("VAXO_MCP_ALLOWED_ORIGINS") : options.allowed_origins;
    for (auto& o : g.allowed_origins) {
      o = lower(o);
      while (!o.empty() && o.back() == '/') o.pop_back();
    }
    for (const auto& h : options.allowed_hosts.empty() ? list_from_env("VAXO_ALLOWED_HOSTS") : options.allowed_hosts) {
      if (h == "*") {
        g.any_host = true;
      } else if (auto hp = split_authority(h)) {
        g.allowed_hosts.push_back(std::move(*hp));
      } else {
        throw std::invalid_argument("Not a host name or host:port: " + h);
      }
    }
    McpServer* raw = this;  // the application holds the server alive
    vaxo_web::RouteOptions ro;
    ro.include_in_schema = false;
    ro.name = "mcp";
    ro.max_body_bytes = options.max_message_bytes;
    ro.outside_group = is_light_message;
    ro.head_refusal = endpoint_refusal;
    vaxo_web::RouteOptions post = ro;
    if (auth_) {
      // The credential sits in the head: a caller it refuses is answered before the body is read.
      post.head_check = [raw, cfg](vaxo_web::Request& req) {
        RequestScope scope(&req);
        AccessTokenPtr token;
        if (auto refusal = check_caller(*raw, *cfg, req, token)) throw vaxo_web::AnswerNow(std::move(*refusal));
        req.state.set(kCheckedToken, token);
      };
    }
    app->post(path, [raw, cfg](vaxo_web::Request& req) { return serve_mcp(*raw, *cfg, req); }, post);
    // The endpoint serves POST alone: every other method (GET and DELETE of the legacy era's
    // stream and session included) is answered 405 with that one Allow.
    app->route("*", path, [](vaxo_web::Request&) { return method_not_allowed(); }, ro);
  }
  if (auth_) {
    add_protected_resource_route(*app, path, auth_);
    auth_->add_routes(*app);
  }
  return app;
}

}  // namespace vaxo_mcp
