// POST /connectors/google_admin/list_groups through the real HTTP server (loopback), with a fake
// Google answering at once: the JWT grant of the service account and one groups.list page. Beside
// it, the parts the call cannot avoid: the RS256 signature of the JWT assertion, the two loopback
// round trips to Google (a token form POST and a groups GET with the same answers) and one
// round trip of the bench client to the server (GET /auth-schema, a fixed answer). The server's
// own share of a call is route - signature - google_round_trips - server_round_trip.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "support/fake_server.h"
#include "vaxo_core/host.h"
#include "vaxo_http/client.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/google/client/credential.h"
#include "vaxo_server_plugins/google/fake_google.h"
#include "vaxo_server_plugins/google_admin/plugin.h"
#include "vaxo_server_plugins/handler/auth/api_key.h"
#include "vaxo_server_plugins/handler/fastapi.h"
#include "vaxo_web/server.h"

namespace {

using vaxo_core::Json;
namespace g = vaxo_server_plugins::google;

// Runs the plugin's server and a fake Google in one process and times a full call next to the
// pieces it is made of. The four benchmarks share one Rig, which points the plugin's settings at
// the fake, mounts the plugin behind an API key and starts the server. A full call goes from the
// bench client to the server, through the plugin to the fake and back; the other benchmarks leave
// out the server or the plugin's Google calls.
constexpr const char* kMasterKey = "bench-master-key";

Json groups_page() {
  Json groups = Json::array();
  for (int i = 0; i < 20; ++i) {
    const std::string id = std::to_string(i);
    groups.push_back({{"kind", "admin#directory#group"},
                      {"id", "0" + id},
                      {"etag", "\"etag-" + id + "\""},
                      {"email", "group-" + id + "@example.com"},
                      {"name", "Group " + id},
                      {"directMembersCount", "12"},
                      {"description", "A group of the bench"},
                      {"adminCreated", true},
                      {"nonEditableAliases", Json::array({"group-" + id + "@example.test-google-a.com"})}});
  }
  return Json{{"kind", "admin#directory#groups"}, {"groups", groups}, {"nextPageToken", "next-page"}};
}

// Members are destroyed in reverse order, so the server goes first and the fake Google, declared
// first, outlives everything configured with its URLs.
struct Rig {
  vaxo_test::FakeServer google;
  std::filesystem::path dir;
  vaxo_core::HostServices host;
  std::shared_ptr<vaxo_server_plugins::google_admin::GoogleAdminApiPlugin> plugin;
  std::shared_ptr<vaxo_web::App> app;
  std::shared_ptr<vaxo_server_plugins::handler::FastApiHttpHandler> binding;
  std::unique_ptr<vaxo_web::Server> server;
  std::string base;

