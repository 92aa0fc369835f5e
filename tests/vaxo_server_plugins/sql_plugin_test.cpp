// The SQL plug-in end to end over the HTTP binding: saving configurations, the query route on
// PostgreSQL, MariaDB and SQLite, and the refusals (master key, duplicates, bad logins).
#include <gtest/gtest.h>

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "sql_test_config.h"
#include "support/services.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/host.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_server_plugins/handler/auth/api_key.h"
#include "vaxo_server_plugins/handler/fastapi.h"
#include "vaxo_server_plugins/sql/config.h"
#include "vaxo_server_plugins/sql/plugin.h"
#include "vaxo_web/app.h"
#include "vaxo_web/test_client.h"

namespace {

using vaxo_core::Json;
using vaxo_server_plugins::sql::SqlApiPlugin;

constexpr const char* kMasterKey = "sql-test-master-key";

class SqlPluginFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VAXO_WHITELISTED_KEYS", kMasterKey, 1);
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-sql-plugin-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(dir_ / "sqlite");
    ::setenv("VAXO_SQLITE_ROOT", (dir_ / "sqlite").c_str(), 1);
    auto config = std::make_shared<vaxo_core::ConfigService>();
    config->set_override("VAXO_DATABASE_URL", (dir_ / "vaxo.db").string());
    host_ = vaxo_core::make_host_services(config, dir_);
    host_.cache = std::make_shared<vaxo_core::InProcessCacheService>();
    auto created = host_.client_aware_service->create_client("app");
    auto user = host_.user_service->create_user(created.api_key, "jane@example.com");
    headers_ = {{"X-Api-Key", created.api_key},
                {"Authorization", "Bearer " + host_.token_service->create_token(user).token}};

    plugin_ = vaxo_server_plugins::sql::make_sql_plugin(host_);
    app_ = std::make_shared<vaxo_web::App>();
    binding_ = vaxo_server_plugins::handler::mount_http_plugins(
        *app_, {plugin_},
        std::make_shared<vaxo_server_plugins::handler::auth::ApiKeyAuthenticationSchema>(host_.client_aware_service));
    client_ = std::make_unique<vaxo_web::TestClient>(app_);
  }
  void TearDown() override {
    client_.reset();
    binding_.reset();
    app_.reset();
    plugin_.reset();
    host_ = {};
    ::unsetenv("VAXO_SQLITE_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  vaxo_web::Response save(const Json& configuration) {
    return client_->post("/connectors/sql/integrations", Json{{"auth_type", "custom"}, {"configuration", configuration}},
                         headers_);
  }
  vaxo_web::Response query(const std::string& sql, const Json& variables = nullptr,
                           vaxo_web::Headers extra = {}) {
    Json body = {{"query", sql}};
    if (!variables.is_null()) body["variables"] = variables;
    vaxo_web::Headers headers = headers_;
    for (const auto& [name, value] : extra) headers.add(name, value);
    return client_->post("/connectors/sql/query", body, headers);
  }
  static Json sqlite_config(const std::string& database, const std::string& identifier) {
    return {{"host", ""}, {"port", 0}, {"database", database}, {"username", ""}, {"password", ""},
            {"driver", "sqlite"}, {"identifier", identifier}};
  }
  // The SQLite file of that name in the user's folder.
  std::filesystem::path file_of(const std::string& name) const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ / "sqlite"))
      if (entry.path().filename() == name) return entry.path();
    ADD_FAILURE() << "no file " << name;
    return {};
  }
  vaxo_server_plugins::handler::ExposedDefaultHeaders typed_headers() const {
    return vaxo_server_plugins::handler::ExposedDefaultHeaders::from_headers(headers_);
  }

  std::filesystem::path dir_;
  vaxo_core::HostServices host_;
  vaxo_web::Headers headers_;
  std::shared_ptr<SqlApiPlugin> plugin_;
  std::shared_ptr<vaxo_web::App> app_;
  std::shared_ptr<vaxo_server_plugins::handler::FastApiHttpHandler> binding_;
  std::unique_ptr<vaxo_web::TestClient> client_;
};

// ---- one flow on each database ------------------------------------------------------------

class SqlBackendTest : public SqlPluginFixture, public ::testing::WithParamInterface<std::string> {};

