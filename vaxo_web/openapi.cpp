// The OpenAPI 3.1 document of an application's routes.
#include <spdlog/spdlog.h>

#include <cctype>
#include <unordered_map>
#include <unordered_set>
#include <string_view>

#include "vaxo_web/app.h"

namespace vaxo_web {

namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kDefsRef = "#/$defs/";
constexpr const char* kComponentsRef = "#/components/schemas/";

// An object whose members are appended in order, found by key through an index: ordered_json
// finds a key by a linear search, which makes a document of thousands of paths and components
// quadratic to build.
class IndexedObject {
 public:
  json* find(const std::string& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &members_[it->second].second;
  }
  // The member under `key`, appended (null) when absent.
  json& at(const std::string& key) {
    auto [it, added] = index_.emplace(key, members_.size());
    if (added) members_.emplace_back(key, json());
    return members_[it->second].second;
  }
  // Moves the members into a JSON object, in order, without searching it once per member.
  json take() {
    json out = json::object();
    auto& object = out.get_ref<json::object_t&>();
    auto& vector = static_cast<json::object_t::Container&>(object);
    vector.reserve(members_.size());
    for (auto& [key, value] : members_) vector.emplace_back(key, std::move(value));
    members_.clear();
    index_.clear();
    return out;
  }

 private:
  std::vector<std::pair<std::string, json>> members_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The document's components/schemas. OpenAPI allows only [a-zA-Z0-9._-] in component names, so
// each schema name ("ApiResponse[Foo, Any]") gets a key with every other character replaced by
// "_" ("ApiResponse_Foo__Any_"), made unique with a number when two names give the same key;
// the name itself stays readable as the schema's "title".
class Components {
 public:
  IndexedObject schemas;

  // The key of a schema name; the same name always gets the same key.
  const std::string& key(const std::string& name) {
    if (auto it = keys_.find(name); it != keys_.end()) return it->second;
    std::string base = name;
    for (char& c : base) {
      const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
      if (!safe) c = '_';
    }
    if (base.empty()) base = "_";
    std::string candidate = base;
    for (int n = 2; used_.count(candidate); ++n) candidate = base + "_" + std::to_string(n);
    used_.insert(candidate);
    return keys_.emplace(name, std::move(candidate)).first->second;
  }
  std::string ref(const std::string& name) { return kComponentsRef + key(name); }
  bool contains(const std::string& name) { return schemas.find(key(name)) != nullptr; }

  void add(const std::string& name, json schema) {
    const std::string& k = key(name);
    if (k != name && schema.is_object() && !schema.contains("title")) schema["title"] = name;
    if (json* existing = schemas.find(k)) {
      if (*existing != schema) spdlog::warn("OpenAPI: two different schemas named {}; keeping the first", name);
      return;
    }
    schemas.at(k) = std::move(schema);
  }

  // Whether the definition `raw` (before hoisting) was added under `name` already, as it is:
  // routes sharing records repeat the same definitions, which then cost one comparison.
  bool seen(const std::string& name, const json& raw) {
    auto [it, added] = raw_.emplace(name, &raw);
    if (added) return false;
    return it->second == &raw || *it->second == raw;
  }

