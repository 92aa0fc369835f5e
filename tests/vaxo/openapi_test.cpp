// The OpenAPI document that `vaxo serve` answers, with every built plug-in mounted as the
// program mounts them, checked by an OpenAPI 3.1 validator (pinned in tests/mcp_client).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/node_client.h"
#include "vaxo/plugins.h"
#include "vaxo_core/host.h"
#include "vaxo_web/app.h"

namespace {

std::optional<std::string> validator_unavailable() {
  if (std::system("node --version > /dev/null 2>&1") != 0) return "node is not installed";
  if (!std::filesystem::exists(vaxo_test::mcp_client_dir() / "node_modules" / "@seriousme" / "openapi-schema-validator"))
    return "run: npm ci --prefix tests/mcp_client";
  return std::nullopt;
}

TEST(VaxoOpenApi, DocumentOfEveryPluginIsValidOpenApi31) {
  if (auto why = validator_unavailable()) GTEST_SKIP() << *why;
  std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-openapi-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  {
    auto services = vaxo_core::make_host_services(std::make_shared<vaxo_core::ConfigService>(), dir / "var");
    vaxo_web::App app("Vaxo", "0.1.0");
    auto mounted = vaxo::mount_plugins(app, services);
    app.enable_openapi("/openapi.json");

    vaxo_web::Request request("GET", "/openapi.json", {{"host", "127.0.0.1"}});
    auto response = app.handle(request);
    ASSERT_EQ(response.status, 200) << response.body_view();
    const std::filesystem::path file = dir / "openapi.json";
    std::ofstream(file) << response.body_view();

    auto [status, out] = vaxo_test::run_command(
        "node " + vaxo_test::shell_quote((vaxo_test::mcp_client_dir() / "openapi_validate.mjs").string()) + " " +
        vaxo_test::shell_quote(file.string()) + " 2>&1");
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(R"("version":"3.1")"), std::string::npos) << out;
    // The generic answer records are there under their safe names.
    EXPECT_NE(response.body_view().find(R"("ApiResponse_PluginAuthenticationSchemeResponse__Any_")"), std::string::npos);

    // What a generated client needs of every operation: a 200 schema (the envelope, whatever
    // the declared result), and on every guarded one both credentials.
    const auto doc = nlohmann::ordered_json::parse(response.body_view());
    const auto& schemes = doc["components"]["securitySchemes"];
    EXPECT_TRUE(schemes.contains("APIKeyHeader"));
    EXPECT_EQ(schemes["HTTPBearer"]["scheme"], "bearer");
    std::size_t guarded = 0;
    for (const auto& [path, item] : doc["paths"].items()) {
      for (const auto& [method, op] : item.items()) {
        SCOPED_TRACE(method + " " + path);
        const auto& schema = op["responses"]["200"]["content"]["application/json"]["schema"];
        EXPECT_TRUE(schema.contains("$ref")) << schema.dump();
        if (!op.contains("security")) continue;
        ++guarded;
        EXPECT_EQ(op["security"][0], nlohmann::ordered_json::parse(R"({"APIKeyHeader": [], "HTTPBearer": []})"));
      }
    }
    EXPECT_GT(guarded, 100u);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