TEST_P(SqlBackendTest, SaveOnceThenQueryWithBoundParametersAndPersistingChanges) {
  auto config = sql_test::configuration_for(GetParam());
  VAXO_REQUIRE_SERVICE(config, GetParam());
  const std::string id = "db-" + vaxo_core::uuid4().substr(0, 8);
  (*config)["identifier"] = id;

  auto saved = save(*config);
  ASSERT_EQ(saved.status, 200) << saved.body;
  const Json result = saved.json_body()["data"];
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["result"]["configuration_name"], id);
  EXPECT_TRUE(vaxo_core::is_uuid(result["result"]["configuration_id"].get<std::string>()));

  auto again = save(*config);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json_body()["detail"], "Integration conflict: Account " + id +
                                             " is already exists on sql integration. To reintegrate, please remove "
                                             "old integration first.");

  const std::string table = "t_" + vaxo_core::uuid4().substr(0, 8);
  ASSERT_EQ(query("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, Name VARCHAR(40), score DOUBLE PRECISION)")
                .status,
            200);
  auto inserted = query("INSERT INTO " + table + " (id, Name, score) VALUES (:a, :n1, :s), (2, :n2, NULL)",
                        Json{{"a", 1}, {"n1", "O'Brien"}, {"n2", "Ann"}, {"s", 2.5}});
  ASSERT_EQ(inserted.status, 200) << inserted.body;
  EXPECT_EQ(inserted.json_body()["data"], Json::parse(R"({"affected_rows":2})"));

  auto updated = query("UPDATE " + table + " SET score = :s WHERE id = :id", Json{{"s", 7.25}, {"id", 2}},
                       {{"x-vaxo-integration", id}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json_body()["data"], Json::parse(R"({"affected_rows":1})"));

  // A fresh connection sees both changes: nothing waited for a commit.
  auto rows = query("SELECT score, id, Name AS label FROM " + table + " WHERE id >= :min ORDER BY id",
                    Json{{"min", 1}});
  ASSERT_EQ(rows.status, 200) << rows.body;
  EXPECT_EQ(rows.json_body()["data"].dump(),
            R"([{"score":2.5,"id":1,"label":"O'Brien"},{"score":7.25,"id":2,"label":"Ann"}])");

  auto none = query("SELECT id FROM " + table + " WHERE Name = :n", Json{{"n", "x' OR '1'='1"}});
  EXPECT_EQ(none.json_body()["data"], Json::array());

  // Each name takes its value wherever the text uses it, among many values (most unused).
  Json many = Json::object();
  for (int i = 0; i < 40; ++i) many["v" + std::to_string(i)] = i;
  auto repeated = query("SELECT id FROM " + table + " WHERE id = :v2 OR id = :v1 OR id = :v2 OR id = :v39 ORDER BY id", many);
  ASSERT_EQ(repeated.status, 200) << repeated.body;
  EXPECT_EQ(repeated.json_body()["data"].dump(), R"([{"id":1},{"id":2}])");

  auto master = client_->post("/connectors/sql/query", Json{{"query", "SELECT 1"}},
                              {{"X-Api-Key", kMasterKey}, {"Authorization", std::string(*headers_.get("Authorization"))}});
  EXPECT_EQ(master.status, 401);
  EXPECT_EQ(master.json_body()["detail"],
            "Master key not allowed for this module. Please use a valid client key.Client key usually starts with "
            "`vx_`.");

  auto unknown = query("SELECT 1", nullptr, {{"x-vaxo-integration", "nope"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json_body()["detail"], "Integration does not exist: No nope account found on sql. Please integrate first.");

  query("DROP TABLE " + table);
}

INSTANTIATE_TEST_SUITE_P(Databases, SqlBackendTest, ::testing::Values("postgresql", "mysql", "sqlite"));

// Saving one identifier many times at once: one save wins, every other one meets the same
// conflict, whether it lost before the store was asked or inside it.
TEST_F(SqlPluginFixture, OneIdentifierSavedAtOnceConflictsTheSameWay) {
  const Json configuration = sqlite_config("race.db", "race");
  std::vector<vaxo_web::Response> answers(30);
  {
    std::vector<std::thread> threads;
    for (auto& answer : answers) threads.emplace_back([&] { answer = save(configuration); });
    for (auto& thread : threads) thread.join();
  }
  int saved = 0;
  for (const auto& answer : answers) {
    if (answer.status == 200) {
      ++saved;
      continue;
    }
    EXPECT_EQ(answer.status, 409) << answer.body;
    EXPECT_EQ(answer.json_body()["detail"],
              "Integration conflict: Account race is already exists on sql integration. To reintegrate, please "
              "remove old integration first.");
  }
  EXPECT_EQ(saved, 1);
}

// ---- refusals -----------------------------------------------------------------------------

using SqlPluginTest = SqlPluginFixture;

TEST_F(SqlPluginTest, WrongPasswordIsRefusedWithoutShowingItAndNothingIsStored) {
  VAXO_REQUIRE_SERVICE(vaxo_test::postgres_url(), "PostgreSQL");
  Json config = sql_test::fields_of(*vaxo_test::postgres_url(), "postgresql");
  config["password"] = "Wr0ng-Pa55word";
  try {
    plugin_->initialize_custom_configuration(config, typed_headers());
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Database connection failed. This could be due to invalid credentials", 0), 0u) << text;
    EXPECT_NE(text.find("password authentication failed"), std::string::npos) << text;
    EXPECT_EQ(text.find("Wr0ng-Pa55word"), std::string::npos);
  }
  auto answer = save(config);
  EXPECT_EQ(answer.status, 400) << answer.body;
  EXPECT_EQ(answer.json_body()["detail"].get<std::string>().rfind("Database connection failed.", 0), 0u) << answer.body;
  EXPECT_EQ(answer.body.find("Wr0ng-Pa55word"), std::string::npos);
  EXPECT_FALSE(plugin_->user_has_integration(typed_headers()));
}

TEST_F(SqlPluginTest, ConfigurationsThatCouldReachLocalResourcesAreRefused) {
  const std::pair<Json, std::string> cases[] = {
      {{{"url", "postgresql://u:p@%2Fvar%2Frun%2Fpostgresql/db"}},
       "Invalid database configuration: Local socket connections are not allowed"},
      {{{"host", "db.example.com"}, {"port", 5432}, {"database", "d"}, {"username", "u"}, {"password", "p"},
        {"driver", "postgresql"}, {"extra_config", {{"sslkey", "/etc/ssl/private/key.pem"}}}},
       "Invalid database configuration: Connection option \"sslkey\" is not allowed"},
      {{{"host", ""}, {"port", 0}, {"database", "../../etc/x.db"}, {"username", ""}, {"password", ""},
        {"driver", "sqlite"}},
       "Invalid database configuration: SQLite database path must lie inside"},
  };
  for (const auto& [config, message] : cases) {
    try {
      plugin_->initialize_custom_configuration(config, typed_headers());
      ADD_FAILURE() << config.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
    }
  }
  EXPECT_FALSE(plugin_->user_has_integration(typed_headers()));
}

TEST_F(SqlPluginTest, ClientMistakesAnswer400WithTheirMessageAndOAuth2Answers501) {
  const std::pair<Json, std::string> refused[] = {
      {{{"url", "postgresql://u:p@%40vaxo/db"}},
       "Invalid database configuration: Local socket connections are not allowed: the host must be a host name or "
       "address"},
      {{{"url", "postgresql://u:p@db.example.com/db?hostaddr=127.0.0.1"}},
       "Invalid database configuration: Connection option \"hostaddr\" is not allowed. Allowed options: sslmode, "
       "connect_timeout, application_name, client_encoding, target_session_attrs, keepalives, keepalives_idle, "
       "keepalives_interval, keepalives_count, gssencmode"},
      // A raw "/" in a password ends the authority: what is read as the port is password text.
      {{{"url", "postgresql://user:Sup3rSecret/word@db/app"}},
       "Invalid database configuration: Could not parse the database URL: Port could not be cast to integer value"},
      // Nothing listens on port 1.
      {{{"url", "mysql://u:Sup3rSecret@127.0.0.1:1/db"}}, "Database connection failed. This could be due to"},
  };
  for (const auto& [config, message] : refused) {
    auto answer = save(config);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(answer.json_body()["detail"].get<std::string>().rfind(message, 0), 0u) << answer.body;
    EXPECT_EQ(answer.body.find("Sup3rSecret"), std::string::npos) << answer.body;
  }

  ASSERT_EQ(save({{"host", ""}, {"port", 0}, {"database", "m.db"}, {"username", ""}, {"password", ""},
                  {"driver", "sqlite"}})
                .status,
            200);
  auto failing = query("SELECT * FROM nowhere");
  EXPECT_EQ(failing.status, 400);
  EXPECT_EQ(failing.json_body()["detail"], "Database error: no such table: nowhere");
  auto unbound = query("SELECT :x");
  EXPECT_EQ(unbound.status, 400);
  EXPECT_EQ(unbound.json_body()["detail"], "Database error: A value is required for bind parameter 'x'");

  auto oauth2 = client_->post("/connectors/sql/integrations",
                              Json{{"auth_type", "oauth2"}, {"callback_url", "https://app.example.com/cb"}}, headers_);
  EXPECT_EQ(oauth2.status, 501) << oauth2.body;
  EXPECT_EQ(oauth2.json_body()["detail"],
            "OAuth2 authorization not supported by this plugin. Provide a custom configuration instead.");
}

TEST_F(SqlPluginTest, InvalidConfigurationAnswers422AndOAuth2IsNotOffered) {
  auto invalid = save(Json{{"host", "h"}});
  EXPECT_EQ(invalid.status, 422) << invalid.body;
  EXPECT_NE(invalid.body.find("port, database, username, password, driver"), std::string::npos) << invalid.body;

  EXPECT_THROW(plugin_->initialize_authorization("https://app.example.com/cb", typed_headers()), std::logic_error);
  auto schema = client_->get("/connectors/sql/auth-schema");
  ASSERT_EQ(schema.status, 200) << schema.body;
  const Json types = schema.json_body()["data"]["supported_auth_types"];
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0]["type"], "custom");
  EXPECT_EQ(types[0]["config"]["title"], "SqlConfig");
  EXPECT_TRUE(types[0]["config"]["properties"].contains("extra_config"));
}

TEST_F(SqlPluginTest, IntegrationRoutesAndTheShownRecordHidesThePassword) {
  Json config = {{"host", ""}, {"port", 0}, {"database", "a.db"}, {"username", "u"}, {"password", "s3cret pw"},
                 {"driver", "sqlite"}, {"identifier", "first"}};
  ASSERT_EQ(save(config).status, 200);
  config["identifier"] = "second";
  config["database"] = "b.db";
  ASSERT_EQ(save(config).status, 200);

  // The first one saved is the default; selection moves it.
  ASSERT_EQ(query("CREATE TABLE marker (v TEXT)").status, 200);
  auto selected = client_->post("/connectors/sql/integrations/second", Json::object(), headers_);
  EXPECT_EQ(selected.json_body()["data"], Json::parse(R"({"success":true})"));
  auto missing_table = query("SELECT v FROM marker");  // b.db has no such table
  EXPECT_EQ(missing_table.status, 400);
  EXPECT_EQ(missing_table.json_body()["detail"], "Database error: no such table: marker");
  auto missing = client_->post("/connectors/sql/integrations/third", Json::object(), headers_);
  EXPECT_EQ(missing.json_body()["data"]["error"],
            "Integration does not exist: No third account found on sql. Please integrate first.");

  auto denied = client_->get("/connectors/sql/integrations/first", headers_);
  EXPECT_EQ(denied.json_body()["data"]["error"], "Client is not authorized to get integrations");

  // A client allowed to read its users' integrations sees the record, password masked.
  auto reader = host_.client_aware_service->create_client("reader", true);
  auto user = host_.user_service->create_user(reader.api_key, "bob@example.com");
  headers_ = {{"X-Api-Key", reader.api_key},
              {"Authorization", "Bearer " + host_.token_service->create_token(user).token}};
  config["identifier"] = "bobs";
  config["database"] = "a.db";
  ASSERT_EQ(save(config).status, 200);
  // The same file name is another file for a user of another client.
  EXPECT_EQ(query("SELECT v FROM marker").json_body()["detail"], "Database error: no such table: marker");
  auto shown = client_->get("/connectors/sql/integrations/bobs", headers_);
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.json_body()["data"]["auth_string"], "sqlite://u:***@:0/a.db");
  EXPECT_EQ(shown.body.find("s3cret"), std::string::npos);

  auto removed = client_->delete_("/connectors/sql/integrations/bobs", headers_);
  EXPECT_EQ(removed.json_body()["data"], Json::parse(R"({"success":true})"));
  EXPECT_EQ(client_->get("/connectors/sql/integration-exists", headers_).json_body()["data"],
            Json::parse(R"({"has_integration":false})"));
}

