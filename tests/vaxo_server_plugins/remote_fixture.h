#pragma once
// A remote tool-server plug-in over a fake tool server (GET /tools lists the tools, POST
// /run/<name> runs one), and a tool list to serve.
#include <memory>
#include <string>

#include "vaxo_http/client.h"
#include "vaxo_server_plugins/common/remote/plugin.h"
#include "vaxo_server_plugins/handler/handler.h"

namespace remote_test {

using vaxo_model::Json;
using vaxo_server_plugins::common::remote::RemoteServerPlugin;
using vaxo_server_plugins::handler::ExposedDefaultHeaders;

// A tool-server plug-in that lists tools with GET /tools and runs one with POST /run/<name>.
class FakeToolPlugin : public RemoteServerPlugin {
 public:
  explicit FakeToolPlugin(std::string url) { base_url_ = std::move(url); }
  ~FakeToolPlugin() override { join_loading(); }

  std::string name() const override { return "fake"; }
  std::string version() const override { return "1"; }
  std::string description() const override { return "fake tools"; }

  Json _fetch_tools() override {
    vaxo_http::Options o;
    o.raise_for_status = true;
    return client_.get(base_url_ + "/tools", o).json();
  }
  Json execute_tool(const std::string& tool_name, const Json& arguments, const ExposedDefaultHeaders* headers) override {
    vaxo_http::Options o;
    o.raise_for_status = true;
    if (headers != nullptr) o.header("X-Caller", headers->x_api_key);
    return client_.post(base_url_ + "/run/" + tool_name, arguments, o).json();
  }

  Json initialize_authorization(const std::string& callback_url, const ExposedDefaultHeaders&) override {
    return "https://provider.example/authorize?cb=" + callback_url;
  }
  Json initialize_custom_configuration(const Json&, const ExposedDefaultHeaders&) override {
    throw std::runtime_error("custom configurations are not supported");
  }
  std::optional<std::string> success_authorize_callback(const Json&) override { return std::nullopt; }
  void remove_integration(const std::string& id, const ExposedDefaultHeaders&) override {
    if (id == "gone") throw std::runtime_error("no such integration");
  }
  bool user_has_integration(const ExposedDefaultHeaders&) override { return true; }
  void select_integration(const std::string&, const ExposedDefaultHeaders&) override {}
  Json get_integration(const std::string&, const ExposedDefaultHeaders&) override {
    throw std::runtime_error("secret detail");
  }

 private:
  std::string base_url_;
  vaxo_http::Client client_;
};

inline const Json kTools = Json::parse(R"({
  "search_items": {"name": "ITEMS__SEARCH_ITEMS", "description": "Search the items.",
    "input_schema": {"type": "object", "required": ["query"], "properties": {
      "query": {"type": "string", "description": "What to find"},
      "limit": {"type": "integer", "default": 5},
      "cursor": {"type": "string"},
      "filter": {"type": "object", "properties": {"owner": {"type": "string"}, "team": {"type": "string"}}}}}},
  "ping": {"name": "ping"}
})");

}  // namespace remote_test
