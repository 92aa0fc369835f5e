#include "vaxo_server_plugins/auth/bearer.h"

#include "vaxo_json/parse.h"

#include <stdexcept>

#include "vaxo_core/json.h"

namespace vaxo_server_plugins::auth {
namespace {

vaxo_core::Json parse_object(std::string_view json_str) {
  auto value = vaxo_json::parse(json_str);
  if (!value.is_object()) throw std::invalid_argument("credential JSON must be an object");
  return value;
}

std::string type_text(const vaxo_core::Json& v) {
  if (v.is_null()) return "None";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

}  // namespace

std::map<std::string, std::string> BearerTokenAuthentication::to_headers() const {
  return {{"Authorization", "Bearer " + token_}};
}

std::string BearerTokenAuthentication::to_json() const {
  vaxo_core::Json obj = vaxo_core::Json::object();
  obj["type"] = TYPE_NAME;
  obj["token"] = token_;
  return vaxo_core::python_json_dumps(obj);
}

std::unique_ptr<BearerTokenAuthentication> BearerTokenAuthentication::from_json(std::string_view json_str) {
  auto obj = parse_object(json_str);
  auto it = obj.find("token");
  if (it == obj.end()) throw std::out_of_range("'token'");
  if (!it->is_string()) throw std::invalid_argument("credential token must be a string");
  return std::make_unique<BearerTokenAuthentication>(it->get<std::string>());
}

std::unique_ptr<AuthenticationScheme> AuthenticationScheme::from_json(std::string_view json_str) {
  auto obj = parse_object(json_str);
  auto it = obj.find("type");
  vaxo_core::Json type = it == obj.end() ? vaxo_core::Json() : *it;
  if (type.is_string() && type.get_ref<const std::string&>() == BearerTokenAuthentication::TYPE_NAME)
    return BearerTokenAuthentication::from_json(json_str);
  throw std::invalid_argument("Unknown authentication scheme type: " + type_text(type));
}

}  // namespace vaxo_server_plugins::auth
