// POST /connectors/cursor_analytics/get_team_spend through the real HTTP server (loopback), with
// a fake Cursor team API answering a 5 MB JSON at once. Beside it, the parts the call cannot
// avoid: one loopback round trip to the fake with the same answer, one round trip of the bench
// client to the server (GET /auth-schema, a fixed answer), and a raw parse plus snake-case
// conversion of the same bytes (the envelope's work on Cursor's answer). The plug-in's own cost
// is route - cursor_round_trip - server_round_trip; good is under 2x parse_and_snake_case.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/fake_server.h"
#include "support/signed_in_user.h"
#include "vaxo_core/host.h"
#include "vaxo_core/json.h"
#include "vaxo_http/client.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/cursor_analytics/plugin.h"
#include "vaxo_server_plugins/handler/auth/api_key.h"
#include "vaxo_server_plugins/handler/fastapi.h"
#include "vaxo_web/server.h"

namespace {

using vaxo_core::Json;

// Cursor's spending answer of about 5 MB: camelCase keys, as the API writes them.
std::string spend_answer() {
  Json members = Json::array();
  // The size test writes the whole array as text, so it runs once per batch of 1,000 members, not
  // once per member. The text ends at or above 5,000,000 bytes, past it by less than one batch.
  for (int i = 0; members.dump().size() < 5'000'000; ++i) {
    // Both loops advance i: the first batch holds 0 to 999 and the next starts at 1001, so ids,
    // names and addresses stay distinct.
    for (int j = 0; j < 1000; ++j, ++i) {
      members.push_back({{"userId", i},
                         {"name", "Member " + std::to_string(i)},
                         {"email", "member" + std::to_string(i) + "@example.com"},
                         {"role", "member"},
                         {"spendCents", 1234 + i},
                         {"fastPremiumRequests", 42},
                         {"hardLimitOverrideDollars", 0}});
    }
  }
  return Json{{"teamMemberSpend", members}, {"subscriptionCycleStart", 1700000000000}, {"totalMembers", members.size()},
              {"totalPages", 1}}
      .dump();
}

// Members are built in declaration order and destroyed in reverse: the answer exists before the
// constructor body hands it to the fake, the server goes before the plug-in and host behind it,
// and the fake goes last.
struct Rig {
  vaxo_test::FakeServer cursor;
  std::string answer = spend_answer();
  std::filesystem::path dir;
  vaxo_core::HostServices host;
  vaxo_test::SignedInUser who;
  std::shared_ptr<vaxo_server_plugins::cursor_analytics::CursorAnalyticsPlugin> plugin;
  std::shared_ptr<vaxo_web::App> app;
  std::shared_ptr<vaxo_server_plugins::handler::FastApiHttpHandler> binding;
  std::unique_ptr<vaxo_web::Server> server;
  std::string base;

  Rig() {
    cursor.on("POST", "/teams/spend", vaxo_test::FakeResponse::text(answer, 200, "application/json"));
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-cursor-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    auto config = std::make_shared<vaxo_core::ConfigService>();
    config->set_override("VAXO_DATABASE_URL", (dir / "vaxo.db").string());
    config->set_override("CURSOR_API_BASE_URL", cursor.base_url());
    host = vaxo_core::make_host_services(config, dir);
    who = vaxo_test::sign_in_user(host);
    vaxo_core::ThirdPartyIntegrationAuth record;
    // The integration is stored for the same client and user whose API key and token
    // BM_TeamSpendRoute sends.
    record.client_id = who.client_id;
    record.user_id = who.user_id;
    record.connector = "cursor_analytics";
    record.user_identifier = "team";
    record.auth_string = "key_bench";
    host.third_party_integration_service->create_integration(record);
    plugin = vaxo_server_plugins::cursor_analytics::make_cursor_analytics_plugin(host);
    app = std::make_shared<vaxo_web::App>();
    vaxo_server_plugins::common::register_integration_error_handlers(*app);
    binding = vaxo_server_plugins::handler::mount_http_plugins(
        *app, {plugin},
        std::make_shared<vaxo_server_plugins::handler::auth::ApiKeyAuthenticationSchema>(host.client_aware_service));
    vaxo_web::ServerOptions options;
    // Port 0 lets the system pick a free port, so the number is read back only after start().
    options.port = 0;
    server = std::make_unique<vaxo_web::Server>(app, options);
    server->start();
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }
  ~Rig() {
    // The server stops before its data folder is removed; the error_code overload keeps a failed
    // removal from throwing out of the destructor.
    server->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Built on the first call and kept until the program exits. Each benchmark calls it ahead of its
// loop, so the set-up is not timed.
Rig& rig() {
  static Rig r;
  return r;
}

void BM_TeamSpendRoute(benchmark::State& state) {
  Rig& r = rig();
  const vaxo_http::Client http;
  vaxo_http::Options options;
  options.header("X-Api-Key", r.who.api_key).bearer_auth(r.who.token);
  const std::string url = r.base + "/connectors/cursor_analytics/get_team_spend";
  const Json body = Json::object();
  for (auto _ : state) {
    auto answer = http.post(url, body, options);
    if (answer.status != 200) state.SkipWithError("get_team_spend did not answer 200");
    benchmark::DoNotOptimize(answer);
  }
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Counts the bytes of Cursor's answer, not of the reply the client receives, so the throughput
  // compares directly with BM_ParseAndSnakeCase.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.answer.size()));
}
// Wall-clock time is used because the server does its work outside the benchmark's own thread,
// where that thread's CPU time would miss it.
BENCHMARK(BM_TeamSpendRoute)->UseRealTime();

// Posts straight to the fake's /teams/spend, which holds the same answer text the plug-in is
// given, with the stored key as basic-auth user and an empty password.
void BM_CursorRoundTrip(benchmark::State& state) {
  Rig& r = rig();
  const vaxo_http::Client http;
  const std::string url = r.cursor.url("/teams/spend");
  vaxo_http::Options options;
  options.basic_auth("key_bench", "");
  for (auto _ : state) benchmark::DoNotOptimize(http.post(url, Json::object(), options));
}
BENCHMARK(BM_CursorRoundTrip)->UseRealTime();

void BM_ServerRoundTrip(benchmark::State& state) {
  Rig& r = rig();
  const vaxo_http::Client http;
  const std::string url = r.base + "/connectors/cursor_analytics/auth-schema";
  for (auto _ : state) benchmark::DoNotOptimize(http.get(url));
}
BENCHMARK(BM_ServerRoundTrip)->UseRealTime();

// Works in memory on the answer text with no HTTP call; the parsed tree is built and freed inside
// the timed loop.
void BM_ParseAndSnakeCase(benchmark::State& state) {
  Rig& r = rig();
  for (auto _ : state) benchmark::DoNotOptimize(vaxo_core::convert_keys_to_snake_case(vaxo_json::parse(r.answer)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.answer.size()));
}
BENCHMARK(BM_ParseAndSnakeCase)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