// ---- SQLite files ----------------------------------------------------------------------------

// Rows go into the body as they are read, and the body is what the rows' value gives: keys in
// snake_case, a name given twice keeping its first place and its last value, text escaped.
TEST_F(SqlPluginTest, RowsAreWrittenAsTheirValueWouldBe) {
  ASSERT_EQ(save({{"host", ""}, {"port", 0}, {"database", "rows.db"}, {"username", ""}, {"password", ""},
                  {"driver", "sqlite"}, {"identifier", "rows"}})
                .status,
            200);
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT 1 AS a, 'x\"y\\z' || char(10) || char(233) AS b, 2.5 AS c, NULL AS d, -9223372036854775808 AS e, "
       "1e300 AS f, x'00ff' AS g",
       R"([{"a":1,"b":"x\"y\\z\né","c":2.5,"d":null,"e":-9223372036854775808,"f":1e+300,"g":"AP8="}])"},
      {"SELECT 1 AS n UNION ALL SELECT 2", R"([{"n":1},{"n":2}])"},
      {"SELECT 1 AS n WHERE 0", "[]"},
      {"SELECT 1 AS UserId, 2 AS user_id, 3 AS Other", R"([{"user_id":2,"other":3}])"},
      {"SELECT 1 AS a, 2 AS a", R"([{"a":2}])"},
      {"CREATE TABLE t (v INTEGER)", R"({"affected_rows":0})"},
  };
  for (const auto& [sql, data] : cases) {
    auto answer = query(sql);
    ASSERT_EQ(answer.status, 200) << sql << ": " << answer.body;
    EXPECT_EQ(answer.body, R"({"data":)" + data + R"(,"meta":null})") << sql;
    EXPECT_EQ(*answer.header("content-type"), "application/json");
  }
}

