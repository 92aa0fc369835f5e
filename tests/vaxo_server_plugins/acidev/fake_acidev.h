/*
 * Answers ACI.dev calls from lists held in memory. Tests fill the lists through the public
 * methods, and one handler for everything under /v1/ reads and changes them as requests arrive.
 * Accounts come into being either through link, which stands for a finished consent, or through
 * the no-auth route, and both draw ids from the same counter. The test's thread and the server
 * both reach the lists, so one mutex guards them. A test that needs a failure registers its own
 * answer for a path on the server, and that answer is used in place of the handler's.
 */
#pragma once
// ACI.dev's REST API (v1) on loopback, keeping applications, functions and linked accounts the
// way ACI.dev does and answering in the shapes of its public API reference. Every call must
// carry the project key in "X-API-KEY" (401 otherwise).
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "vaxo_http/url.h"

namespace vaxo_test::acidev {

using Json = nlohmann::ordered_json;

inline constexpr const char* kAcidevKey = "aci-project-key";

class FakeAcidev {
 public:
  // The owner is the linked_account_owner_id that the caller chose; the id is the fake's own, such
  // as la-1.
  struct Account {
    std::string id, owner, app;
    Json credentials = Json::object();
  };

  FakeAcidev() {
    // One handler takes every method and path under /v1/ and does its own routing. It captures
    // this, so the object has to stay where it was built.
    server.on("*", "/v1/", [this](const RecordedRequest& r) { return answer(r); }, Match::prefix);
  }

