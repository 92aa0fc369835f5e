#pragma once
// One plug-in of those that call an outside service, mounted as `vaxo serve` mounts it on real
// host services (SQLite store, in-process cache), its service faked on loopback, the signed-in
// user holding a working credential, and one route whose single outside call a test makes fail.
//
//   class MyTest : public vaxo_test::outside::OutsideFailuresFixture {};
//   mount("google_drive");
//   outside().on(probe().method, probe().path, FakeResponse::status_only(500), Match::regex);
//   call();  // POST /connectors/google_drive/get_file
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/signed_in_user.h"
#include "vaxo_core/host.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_server_plugins/acidev/fake_acidev.h"
#include "vaxo_server_plugins/handler/fastapi.h"
#include "vaxo_server_plugins/handler/plugin.h"
#include "vaxo_web/test_client.h"

namespace vaxo_test::outside {

using Json = nlohmann::ordered_json;

// What a test needs to know of one plug-in's road to its service.
struct Probe {
  std::string plugin;  // the route prefix: /connectors/<plugin>
  std::string route;   // a route making one outside call
  Json body;           // its request
  std::string method;  // that call: method and whole-path regex
  std::string path;
  // The service's error answer, in its own shape, with `message` as its own words.
  std::function<FakeResponse(int status, const std::string& message)> refusal;
  // A request whose call names the caller's `id` (in the call's path or body), made on the
  // same route and call; none when the plug-in's routes take no id.
  std::function<Json(const std::string& id)> naming;
  std::string credential_header;  // the request header carrying the credential
  std::chrono::seconds timeout;   // the call's own time-out
};

// The probes, by plug-in name, in a stable order.
const std::vector<std::string>& probe_names();

class OutsideFailuresFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Makes and serves the plug-in of `name` with its credential and its service's working
  // answers (token endpoints, linked accounts).
  void mount(const std::string& name);
  // Serves plugin_ as `vaxo serve` does, with its HTTP routes under /connectors/ (mount's
  // last step).
  void serve();
  const Probe& probe() const { return probe_; }
  // The fake service the mounted plug-in calls.
  FakeServer& outside() { return acidev_ ? acidev_->server : outside_; }
  // The probe's request (or `body`) on its route, as the signed-in user.
  vaxo_web::Response call(std::optional<Json> body = std::nullopt);

  // Stores an integration of the signed-in user.
  void store(const std::string& connector, const std::string& user_identifier, const std::string& auth_string);

  FakeServer outside_;
  std::unique_ptr<vaxo_test::acidev::FakeAcidev> acidev_;
  std::filesystem::path dir_;
  std::shared_ptr<vaxo_core::ConfigService> config_;
  vaxo_core::HostServices host_;
  SignedInUser who_;
  Probe probe_;
  std::shared_ptr<vaxo_server_plugins::handler::Plugin> plugin_;
  std::shared_ptr<vaxo_web::App> app_;
  std::shared_ptr<vaxo_server_plugins::handler::FastApiHttpHandler> binding_;
  std::unique_ptr<vaxo_web::TestClient> client_;
};

}  // namespace vaxo_test::outside