// Whatever a statement leaves on its connection, the next query answers as a fresh connection
// would.
TEST_F(SqlPluginTest, NothingOfAStatementCarriesIntoTheNextQuery) {
  ASSERT_EQ(save(sqlite_config("kept.db", "kept")).status, 200);
  ASSERT_EQ(query("CREATE TABLE t (v INTEGER)").status, 200);
  struct Case {
    std::string leaves, probe;
    int status;
    std::string answer;  // the data, or the error's detail
  };
  const Case cases[] = {
      {"BEGIN", "ROLLBACK", 400, "Database error: cannot rollback - no transaction is active"},
      {"SAVEPOINT sp", "RELEASE sp", 400, "Database error: no such savepoint: sp"},
      {"CREATE TEMP TABLE scratch (v)", "SELECT count(*) AS n FROM scratch", 400, "Database error: no such table: scratch"},
      {"ATTACH ':memory:' AS extra", "SELECT count(*) AS n FROM extra.sqlite_master", 400,
       "Database error: no such table: extra.sqlite_master"},
      {"PRAGMA foreign_keys = ON", "PRAGMA foreign_keys", 200, R"([{"foreign_keys":0}])"},
      {"INSERT INTO t (v) VALUES (5)", "SELECT last_insert_rowid() AS id, changes() AS c", 200, R"([{"id":0,"c":0}])"},
      {"SELECT 1 AS one", "SELECT count(*) AS n FROM t", 200, R"([{"n":1}])"},
  };
  for (const auto& c : cases) {
    auto left = query(c.leaves);
    ASSERT_EQ(left.status, 200) << c.leaves << ": " << left.body;
    auto probe = query(c.probe);
    EXPECT_EQ(probe.status, c.status) << c.leaves << ": " << probe.body;
    const Json body = probe.json_body();
    EXPECT_EQ(c.status == 200 ? body["data"].dump() : body["detail"].get<std::string>(), c.answer) << c.leaves;
  }
}