  Rig() {
    ::setenv("VAXO_WHITELISTED_KEYS", kMasterKey, 1);
    google.on("POST", "/token", vaxo_test::google::token_answer("ya29.bench"));
    google.on("GET", "/admin/directory/v1/groups", vaxo_test::FakeResponse::json(groups_page()));
    // mkdtemp writes the chosen name over the XXXXXX in place, so the pattern has to be a mutable
    // string.
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-gadmin-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    auto config = std::make_shared<vaxo_core::ConfigService>();
    config->set_override("VAXO_DATABASE_URL", (dir / "vaxo.db").string());
    // The key's token address is the fake's, which keeps the JWT grant on loopback.
    config->set_override("GOOGLE_SERVICE_ACCOUNT_CREDENTIAL",
                         vaxo_test::google::service_account_key(google.url("/token")).dump());
    config->set_override("GOOGLE_SERVICE_ACCOUNT_SUBJECT", "admin@example.com");
    config->set_override("GOOGLE_ADMIN_DIRECTORY_API_BASE_URL", google.url("/admin/directory/v1"));
    // Built only after the overrides are set, so whatever the host and plugin read while being
    // constructed already names the fake and the temporary directory.
    host = vaxo_core::make_host_services(config, dir);
    plugin = vaxo_server_plugins::google_admin::make_google_admin_plugin(host);
    app = std::make_shared<vaxo_web::App>();
    vaxo_server_plugins::common::register_integration_error_handlers(*app);
    binding = vaxo_server_plugins::handler::mount_http_plugins(
        *app, {plugin},
        std::make_shared<vaxo_server_plugins::handler::auth::ApiKeyAuthenticationSchema>(host.client_aware_service));
    vaxo_web::ServerOptions options;
    // Port 0 lets the system pick a free port; the number is known only after start(), which is
    // why base is put together last.
    options.port = 0;
    server = std::make_unique<vaxo_web::Server>(app, options);
    server->start();
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }
  // The server stops before the directory holding its database is removed. The error_code overload
  // keeps a failed removal from throwing out of the destructor.
  ~Rig() {
    server->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Built on first use and kept until exit. The library may call a benchmark function several times
// while it settles the iteration count, and those calls reuse the same server.
Rig& rig() {
  static Rig r;
  return r;
}

void BM_ListGroupsRoute(benchmark::State& state) {
  Rig& r = rig();
  const vaxo_http::Client http;
  vaxo_http::Options options;
  options.header("X-Api-Key", kMasterKey);
  const std::string url = r.base + "/connectors/google_admin/list_groups";
  const Json body = {{"email", "ann@example.com"}};
  for (auto _ : state) {
    auto answer = http.post(url, body, options);
    // A refused or failed call would be timed as if it were a listing, so any other status marks
    // the run as an error.
    if (answer.status != 200) state.SkipWithError("list_groups did not answer 200");
    benchmark::DoNotOptimize(answer);
  }
  // kIsRate divides the count by the elapsed time: 500 iterations in 2 s report 250.
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Real time counts because the work happens on server threads while this thread waits on a socket.
BENCHMARK(BM_ListGroupsRoute)->UseRealTime();

void BM_Rs256Assertion(benchmark::State& state) {
  const auto key = g::ServiceAccountKey::from_json(vaxo_test::google::service_account_key(rig().google.url("/token")));
  const g::ServiceAccountCredential credential(
      key, {"https://www.googleapis.com/auth/admin.directory.group.readonly"}, "admin@example.com");
  // Taken once, in whole seconds, so each iteration signs for the same instant and the clock is
  // not timed.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (auto _ : state) benchmark::DoNotOptimize(credential.make_assertion(now));
}
BENCHMARK(BM_Rs256Assertion)->UseRealTime();

void BM_GoogleRoundTrips(benchmark::State& state) {
  Rig& r = rig();
  const vaxo_http::Client http;
  const std::string token_url = r.google.url("/token");
  const std::string groups_url = r.google.url("/admin/directory/v1/groups");
  // A dummy assertion, since the fake's token answer is fixed; signing stays out of this
  // measurement.
  const auto form = vaxo_http::Body::form({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                                           {"assertion", "header.claims.signature"}});
  vaxo_http::Options groups_options;
  groups_options.param("userKey", "ann@example.com").param("maxResults", "200").bearer_auth("ya29.bench");
  // One iteration is both requests in sequence, so its time is subtracted whole from the route's.
  for (auto _ : state) {
    benchmark::DoNotOptimize(http.post(token_url, form));
    benchmark::DoNotOptimize(http.get(groups_url, groups_options));
  }
}
BENCHMARK(BM_GoogleRoundTrips)->UseRealTime();

// The client's own hop to the server, which a listing call pays once on top of the two hops to
// Google.
void BM_ServerRoundTrip(benchmark::State& state) {
  Rig& r = rig();
  const vaxo_http::Client http;
  const std::string url = r.base + "/connectors/google_admin/auth-schema";
  for (auto _ : state) benchmark::DoNotOptimize(http.get(url));
}
BENCHMARK(BM_ServerRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
