// The OpenAPI 3.1 document of an application's routes, written as text: each operation is built
// and written on its own, and the components (openapi_components.h) are kept as text, so the whole
// document never stands as one JSON tree.
#include <cctype>
#include <string_view>
#include <unordered_map>

#include "vaxo_json/parallel.h"
#include "vaxo_web/app.h"
#include "vaxo_web/openapi_components.h"

namespace vaxo_web {

namespace {

using json = nlohmann::ordered_json;

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The document's paths: each path's operations by method, paths in the order first named. The
// operations' texts are written one after the other into one text.
class Paths {
 public:
  // Writes `operation` as the one of `method` on `path` (a second one for the same method replaces it).
  void set(const std::string& path, std::string method, const json& operation) {
    const std::size_t begin = text_.size();
    vaxo_json::dump(operation, text_, json::error_handler_t::replace);
    const Span span{begin, text_.size() - begin};
    auto [it, added] = index_.emplace(path, items_.size());
    if (added) items_.emplace_back(dump(json(path)), Methods());
    Methods& methods = items_[it->second].second;
    std::string key = dump(json(method));
    for (auto& [m, text] : methods) {
      if (m == key) {
        text = span;
        return;
      }
    }
    methods.emplace_back(std::move(key), span);
  }
  std::size_t size() const {
    std::size_t n = 2 + text_.size();
    for (const auto& [path, methods] : items_) {
      n += path.size() + 4;
      for (const auto& [method, text] : methods) n += method.size() + 2;
    }
    return n;
  }
  void write(std::string& out) const {
    out += '{';
    bool first_path = true;
    for (const auto& [path, methods] : items_) {
      if (!first_path) out += ',';
      first_path = false;
      out += path;
      out += ":{";
      bool first_method = true;
      for (const auto& [method, text] : methods) {
        if (!first_method) out += ',';
        first_method = false;
        out += method;
        out += ':';
        out.append(text_, text.begin, text.length);
      }
      out += '}';
    }
    out += '}';
  }

 private:
  struct Span {
    std::size_t begin, length;
  };
  using Methods = std::vector<std::pair<std::string, Span>>;  // JSON texts of the method names
  std::vector<std::pair<std::string, Methods>> items_;        // JSON texts of the paths
  std::unordered_map<std::string, std::size_t> index_;
  std::string text_;
};

// "/items/{id}/{rest:path}" -> "/items/{id}/{rest}", with the parameter names in order.
std::string openapi_path(const std::string& path, std::vector<std::string>& names) {
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '{') {
      auto close = path.find('}', i);
      std::string inner = path.substr(i + 1, close - i - 1);
      auto colon = inner.find(':');
      std::string name = inner.substr(0, colon);
      names.push_back(name);
      out += "{" + name + "}";
      i = close + 1;
    } else {
      out += path[i++];
    }
  }
  return out;
}

std::string operation_id(const RouteInfo& r, const std::string& path) {
  if (!r.options.operation_id.empty()) return r.options.operation_id;
  std::string base = r.name + path;
  for (auto& c : base)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
  std::string method = r.method;
  for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return base + "_" + method;
}

std::string summary_from_name(const std::string& name) {
  std::string out;
  bool start = true;
  for (char c : name) {
    if (c == '_') {
      out += ' ';
      start = true;
      continue;
    }
    out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                 : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    start = !std::isalpha(static_cast<unsigned char>(c));
  }
  return out;
}

// The security requirements of a route that needs the caller's credentials: the client's API
// key with the user's token (a client application acting for a user), or the key alone (a
// master key acting for no user).
const json& credential_requirements() {
  static const json requirements = json::array({{{"APIKeyHeader", json::array()}, {"HTTPBearer", json::array()}},
                                                {{"APIKeyHeader", json::array()}}});
  return requirements;
}

json security_schemes() {
  return {{"APIKeyHeader", {{"type", "apiKey"}, {"in", "header"}, {"name", "X-Api-Key"}, {"description", "The client application's API key."}}},
          {"HTTPBearer", {{"type", "http"}, {"scheme", "bearer"}, {"description", "The platform user's token, sent as \"Authorization: Bearer <token>\"."}}}};
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string build_text(const std::vector<RouteInfo>& routes, const std::string& title, const std::string& version,
                       const std::string& description) {
  Paths paths;
  openapi::Components components;

  for (const auto& r : routes) {
    if (r.mounted || !r.include_in_schema || r.method == "*") continue;
    std::vector<std::string> names;
    std::string path = openapi_path(r.path, names);
    json op = json::object();
    op.get_ref<json::object_t&>().reserve(8);  // growing would copy the members in it
    if (!r.tags.empty()) op["tags"] = r.tags;
    std::string summary = r.options.summary.empty() ? summary_from_name(r.name) : r.options.summary;
    if (!summary.empty()) op["summary"] = summary;
    if (!r.options.description.empty()) op["description"] = r.options.description;
    op["operationId"] = operation_id(r, path);

    json parameters = json::array();
    for (const auto& n : names)
      parameters.push_back({{"name", n}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}, {"title", summary_from_name(n)}}}});
    for (const auto& p : r.options.parameters) parameters.push_back(components.hoist(p));
    const bool has_parameters = !parameters.empty();
    if (has_parameters) op["parameters"] = std::move(parameters);

    const SchemaRef::Document body = r.options.request_body_schema.get();
    if (body) {
      op["requestBody"] = {{"content", {{r.options.request_body_media_type, {{"schema", components.schema_for(body)}}}}},
                           {"required", true}};
    }
    json ok = {{"description", "Successful Response"}};
    const SchemaRef::Document answer = r.options.response_schema.get();
    ok["content"] = {{"application/json", {{"schema", answer ? components.schema_for(answer) : json::object()}}}};
    json responses = json::object();
    responses["200"] = std::move(ok);
    if (has_parameters || body) {
      responses["422"] = {{"description", "Validation Error"},
                          {"content", {{"application/json", {{"schema", components.validation_error()}}}}}};
    }
    op["responses"] = std::move(responses);
    if (r.options.api_key_security) op["security"] = credential_requirements();
    paths.set(path, lower(r.method), op);
  }

  json info = {{"title", title}, {"version", version}};
  if (!description.empty()) info["description"] = description;
  const std::string head = R"({"openapi":"3.1.0","info":)" + dump(info) + R"(,"paths":)";
  const std::string security = R"(,"securitySchemes":)" + dump(security_schemes()) + "}}";
  std::string out;
  out.reserve(head.size() + paths.size() + components.size() + security.size() + 32);
  out += head;
  paths.write(out);
  out += R"(,"components":{"schemas":)";
  components.write(out);
  out += security;
  return out;
}

}  // namespace

nlohmann::ordered_json App::openapi() const { return json::parse(openapi_document_text(routes())); }

std::string App::openapi_document_text(const std::vector<RouteInfo>& routes) const {
  return build_text(routes, title, version, description);
}

}  // namespace vaxo_web