// What another connection or program does to the file is what the next query sees: a column
// dropped elsewhere, a file written over in place (same inode, same change counter).
TEST_F(SqlPluginTest, TheNextQuerySeesTheFileAsOthersLeftIt) {
  ASSERT_EQ(save(sqlite_config("shared.db", "shared")).status, 200);
  ASSERT_EQ(query("CREATE TABLE m (id INTEGER, full_name TEXT, email TEXT)").status, 200);
  ASSERT_EQ(query("INSERT INTO m VALUES (1, 'Ann', 'e@x')").status, 200);
  ASSERT_EQ(query("SELECT * FROM m").json_body()["data"].dump(), R"([{"id":1,"full_name":"Ann","email":"e@x"}])");
  const auto shared = file_of("shared.db");
  {
    soci::session other(soci::sqlite3, "db=\"" + shared.string() + "\"");
    other << "ALTER TABLE m DROP COLUMN full_name";
  }
  auto after = query("SELECT * FROM m");
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.json_body()["data"].dump(), R"([{"id":1,"email":"e@x"}])");

  // The same statements give both files the same header; only the row differs.
  ASSERT_EQ(save(sqlite_config("over.db", "over")).status, 200);
  const vaxo_web::Headers over{{"x-vaxo-integration", "over"}};
  ASSERT_EQ(query("CREATE TABLE t (v TEXT)", nullptr, over).status, 200);
  ASSERT_EQ(query("INSERT INTO t VALUES ('old')", nullptr, over).status, 200);
  ASSERT_EQ(query("SELECT v FROM t", nullptr, over).json_body()["data"].dump(), R"([{"v":"old"}])");
  const auto replacement = dir_ / "replacement.db";
  {
    soci::session made(soci::sqlite3, "db=\"" + replacement.string() + "\"");
    made << "CREATE TABLE t (v TEXT)";
    made << "INSERT INTO t VALUES ('new')";
  }
  const auto file = file_of("over.db");
  struct stat before{}, written{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  {
    std::ifstream in(replacement, std::ios::binary);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  }
  ASSERT_EQ(::stat(file.c_str(), &written), 0);
  ASSERT_EQ(written.st_ino, before.st_ino);
  EXPECT_EQ(query("SELECT v FROM t", nullptr, over).json_body()["data"].dump(), R"([{"v":"new"}])");
  ASSERT_EQ(query("INSERT INTO t VALUES ('added')", nullptr, over).status, 200);
  soci::session check(soci::sqlite3, "db=\"" + file.string() + "\"");
  std::vector<std::string> values(4);
  check << "SELECT v FROM t ORDER BY rowid", soci::into(values);
  EXPECT_EQ(values, (std::vector<std::string>{"new", "added"}));
}