  void add_app(const std::string& name, std::vector<std::string> schemes) {
    std::lock_guard lock(mutex_);
    apps_.emplace_back(name, std::move(schemes));
  }
  // A name that was not added changes nothing. The new schemes show up in the next answer for that
  // application.
  void set_schemes(const std::string& name, std::vector<std::string> schemes) {
    std::lock_guard lock(mutex_);
    for (auto& [app, s] : apps_)
      if (app == name) s = std::move(schemes);
  }
  // The application need not have been added: functions are kept apart and matched by name only.
  // The default schema takes one string, q.
  void add_function(const std::string& app, const std::string& name, const std::string& description = "Does it.",
                    Json schema = Json{{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}) {
    std::lock_guard lock(mutex_);
    functions_.push_back(Json{{"app", app}, {"name", name}, {"description", description}, {"input_schema", schema}});
  }
  // An account linked at ACI.dev (as after the user's OAuth2 consent); answers its id.
  std::string link(const std::string& owner, const std::string& app, Json credentials = Json::object()) {
    std::lock_guard lock(mutex_);
    // The counter is raised before use, so the first id is la-1. It is not reset when accounts are
    // dropped, so an old id does not come back.
    const std::string id = "la-" + std::to_string(++next_id_);
    accounts_.push_back({id, owner, app, std::move(credentials)});
    return id;
  }
  // The copy is made under the lock, so a test can look through it while the server goes on
  // working.
  std::vector<Account> accounts() const {
    std::lock_guard lock(mutex_);
    return accounts_;
  }
  void drop_accounts() {
    std::lock_guard lock(mutex_);
    accounts_.clear();
  }

  FakeServer server;

 private:
  static FakeResponse bad(int status, const std::string& message) {
    return FakeResponse::json({{"error", message}}, status);
  }
  FakeResponse answer(const RecordedRequest& r) {
    // The key is checked before any routing, so a wrong key gets 401 even on a path that does not
    // exist.
    if (r.header("X-API-KEY") != kAcidevKey) return bad(401, "Invalid API key");
    std::lock_guard lock(mutex_);
    // Decoding turns %2F back into a slash, so an id containing slashes is compared in its
    // original form.
    const std::string path = vaxo_http::url_decode(r.path);
    // An absent parameter gives nullopt, which the routes below can tell apart from an empty one.
    const auto q = [&](const char* name) -> std::optional<std::string> {
      auto it = r.query.find(name);
      if (it == r.query.end()) return std::nullopt;
      return it->second;
    };
    if (r.method == "GET" && path == "/v1/app-configurations") {
      Json out = Json::array();
      for (const auto& [name, _] : apps_) out.push_back({{"id", "cfg-" + name}, {"app_name", name}, {"enabled", true}});
      return FakeResponse::json(out);
    }
    if (r.method == "GET" && path.rfind("/v1/apps/", 0) == 0) {
      // Nine is the length of /v1/apps/, so the rest of the path is the application name.
      const std::string name = path.substr(9);
      for (const auto& [app, schemes] : apps_)
        if (app == name) return FakeResponse::json({{"name", app}, {"security_schemes", schemes}});
      return bad(404, "App not found");
    }
    if (r.method == "GET" && path == "/v1/functions/search") {
      Json out = Json::array();
      // Without app_names every function is listed. Other parameters, such as format, have no
      // effect here.
      for (const auto& f : functions_)
        if (!q("app_names") || *q("app_names") == f.at("app"))
          out.push_back({{"name", f.at("name")}, {"description", f.at("description")}, {"input_schema", f.at("input_schema")}});
      return FakeResponse::json(out);
    }
    if (r.method == "POST" && path.rfind("/v1/functions/", 0) == 0) {
      const Json body = r.json();
      // The function name is not looked up; the path is echoed as "ran". What decides the outcome
      // is whether the owner has a linked account, and the application of that account is not
      // compared.
      const std::string owner = body.at("linked_account_owner_id");
      bool linked = false;
      for (const auto& a : accounts_) linked = linked || a.owner == owner;
      if (!linked) return FakeResponse::json({{"success", false}, {"data", nullptr}, {"error", "Linked account not found"}});
      return FakeResponse::json({{"success", true}, {"data", {{"ran", path}, {"input", body.at("function_input")}}}, {"error", nullptr}});
    }
    // This route and the no-auth one stand before the branch for single accounts, which would
    // otherwise read oauth2 as an account id. No account is made here; a test does that with link
    // once the user is supposed to have consented.
    if (r.method == "GET" && path == "/v1/linked-accounts/oauth2") {
      return FakeResponse::json({{"url", "https://consent.example/authorize?owner=" + q("linked_account_owner_id").value_or("")}});
    }
    if (r.method == "POST" && path == "/v1/linked-accounts/no-auth") {
      const Json body = r.json();
      const std::string id = "la-" + std::to_string(++next_id_);
      accounts_.push_back({id, body.at("linked_account_owner_id"), body.at("app_name"), Json::object()});
      return FakeResponse::json({{"id", id}, {"app_name", body.at("app_name")}});
    }
    if (r.method == "GET" && path == "/v1/linked-accounts") {
      Json out = Json::array();
      // The owner must match, and a request without one is compared as an empty owner. The
      // application narrows the list only when it is given. Credentials are left out and come only
      // with a single account.
      for (const auto& a : accounts_)
        if (a.owner == q("linked_account_owner_id").value_or("") && (!q("app_name") || *q("app_name") == a.app))
          out.push_back({{"id", a.id}, {"app_name", a.app}, {"linked_account_owner_id", a.owner}});
      return FakeResponse::json(out);
    }
    if (path.rfind("/v1/linked-accounts/", 0) == 0) {
      // Twenty is the length of /v1/linked-accounts/.
      const std::string id = path.substr(20);
      for (auto it = accounts_.begin(); it != accounts_.end(); ++it) {
        if (it->id != id) continue;
        if (r.method == "DELETE") {
          // Erasing invalidates the iterator, so the function returns at once instead of going on
          // with the loop.
          accounts_.erase(it);
          return FakeResponse::status_only(204);
        }
        return FakeResponse::json({{"id", it->id}, {"app_name", it->app}, {"security_credentials", it->credentials}});
      }
      return bad(404, "Linked account not found");
    }
    return bad(404, "Not Found");
  }

  // Mutable so that accounts, which is const, can lock it.
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::vector<std::string>>> apps_;
  std::vector<Json> functions_;
  std::vector<Account> accounts_;
  int next_id_ = 0;
};

}  // namespace vaxo_test::acidev
