// The OpenAPI 3.1 document of an application's routes.
#include <spdlog/spdlog.h>

#include "vaxo_web/app.h"

namespace vaxo_web {

namespace {

using json = nlohmann::ordered_json;

constexpr const char* kDefsRef = "#/$defs/";
constexpr const char* kComponentsRef = "#/components/schemas/";

void add_component(json& schemas, const std::string& name, json schema) {
  if (schemas.contains(name)) {
    if (schemas[name] != schema) spdlog::warn("OpenAPI: two different schemas named {}; keeping the first", name);
    return;
  }
  schemas[name] = std::move(schema);
}

// Moves every "$defs" entry into components/schemas and points "$ref"s at it.
json hoist_defs(const json& schema, json& schemas) {
  if (schema.is_array()) {
    json out = json::array();
    for (const auto& item : schema) out.push_back(hoist_defs(item, schemas));
    return out;
  }
  if (!schema.is_object()) return schema;
  json out = json::object();
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    if (it.key() == "$defs" && it.value().is_object()) {
      for (auto d = it.value().begin(); d != it.value().end(); ++d)
        add_component(schemas, d.key(), hoist_defs(d.value(), schemas));
      continue;
    }
    if (it.key() == "$ref" && it.value().is_string()) {
      std::string ref = it.value().get<std::string>();
      if (ref.rfind(kDefsRef, 0) == 0) ref = kComponentsRef + ref.substr(std::char_traits<char>::length(kDefsRef));
      out["$ref"] = ref;
      continue;
    }
    out[it.key()] = hoist_defs(it.value(), schemas);
  }
  return out;
}

// A titled object schema becomes a named component referenced by "$ref"; others stay inline.
json schema_for(const json& schema, json& schemas) {
  json hoisted = hoist_defs(schema, schemas);
  if (hoisted.is_object() && hoisted.contains("title") && hoisted["title"].is_string() &&
      (hoisted.contains("properties") || hoisted.value("type", json()) == "object")) {
    std::string name = hoisted["title"].get<std::string>();
    add_component(schemas, name, std::move(hoisted));
    return json{{"$ref", kComponentsRef + name}};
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

void add_validation_schemas(json& schemas) {
  if (schemas.contains("HTTPValidationError")) return;
  schemas["HTTPValidationError"] = {
      {"properties",
       {{"detail", {{"items", {{"$ref", std::string(kComponentsRef) + "ValidationError"}}}, {"type", "array"}, {"title", "Detail"}}}}},
      {"type", "object"},
      {"title", "HTTPValidationError"}};
  schemas["ValidationError"] = {
      {"properties",
       {{"loc", {{"items", {{"anyOf", json::array({{{"type", "string"}}, {{"type", "integer"}}})}}}, {"type", "array"}, {"title", "Location"}}},
        {"msg", {{"type", "string"}, {"title", "Message"}}},
        {"type", {{"type", "string"}, {"title", "Error Type"}}}}},
      {"type", "object"},
      {"required", json::array({"loc", "msg", "type"})},
      {"title", "ValidationError"}};
}

}  // namespace

nlohmann::ordered_json App::openapi() const {
  json doc;
  doc["openapi"] = "3.1.0";
  doc["info"] = {{"title", title}, {"version", version}};
  if (!description.empty()) doc["info"]["description"] = description;
  json paths = json::object();
  json schemas = json::object();

  for (const auto& r : routes()) {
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
    for (const auto& p : r.options.parameters) parameters.push_back(hoist_defs(p, schemas));
    if (!parameters.empty()) op["parameters"] = parameters;

    if (r.options.request_body_schema) {
      op["requestBody"] = {{"content", {{r.options.request_body_media_type, {{"schema", schema_for(*r.options.request_body_schema, schemas)}}}}},
                           {"required", true}};
    }
    json ok = {{"description", "Successful Response"}};
    ok["content"] = {{"application/json", {{"schema", r.options.response_schema ? schema_for(*r.options.response_schema, schemas) : json::object()}}}};
    op["responses"] = {{"200", ok}};
    if (!parameters.empty() || r.options.request_body_schema) {
      add_validation_schemas(schemas);
      op["responses"]["422"] = {{"description", "Validation Error"},
                                {"content", {{"application/json", {{"schema", {{"$ref", std::string(kComponentsRef) + "HTTPValidationError"}}}}}}}};
    }
    if (r.options.api_key_security) op["security"] = json::array({{{"APIKeyHeader", json::array()}}});

    std::string method = r.method;
    for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    paths[path][method] = std::move(op);
  }
  doc["paths"] = std::move(paths);
  doc["components"] = {{"schemas", std::move(schemas)},
                       {"securitySchemes", {{"APIKeyHeader", {{"type", "apiKey"}, {"in", "header"}, {"name", "X-Api-Key"}}}}}};
  return doc;
}

}  // namespace vaxo_web