// A name in subfolders of the user's folder is saved and used as written: the folders are made.
TEST_F(SqlPluginTest, ANameInSubfoldersIsSavedAndQueried) {
  auto saved = save(sqlite_config("reports/2024/q1.db", "q1"));
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_EQ(query("CREATE TABLE t (v TEXT)").status, 200);
  EXPECT_EQ(file_of("q1.db").parent_path().filename(), "2024");
  EXPECT_EQ(query("SELECT count(*) AS n FROM t").json_body()["data"], Json::parse(R"([{"n":0}])"));
}

// The path is checked against the root on every query: a file or folder moved away, a link
// left in its place, is not followed.
TEST_F(SqlPluginTest, TheRootCheckRunsOnEveryQuery) {
  const auto outside = dir_ / "outside";
  std::filesystem::create_directories(outside);
  using Move = std::function<void(const std::filesystem::path& file)>;
  const std::pair<Move, std::string> cases[] = {
      // Another file under the same name: the query sees the new one.
      {[](const auto& file) { std::filesystem::rename(file, file.string() + ".old"); },
       "Database error: no such table: marker"},
      // The file moved outside the root, a link left in its place.
      {[&](const auto& file) {
         std::filesystem::rename(file, outside / "moved.db");
         std::filesystem::create_symlink(outside / "moved.db", file);
       },
       "Query execution error: SQLite database path must lie inside the configured SQLite folder"},
      // The user's whole folder moved outside, a link left in its place.
      {[&](const auto& file) {
         const auto folder = file.parent_path();
         std::filesystem::rename(folder, outside / "folder");
         std::filesystem::create_directory_symlink(outside / "folder", folder);
       },
       "Query execution error: SQLite database path must lie inside the configured SQLite folder"},
  };
  int n = 0;
  for (const auto& [move, detail] : cases) {
    const std::string name = "f" + std::to_string(++n);
    ASSERT_EQ(save(sqlite_config(name + ".db", name)).status, 200);
    const vaxo_web::Headers which{{"x-vaxo-integration", name}};
    ASSERT_EQ(query("CREATE TABLE marker (v TEXT)", nullptr, which).status, 200);
    ASSERT_EQ(query("INSERT INTO marker VALUES ('kept')", nullptr, which).status, 200);
    ASSERT_EQ(query("SELECT v FROM marker", nullptr, which).json_body()["data"], Json::parse(R"([{"v":"kept"}])"));
    move(file_of(name + ".db"));
    auto again = query("SELECT v FROM marker", nullptr, which);
    EXPECT_EQ(again.status, 400) << name << ": " << again.body;
    EXPECT_EQ(again.json_body()["detail"], detail) << name;
  }
}

TEST_F(SqlPluginTest, NoIntegrationGivesNotFound) {
  auto r = query("SELECT 1");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json_body()["detail"], "Integration does not exist: No DEFAULT account found on sql. Please integrate first.");
}

}  // namespace
