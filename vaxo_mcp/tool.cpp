#include "vaxo_mcp/tool.h"

#include "vaxo_json/member_index.h"

#include <stdexcept>

namespace vaxo_mcp {

Json Tool::definition() const {
  Json d = Json::object();
  d["name"] = name;
  if (!title.empty()) d["title"] = title;
  d["description"] = description;
  d["inputSchema"] = input_schema_text.empty() ? input_schema : Json::parse(input_schema_text);
  if (output_schema) d["outputSchema"] = *output_schema;
  if (!annotations.is_null()) d["annotations"] = annotations;
  return d;
}

void Tool::write_definition(std::string& out) const {
  const auto write = [&out](const char* key, const Json& value) {
    out += key;
    out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  write(R"({"name":)", Json(name));
  if (!title.empty()) write(R"(,"title":)", Json(title));
  write(R"(,"description":)", Json(description));
  if (input_schema_text.empty()) {
    write(R"(,"inputSchema":)", input_schema);
  } else {
    out += R"(,"inputSchema":)";
    out += input_schema_text;
  }
  if (output_schema) write(R"(,"outputSchema":)", *output_schema);
  if (!annotations.is_null()) write(R"(,"annotations":)", annotations);
  out += '}';
}

namespace {
// MCP wants an object schema at the top; record schemas are objects already.
Json object_schema(Json schema) {
  if (!schema.is_object()) schema = Json::object();
  if (!schema.contains("type")) schema["type"] = "object";
  if (!schema.contains("properties")) schema["properties"] = Json::object();
  return schema;
}
}  // namespace

Tool Tool::from_record(std::string name, std::string description, vaxo_model::RecordTypePtr arguments,
                       ToolFunction function) {
  if (!arguments) throw std::invalid_argument("Tool " + name + ": no argument record");
  Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.input_schema = object_schema(arguments->json_schema());
  t.validate = [arguments](const Json& raw) { return arguments->parse(raw).dump(); };
  t.function = std::move(function);
  return t;
}

Tool Tool::from_record_value(std::string name, std::string description, vaxo_model::RecordTypePtr arguments,
                             std::function<Json(Context&, const vaxo_model::RecordValue&)> function) {
  if (!arguments) throw std::invalid_argument("Tool " + name + ": no argument record");
  Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.input_schema = object_schema(arguments->json_schema());
  // Parsing is the validation: the function parses once and hands over the value; a
  // ValidationError it raises is answered like a validator's.
  t.validate = nullptr;
  t.function = [arguments, fn = std::move(function)](Context& ctx, const Json& raw) -> Json {
    return fn(ctx, arguments->parse(raw));
  };
  return t;
}

Tool Tool::from_schema(std::string name, std::string description, Json input_schema, ToolFunction function) {
  Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.input_schema = object_schema(std::move(input_schema));
  Json schema = t.input_schema;
  t.validate = [schema](const Json& raw) -> Json {
    // The schema's names are looked up in the arguments through an index: both may be long.
    vaxo_json::MemberIndex given(raw);
    vaxo_model::ErrorList errors;
    if (auto req = schema.find("required"); req != schema.end() && req->is_array()) {
      for (const auto& r : *req) {
        if (r.is_string() && !given.contains(r.get_ref<const std::string&>())) {
          errors.add({Json::array({r}), "Field required", "missing"});
        }
      }
    }
    if (!errors.empty()) throw vaxo_model::ValidationError(std::move(errors));
    Json args = raw;
    if (auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
      // A property's default goes last for each one missing; the properties' keys are distinct,
      // and none of them is among the arguments, so each is appended as it stands.
      std::vector<std::pair<const std::string*, const Json*>> defaults;
      for (const auto& [k, p] : props->items()) {
        if (given.contains(k) || !p.is_object()) continue;
        if (auto d = p.find("default"); d != p.end()) defaults.emplace_back(&k, &*d);
      }
      if (!defaults.empty() && args.is_null()) args = Json::object();
      if (!defaults.empty() && args.is_object()) {
        auto& members = args.get_ref<Json::object_t&>();
        members.reserve(members.size() + defaults.size());
        for (const auto& [k, d] : defaults) members.emplace_back(*k, *d);
      } else {
        for (const auto& [k, d] : defaults) args[*k] = *d;  // throws as before: no object
      }
    }
    return args;
  };
  t.function = std::move(function);
  return t;
}

}  // namespace vaxo_mcp
