/*
 * Builds a disposable host with one demo plug-in and talks to it in process. Constructing McpHost
 * creates the services, a client, a user and a token in a fresh folder; mount() then creates the
 * App and puts both handlers on it, so it has to run before rpc() or call(). call() wraps rpc()
 * and unpacks the tool result. Environment settings belong in an EnvGuard declared before the
 * McpHost, so that they hold while the handlers mount and are restored only after the host is
 * gone.
 */
#pragma once
// A small integration plug-in served through the HTTP binding and the MCP handler, on real host
// services (SQLite in a temporary folder).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "vaxo_core/config_service.h"
#include "vaxo_core/host.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_server_plugins/common/plugin.h"
#include "vaxo_server_plugins/handler/auth/api_key.h"
#include "vaxo_server_plugins/handler/fastapi.h"
#include "vaxo_server_plugins/handler/handler.h"
#include "vaxo_server_plugins/handler/mcp/mcp_fastapi_handler.h"
#include "vaxo_web/test_client.h"

namespace mcp67_test {

using Json = nlohmann::ordered_json;
namespace h = vaxo_server_plugins::handler;
namespace hm = vaxo_server_plugins::handler::mcp;

// Sets environment variables for the scope of a test and restores them afterwards.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto& [k, v] : vars) set(k, v);
  }
  void set(const char* name, const char* value) {
    // Only the first change of a name records its value: with X=a, set(X, b) and then set(X, c)
    // still restore a.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // Copied into a string because a later setenv may invalidate the pointer getenv returned;
      // nullopt records that the variable was not set, which differs from set but empty.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    // A null value removes the variable for the scope, which is how tests switch Google sign-in
    // off.
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// message has no default and is required, while count falls back to 1 and must be at least 1. So
// {"message": "hi"} echoes count 1, and {"count": 0} is refused.
struct EchoRequest : vaxo_model::Record {
  std::string message;
  std::int64_t count = 1;
  VAXO_RECORD(EchoRequest, vaxo_model::Record, "Echo request.", VAXO_FIELD(message, "Text to echo"),
              VAXO_FIELD(count, "How many times").default_value(1).ge(1));
};

struct UploadRequest : vaxo_model::Record {
  // A required file keeps the whole route out of the tool list, unlike the optional one in
  // NoteRequest, which is only cut from the schema.
  h::InputFile file;
  VAXO_RECORD(UploadRequest, vaxo_model::Record, "Upload.", VAXO_FIELD(file, "The file"));
};

struct NoteRequest : vaxo_model::Record {
  std::string text;
  std::optional<h::InputFile> attachment;
  VAXO_RECORD(NoteRequest, vaxo_model::Record, "Note.", VAXO_FIELD(text, "Text"), VAXO_FIELD(attachment, "Optional file"));
};

// Each route stands for one case the MCP handler must tell apart. The tool list test expects the
// eligible ones in the order setup() registers them, so adding or moving a route changes that test
// too.
class DemoPlugin : public vaxo_server_plugins::common::ThirdPartyIntegrationPlugin {
 public:
  std::string name() const override { return "demo"; }
  std::string version() const override { return "0.1.0"; }
  std::string description() const override { return "Demo plug-in."; }

  void setup() override {
    ThirdPartyIntegrationPlugin::setup();
    using vaxo_model::route;
    router->post("/echo")(route("echo_message", "Echoes the message.", {"request", "http_headers"},
                                [](const EchoRequest& r, const h::ExposedDefaultHeaders& headers) {
                                  // Returns the key as the handler received it, so a test can see
                                  // that a joined "key:token" arrives as the bare key.
                                  return Json{{"message", r.message}, {"count", r.count}, {"api_key", headers.x_api_key}};
                                }));
    router->post("/hidden")(h::exclude_from_mcp(route("hidden_op", "", {"request"}, [](const EchoRequest&) { return Json(1); })));
    router->post("/upload")(route("upload_file", "", {"request"}, [](const UploadRequest&) { return Json(1); }));
    router->post("/note")(route("add_note", "Adds a note.", {"request"},
                                [](const NoteRequest& r) { return Json{{"text", r.text}}; }));
    router->get("/go")(route("go_away", "", {}, [] { return vaxo_web::Response::redirect("https://example.com/next", 302); }));
    // The return type is spelled out because the lambda only throws and would otherwise be deduced
    // as void.
    router->post("/boom")(route("boom", "", {"request"}, [](const EchoRequest& r) -> Json {
      // "redis": a part of the host failing, its message naming its address.
      if (r.message == "redis") throw vaxo_core::InfrastructureError("Lost connection to Redis at 127.0.0.1:6390/1 (VAXO_REDIS_URL)");
      throw std::runtime_error("kaput");
    }));
    router->get("/ping")(h::public_(route("ping", "", {}, [] { return Json{{"pong", true}}; })));
    // A plain text stream is neither JSON nor a redirect, so as a tool it ends in an error result.
    router->get("/lines")(route("stream_lines", "", {}, [] {
      return vaxo_web::Response::streaming([](vaxo_web::ChunkWriter& w) { w.write("a\n"); }, "text/plain");
    }));
  }

  std::string initialize_authorization(const std::string& callback_url, const h::ExposedDefaultHeaders& headers) override {
    seen_headers = headers;
    return "https://auth.example.com/authorize?cb=" + callback_url;
  }
  Json initialize_custom_configuration(const Json&, const h::ExposedDefaultHeaders&) override { return nullptr; }
  std::optional<std::string> success_authorize_callback(const Json&) override { return std::nullopt; }
  void remove_integration(const std::string&, const h::ExposedDefaultHeaders&) override {}
  bool user_has_integration(const h::ExposedDefaultHeaders& headers) override {
    // Stored before the check below, so the headers of a refused call can be inspected as well.
    seen_headers = headers;
    // No key is a refusal, not a "false" answer; false is left for a key that comes without
    // Authorization.
    if (headers.x_api_key.empty()) throw std::runtime_error("Not a valid client (are you using a master key?)");
    return headers.authorization.has_value();
  }
  void select_integration(const std::string&, const h::ExposedDefaultHeaders&) override {}
  Json get_integration(const std::string&, const h::ExposedDefaultHeaders&) override { return nullptr; }

  // The headers the integration operations were handed last.
  std::optional<h::ExposedDefaultHeaders> seen_headers;
};

// Host services on SQLite, a client with a user and a token, and a host App serving the demo
// plug-in through both handlers.
class McpHost {
 public:
  McpHost() {
    static std::atomic<int> counter{0};
    // The process id separates parallel test processes and the counter separates hosts within one:
    // the second host of process 4242 uses mcp67_4242_1.
    dir_ = std::filesystem::temp_directory_path() /
           ("mcp67_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    services = vaxo_core::make_host_services(std::make_shared<vaxo_core::ConfigService>(), dir_);
    auto created = services.client_aware_service->create_client("demo-client");
    api_key = created.api_key;
    user = services.user_service->create_user(api_key, "someone@example.com");
    user_token = services.token_service->create_token(user).token;
    schema = std::make_shared<h::auth::ApiKeyAuthenticationSchema>(services.client_aware_service);
    plugin = std::make_shared<DemoPlugin>();
    // Routes must be registered before mount() hands the plug-in over; plug-ins passed as `others`
    // need their own setup() call first.
    plugin->setup();
  }
  ~McpHost() {
    // The handlers are let go before the folder is deleted. remove_all gets an error_code because
    // an exception leaving a destructor would end the test process.
    mcp.reset();
    http.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Serves the demo plug-in and `others` through both handlers.
  void mount(const std::vector<std::shared_ptr<h::Plugin>>& others = {}) {
    std::vector<std::shared_ptr<h::Plugin>> plugins{plugin};
    plugins.insert(plugins.end(), others.begin(), others.end());
    app = std::make_shared<vaxo_web::App>();
    http = h::mount_http_plugins(*app, plugins, schema);
    // Both handlers share the same plug-in objects and key schema, so seen_headers reflects calls
    // from either path.
    mcp = hm::mount_mcp_plugins(*app, plugins, services, schema);
  }

  // One JSON-RPC call to "/<plug-in>/mcp"; the HTTP answer.
  vaxo_web::Response rpc(const std::string& method, const Json& params, vaxo_web::Headers headers = {},
                         const std::string& plugin_name = "demo") const {
    vaxo_web::TestClient client(app);
    // The streamable HTTP transport expects clients to accept both types.
    headers.add("Accept", "application/json, text/event-stream");
    // The fixed id is enough, since each post carries a single request.
    Json message{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    return client.post("/" + plugin_name + "/mcp", message, std::move(headers));
  }
  // The result of tools/call (CallToolResult).
  Json call(const std::string& tool, const Json& arguments, vaxo_web::Headers headers = {},
            const std::string& plugin_name = "demo") const {
    auto r = rpc("tools/call", Json{{"name", tool}, {"arguments", arguments}}, std::move(headers), plugin_name);
    // EXPECT rather than ASSERT, which cannot be used in a function returning a value. A failing
    // tool still answers 200 with isError set; for other statuses, such as 401 or 503, use rpc().
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body()["result"];
  }
  vaxo_web::Headers joined_key() const { return {{"X-Api-Key", api_key + ":" + user_token}}; }

  std::filesystem::path dir_;
  vaxo_core::HostServices services;
  std::string api_key;
  vaxo_core::UserModel user;
  std::string user_token;
  std::shared_ptr<h::auth::AuthenticationSchema> schema;
  std::shared_ptr<DemoPlugin> plugin;
  // Null until mount().
  std::shared_ptr<vaxo_web::App> app;
  std::shared_ptr<h::FastApiHttpHandler> http;
  std::shared_ptr<hm::McpPlugins> mcp;
};

}  // namespace mcp67_test
