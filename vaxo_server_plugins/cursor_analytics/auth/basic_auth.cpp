#include "vaxo_server_plugins/cursor_analytics/auth/basic_auth.h"

#include <stdexcept>

#include "vaxo_core/json.h"
#include "vaxo_http/client.h"
#include "vaxo_json/parse.h"

namespace vaxo_server_plugins::cursor_analytics::auth {

std::map<std::string, std::string> BasicAuthAuthentication::to_headers() const {
  return {{"Authorization", vaxo_http::basic_auth(api_key_, "")}};
}

std::string BasicAuthAuthentication::to_json() const {
  vaxo_core::Json obj = vaxo_core::Json::object();
  obj["type"] = TYPE_NAME;
  obj["api_key"] = api_key_;
  return vaxo_core::python_json_dumps(obj);
}

std::unique_ptr<BasicAuthAuthentication> BasicAuthAuthentication::from_json(std::string_view json_str) {
  const vaxo_core::Json obj = vaxo_json::parse(json_str);
  if (!obj.is_object()) throw std::invalid_argument("credential JSON must be an object");
  auto it = obj.find("api_key");
  if (it == obj.end()) throw std::out_of_range("'api_key'");
  if (!it->is_string()) throw std::invalid_argument("credential api_key must be a string");
  return std::make_unique<BasicAuthAuthentication>(it->get<std::string>());
}

}  // namespace vaxo_server_plugins::cursor_analytics::auth