 private:
  std::unordered_map<std::string, std::string> keys_;
  std::unordered_set<std::string> used_;
  std::unordered_map<std::string, const json*> raw_;  // into the routes, alive while building
};

// "#/$defs/Name" -> "#/components/schemas/<key of Name>"; other references stay.
std::string component_ref(const std::string& ref, Components& components) {
  if (ref.rfind(kDefsRef, 0) != 0) return ref;
  return components.ref(ref.substr(kDefsRef.size()));
}

// Moves every "$defs" entry into components/schemas and points "$ref"s (and discriminator
// mappings) at it.
json hoist_defs(const json& schema, Components& components) {
  if (schema.is_array()) {
    json out = json::array();
    for (const auto& item : schema) out.push_back(hoist_defs(item, components));
    return out;
  }
  if (!schema.is_object()) return schema;
  json out = json::object();
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    if (it.key() == "$defs" && it.value().is_object()) {
      for (auto d = it.value().begin(); d != it.value().end(); ++d)
        if (!components.seen(d.key(), d.value())) components.add(d.key(), hoist_defs(d.value(), components));
      continue;
    }
    if (it.key() == "$ref" && it.value().is_string()) {
      out["$ref"] = component_ref(it.value().get<std::string>(), components);
      continue;
    }
    json value = hoist_defs(it.value(), components);
    if (it.key() == "discriminator" && value.is_object()) {
      if (auto mapping = value.find("mapping"); mapping != value.end() && mapping->is_object()) {
        for (auto& target : *mapping)
          if (target.is_string()) target = component_ref(target.get<std::string>(), components);
      }
    }
    out[it.key()] = std::move(value);
  }
  return out;
}

bool is_titled_object(const json& schema) {
  if (!schema.is_object()) return false;
  auto title = schema.find("title");
  if (title == schema.end() || !title->is_string()) return false;
  auto type = schema.find("type");
  return schema.contains("properties") || (type != schema.end() && *type == "object");
}

// A titled object schema becomes a named component referenced by "$ref"; others stay inline.
json schema_for(const json& schema, Components& components) {
  if (is_titled_object(schema)) {
    const std::string name = schema["title"].get<std::string>();
    if (components.seen(name, schema)) return json{{"$ref", components.ref(name)}};
  }
  json hoisted = hoist_defs(schema, components);
  if (is_titled_object(hoisted)) {
    std::string name = hoisted["title"].get<std::string>();
    std::string ref = components.ref(name);
    components.add(name, std::move(hoisted));
    return json{{"$ref", std::move(ref)}};
  }
  return hoisted;
}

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

void add_validation_schemas(Components& components) {
  if (components.contains("HTTPValidationError")) return;
  components.add("HTTPValidationError",
                 {{"properties",
                   {{"detail", {{"items", {{"$ref", components.ref("ValidationError")}}}, {"type", "array"}, {"title", "Detail"}}}}},
                  {"type", "object"},
                  {"title", "HTTPValidationError"}});
  components.add("ValidationError",
                 {{"properties",
                   {{"loc", {{"items", {{"anyOf", json::array({{{"type", "string"}}, {{"type", "integer"}}})}}}, {"type", "array"}, {"title", "Location"}}},
                    {"msg", {{"type", "string"}, {"title", "Message"}}},
                    {"type", {{"type", "string"}, {"title", "Error Type"}}}}},
                  {"type", "object"},
                  {"required", json::array({"loc", "msg", "type"})},
                  {"title", "ValidationError"}});
}

// The security requirements of a route that needs the caller's credentials: the client's API
// key with the user's token (a client application acting for a user), or the key alone (a
// master key acting for no user).
json credential_requirements() {
  return json::array({{{"APIKeyHeader", json::array()}, {"HTTPBearer", json::array()}},
                      {{"APIKeyHeader", json::array()}}});
}

json security_schemes() {
  return {{"APIKeyHeader", {{"type", "apiKey"}, {"in", "header"}, {"name", "X-Api-Key"}, {"description", "The client application's API key."}}},
          {"HTTPBearer", {{"type", "http"}, {"scheme", "bearer"}, {"description", "The platform user's token, sent as \"Authorization: Bearer <token>\"."}}}};
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

json build_document(const std::vector<RouteInfo>& routes, const std::string& title, const std::string& version,
                    const std::string& description) {
  json doc;
  doc["openapi"] = "3.1.0";
  doc["info"] = {{"title", title}, {"version", version}};
  if (!description.empty()) doc["info"]["description"] = description;
  IndexedObject paths;
  Components components;

  for (const auto& r : routes) {
    if (r.mounted || !r.include_in_schema) continue;
    std::vector<std::string> names;
    std::string path = openapi_path(r.path, names);
    json op = json::object();
    if (!r.tags.empty()) op["tags"] = r.tags;
    std::string summary = r.options.summary.empty() ? summary_from_name(r.name) : r.options.summary;
    if (!summary.empty()) op["summary"] = summary;
    if (!r.options.description.empty()) op["description"] = r.options.description;
    op["operationId"] = operation_id(r, path);

    json parameters = json::array();
    for (const auto& n : names)
      parameters.push_back({{"name", n}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}, {"title", summary_from_name(n)}}}});
    for (const auto& p : r.options.parameters) parameters.push_back(hoist_defs(p, components));
    if (!parameters.empty()) op["parameters"] = parameters;

    const SchemaRef::Document body = r.options.request_body_schema.get();
    if (body) {
      op["requestBody"] = {{"content", {{r.options.request_body_media_type, {{"schema", schema_for(*body, components)}}}}},
                           {"required", true}};
    }
    json ok = {{"description", "Successful Response"}};
    const SchemaRef::Document answer = r.options.response_schema.get();
    ok["content"] = {{"application/json", {{"schema", answer ? schema_for(*answer, components) : json::object()}}}};
    op["responses"] = {{"200", ok}};
    if (!parameters.empty() || body) {
      add_validation_schemas(components);
      op["responses"]["422"] = {{"description", "Validation Error"},
                                {"content", {{"application/json", {{"schema", {{"$ref", components.ref("HTTPValidationError")}}}}}}}};
    }
    if (r.options.api_key_security) op["security"] = credential_requirements();

    json& item = paths.at(path);
    if (item.is_null()) item = json::object();
    item[lower(r.method)] = std::move(op);
  }
  doc["paths"] = paths.take();
  doc["components"] = {{"schemas", components.schemas.take()}, {"securitySchemes", security_schemes()}};
  return doc;
}

}  // namespace

nlohmann::ordered_json App::openapi() const { return build_document(routes(), title, version, description); }

std::string App::openapi_document_text(const std::vector<RouteInfo>& routes) const {
  return build_document(routes, title, version, description).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace vaxo_web
