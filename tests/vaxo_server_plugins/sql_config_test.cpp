// The SQL plug-in's configuration record, URL handling, connection targets (what a URL may
// reach) and the input rules of query execution. No database server needed.
#include <gtest/gtest.h>

#include "vaxo_core/exceptions.h"
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "support/log_capture.h"
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/sql/config.h"
#include "vaxo_server_plugins/sql/plugin.h"
#include "vaxo_server_plugins/sql/service/engine.h"
#include "vaxo_server_plugins/sql/service/query.h"
#include "vaxo_server_plugins/sql/service/url.h"

namespace {

using vaxo_model::Json;
using vaxo_server_plugins::sql::SqlConfig;
namespace service = vaxo_server_plugins::sql::service;
using service::SqlUrlService;

std::string config_error(const Json& configuration) {
  try {
    SqlConfig::from_configuration(configuration);
  } catch (const vaxo_model::ValidationError& e) {
    return e.errors().at(0).msg;
  }
  return "";
}

TEST(SqlConfigTest, RecordCheckMessages) {
  const std::string fields = "When 'url' is not provided, the following fields are required: ";
  struct Case {
    Json configuration;
    std::string message;  // "" passes; else contained in the error
  } cases[] = {
      {Json::object(), fields + "host, port, database, username, password, driver"},
      {{{"url", ""}, {"host", "h"}}, fields + "port, database, username, password, driver"},
      {{{"password", "p"}, {"driver", "d"}, {"port", 1}, {"username", "u"}, {"host", "h"}}, fields + "database"},
      {{{"host", ""}, {"port", 0}, {"database", ""}, {"username", ""}, {"password", ""}, {"driver", ""}}, ""},
      {{{"url", "postgresql://u:p@db.example.com:5432/app"}}, ""},
      {{{"url", "postgresql://h:99999999/x"}, {"unknown", 1}}, ""},  // port not read here
      {{{"url", "no-colon-at-all"}}, "Database URL must include a protocol (e.g., postgresql://)"},
      {{{"url", "postgresql:///only-path"}}, "Database URL must include a hostname"},
      {{{"url", "localhost:5432/db"}}, "Database URL must include a hostname"},
      {{{"url", "1host:5432/db"}}, "Database URL must include a protocol (e.g., postgresql://)"},
      {{{"url", "postgresql://[::1/x"}}, "Invalid IPv6 URL"},
      // The hostname rule holds for SQLite too; the message names the field form that works.
      {{{"url", "sqlite:///file.db"}},
       "Database URL must include a hostname; a SQLite database is given as fields, not as a URL: driver "
       "\"sqlite\", host \"\", port 0, username \"\", password \"\" and database \"<file name>\""},
  };
  for (const auto& c : cases) {
    const std::string error = config_error(c.configuration);
    if (c.message.empty()) EXPECT_EQ(error, "") << c.configuration.dump();
    else EXPECT_NE(error.find(c.message), std::string::npos) << c.configuration.dump() << " -> " << error;
  }
  EXPECT_NE(config_error({{"port", "5432x"}, {"url", "postgresql://h/x"}}), "");  // wrong type
}

TEST(SqlConfigTest, SchemaListsTheNineFieldsInOrderNoneRequired) {
  const Json schema = vaxo_model::json_schema<SqlConfig>();
  std::vector<std::string> names;
  for (const auto& [name, _] : schema["properties"].items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"url", "host", "port", "database", "username", "password", "driver",
                                             "identifier", "extra_config"}));
  EXPECT_FALSE(schema.contains("required") && !schema["required"].empty());
}

TEST(SqlUrlServiceTest, CredentialEncoding) {
  EXPECT_EQ(SqlUrlService::encode_credentials(std::nullopt), "");
  EXPECT_EQ(SqlUrlService::encode_credentials(""), "");
  EXPECT_EQ(SqlUrlService::encode_credentials("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(SqlUrlService::encode_credentials("p@s:s/w%rd é+"), "p%40s%3As%2Fw%25rd%20%C3%A9%2B");
}

TEST(SqlUrlServiceTest, EncodeUrlCredentials) {
  const std::pair<std::string, std::string> cases[] = {
      {"postgresql://Host:5432/DB", "postgresql://Host:5432/DB"},  // no "@": unchanged
      {"PostgreSQL://user:p@ss@HOST:05432/db?x=1#", "postgresql://user:p%40ss@host:5432/db?x=1"},
      {"mysql://user@h/db", "mysql://user:@h/db"},
      {"mysql://:secret@h:0/db", "mysql://:secret@h/db"},
      {"mysql://u%40x:p%2fw@h/db", "mysql://u%40x:p%2Fw@h/db"},
      {"mysql://u:p@h:99999/db", "mysql://u:p@h:99999/db"},  // unreadable port: unchanged
      {"postgresql://u:p@[::1]:5432/db", "postgresql://u:p@[::1]:5432/db"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(SqlUrlService::encode_url_credentials(in), out) << in;
    EXPECT_EQ(SqlUrlService::build_safe_url(out), SqlUrlService::encode_url_credentials(out)) << out;
    EXPECT_EQ(SqlUrlService::encode_url_credentials(out), out) << "applying twice changes nothing: " << out;
  }
}

// A query's URL read once where it carries no credentials: the same target, or the same
// refusal, as the safe URL read afresh.
TEST(SqlEngineTest, SafeConnectionIsTheSafeUrlsConnection) {
  ::unsetenv("VAXO_SQLITE_ROOT");
  const auto outcome = [](auto resolve) {
    try {
      const service::ConnectionTarget t = resolve();
      return t.connection_string + " | " + t.password;
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  };
  for (const std::string url : {"postgresql://Host:5432/DB", "PostgreSQL://user:p@ss@HOST:05432/db?sslmode=require",
                                "mysql://u%40x:p%2fw@h/db", "mysql://:secret@h:0/db", "mysql://u:p@h:99999/db",
                                "postgresql://h:99999/db", "postgresql://u:p@[::1]:5432/db", "mysql://h/db?x=1",
                                "oracle://h/db", "://h", "postgresql://[::1/db", "sqlite:///a.db", "sqlite://", ""}) {
    EXPECT_EQ(outcome([&] { return service::resolve_safe_connection(url); }),
              outcome([&] { return service::resolve_connection(SqlUrlService::build_safe_url(url)); }))
        << url;
  }
}

TEST(SqlUrlServiceTest, UrlFromFieldsAndConfigurationHash) {
  auto fields = SqlConfig::from_configuration({{"host", "DB.example.com"},
                                               {"port", 5432},
                                               {"database", "app"},
                                               {"username", "al ice"},
                                               {"password", "p@ss/w"},
                                               {"driver", "postgresql+psycopg2"},
                                               {"extra_config", {{"sslmode", "require"}, {"application_name", "a b"}}}});
  EXPECT_EQ(SqlUrlService::build_url_from_config(fields),
            "postgresql+psycopg2://al%20ice:p%40ss%2Fw@DB.example.com:5432/app?sslmode=require&application_name=a+b");
  EXPECT_EQ(SqlUrlService::build_configuration_hash(fields), "postgresql+psycopg2:DB.example.com:5432:al ice:app");

  auto url = SqlConfig::from_configuration(
      {{"url", "MySQL://Bob%20B:pw@DB.example.com//shop/x"}, {"extra_config", {{"charset", "utf8"}}}});
  EXPECT_EQ(SqlUrlService::build_url_from_config(url), "mysql://Bob%20B:pw@db.example.com//shop/x");
  EXPECT_EQ(SqlUrlService::build_configuration_hash(url), "mysql:db.example.com:None:Bob B:shop/x");

  auto named = SqlConfig::from_configuration({{"url", "postgresql://u:p@h/db"}, {"identifier", "work"}});
  EXPECT_EQ(SqlUrlService::build_configuration_hash(named), "work");
  auto bad_port = SqlConfig::from_configuration({{"url", "postgresql://u:secret@h:70000/db"}});
  EXPECT_EQ(SqlUrlService::build_configuration_hash(bad_port), "None:None:None:None:None");
  EXPECT_EQ(SqlUrlService::parse_url_for_hash("postgresql://h/").dump(),
            R"({"driver":"postgresql","host":"h","port":null,"username":null,"database":""})");
}

TEST(SqlEngineTest, ConnectionTargetsQuoteValuesAndRefuseWhatCouldReachLocalResources) {
  ::unsetenv("VAXO_SQLITE_ROOT");
  ::unsetenv("VAXO_SQL_CONNECT_TIMEOUT");
  ::unsetenv("VAXO_SQL_STATEMENT_TIMEOUT");
  auto pg = service::resolve_connection("postgresql+psycopg2://us%27er:p%27w%20x@db.example.com:6543/app?sslmode=require");
  EXPECT_EQ(pg.backend, service::Backend::postgresql);
  EXPECT_EQ(pg.connection_string,
            "host='db.example.com' port=6543 dbname='app' user='us\\'er' password='p\\'w x' connect_timeout=10 "
            "options='-c statement_timeout=300000 -c DateStyle=ISO' passfile='/dev/null/none' "
            "sslcert='/dev/null/none' sslkey='/dev/null/none' sslmode='require'");
  // The URL's read and write time-outs cannot pass the statement time-out.
  ::setenv("VAXO_SQL_STATEMENT_TIMEOUT", "30", 1);
  auto my = service::resolve_connection(
      "mariadb://u:pw@localhost/shop?charset=utf8mb4&connect_timeout=3&read_timeout=5&write_timeout=600");
  EXPECT_EQ(my.connection_string,
            "host='127.0.0.1' db='shop' user='u' password='pw' connect_timeout=3 read_timeout=5 write_timeout=30 "
            "charset='utf8mb4'");
  ::unsetenv("VAXO_SQL_STATEMENT_TIMEOUT");

  const std::pair<std::string, std::string> refused[] = {
      {"oracle://u:p@h/db", "Unsupported database dialect: oracle"},
      {"postgresql+nosuch://u:p@h/db", "Unsupported database driver"},
      {"postgresql://u:p@%2Fvar%2Frun%2Fpostgresql/db", "Local socket connections are not allowed"},
      {"postgresql://u:p@h/db?host=/var/run/postgresql", "Connection option \"host\" is not allowed"},
      {"postgresql://u:p@h/db?sslrootcert=/etc/passwd", "Connection option \"sslrootcert\" is not allowed"},
      {"postgresql://u:p@h/db?hostaddr=10.0.0.1", "Connection option \"hostaddr\" is not allowed"},
      {"postgresql://u:p@h/db?service=prod", "Connection option \"service\" is not allowed"},
      {"postgresql://u:p@h/db?passfile=/root/.pgpass", "Connection option \"passfile\" is not allowed"},
      {"postgresql://u:p@h/db?sslkey=/etc/ssl/private/k.pem", "Connection option \"sslkey\" is not allowed"},
      {"postgresql://u:p@h/db?options=-c%20statement_timeout%3D0", "Connection option \"options\" is not allowed"},
      {"mysql://u:p@h/db?local_infile=1", "Connection option \"local_infile\" is not allowed"},
      {"mysql://u:p@h/db?unix_socket=/tmp/x", "is not allowed"},
      {"mysql://u:it%27s@h/db", "may not contain a single quote"},
      {"postgresql://u:p@/db", "must include a hostname"},
      {"sqlite:///tmp/x.db", "SQLite databases are not enabled on this server (VAXO_SQLITE_ROOT is not set)"},
  };
  for (const auto& [url, message] : refused) {
    try {
      service::resolve_connection(url);
      ADD_FAILURE() << "accepted " << url;
    } catch (const service::ArgumentError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << url << " -> " << e.what();
    }
  }

  ::setenv("VAXO_SQL_CONNECT_TIMEOUT", "4", 1);
  EXPECT_EQ(service::connect_timeout(), std::chrono::seconds(4));
  // A larger value from the URL cannot stretch the server's limit.
  EXPECT_NE(service::resolve_connection("postgresql://h/db?connect_timeout=600").connection_string.find(
                "connect_timeout=4"),
            std::string::npos);
  // Read as the start-up check reads it: blanks around the number are no part of it, and a value
  // the check refuses is refused here too, never replaced by the default.
  ::setenv("VAXO_SQL_CONNECT_TIMEOUT", " 6 ", 1);
  EXPECT_EQ(service::connect_timeout(), std::chrono::seconds(6));
  ::setenv("VAXO_SQL_CONNECT_TIMEOUT", "nonsense", 1);
  EXPECT_THROW(service::connect_timeout(), vaxo_core::ConfigurationError);
  ::unsetenv("VAXO_SQL_CONNECT_TIMEOUT");
}

TEST(SqlEngineTest, HostMustBeADnsNameOrAnAddressLiteralOnEveryBackend) {
  struct Case {
    std::string host;  // as written in the URL
    bool allowed;
  } cases[] = {
      {"db.example.com", true},
      {"DB-1.internal.", true},
      {"my_db", true},
      {"10.0.0.7", true},
      {"[::1]", true},
      {"[2001:db8::5]", true},
      {"%40vaxo", false},  // libpq: the abstract unix socket "@vaxo"
      {"%40", false},
      {"%2Ftmp", false},
      {"h1,h2", false},  // libpq: a list of hosts
      {"h1%2Ch2", false},
      {"h%20x", false},
      {"h%00x", false},
      {"h%0Ax", false},
      {"-h", false},
      {"a..b", false},
      {"%2E", false},
      {"h%3Dx", false},
      {"h'x", false},
      {"[fe80::1%25eth0]", false},
      {"[::1%2F]", false},
      {std::string(64, 'a') + ".example.com", false},
  };
  for (const char* scheme : {"postgresql", "mysql", "mariadb"}) {
    for (const auto& c : cases) {
      const std::string url = std::string(scheme) + "://u:p@" + c.host + ":5432/db";
      if (c.allowed) {
        EXPECT_NO_THROW(service::resolve_connection(url)) << url;
        continue;
      }
      try {
        service::resolve_connection(url);
        ADD_FAILURE() << "accepted " << url;
      } catch (const std::invalid_argument&) {
      }
    }
  }
}

class SqliteRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-sql-XXXXXX").string();
    base_ = ::mkdtemp(pattern.data());
    root_ = base_ / "root";
    std::filesystem::create_directories(root_ / "sub");
    ::setenv("VAXO_SQLITE_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VAXO_SQLITE_ROOT");
    std::filesystem::remove_all(base_);
  }
  std::filesystem::path base_, root_;
};

TEST_F(SqliteRootTest, FilesMustLieInsideTheRootSymlinksResolved) {
  std::filesystem::create_directory_symlink(base_, root_ / "escape");
  for (const std::string& url : {"sqlite:///" + (base_ / "outside.db").string(), std::string("sqlite:///../outside.db"),
                                std::string("sqlite:///escape/outside.db"), std::string("sqlite://host/x.db"),
                                std::string("sqlite:///x.db?mode=ro")}) {
    EXPECT_THROW(service::resolve_connection(url), service::ArgumentError) << url;
  }
  EXPECT_EQ(service::resolve_connection("sqlite:///sub/a.db").connection_string,
            "db=\"" + (std::filesystem::canonical(root_) / "sub/a.db").string() + "\" timeout=10 vfs=unix-placed");
  EXPECT_EQ(service::resolve_connection("sqlite:///" + (root_ / "b.db").string()).connection_string.substr(0, 4),
            "db=\"");
  EXPECT_EQ(service::resolve_connection("sqlite://").connection_string, "db=\":memory:\" timeout=10");

  // A SQLite URL with a host is refused with the form that works.
  try {
    service::resolve_connection("sqlite://localhost/file.db");
    ADD_FAILURE();
  } catch (const service::ArgumentError& e) {
    EXPECT_NE(std::string(e.what()).find("driver \"sqlite\", host \"\", port 0"), std::string::npos) << e.what();
  }
  // A root folder that is not there is named by its setting (never by its value).
  ::setenv("VAXO_SQLITE_ROOT", (base_ / "missing").c_str(), 1);
  try {
    service::resolve_connection("sqlite:///a.db");
    ADD_FAILURE();
  } catch (const service::ArgumentError& e) {
    EXPECT_NE(std::string(e.what()).find("the folder named by VAXO_SQLITE_ROOT does not exist"), std::string::npos)
        << e.what();
    EXPECT_EQ(std::string(e.what()).find(base_.string()), std::string::npos) << e.what();
  }
  {
    vaxo_test::LogCapture log;
    vaxo_server_plugins::sql::warn_if_sqlite_root_missing();  // what `vaxo serve` says at start
    EXPECT_NE(log.text().find("VAXO_SQLITE_ROOT names a folder that does not exist (" + (base_ / "missing").string() +
                              "): SQLite connections will be refused"),
              std::string::npos)
        << log.text();
  }
  ::setenv("VAXO_SQLITE_ROOT", root_.c_str(), 1);
  {
    vaxo_test::LogCapture log;
    vaxo_server_plugins::sql::warn_if_sqlite_root_missing();
    EXPECT_EQ(log.text(), "");
  }

  // Outside the root nothing is created.
  EXPECT_THROW(service::query_sql("sqlite:///../outside.db", "CREATE TABLE t (x int)"), std::invalid_argument);
  EXPECT_FALSE(std::filesystem::exists(base_ / "outside.db"));
}

TEST_F(SqliteRootTest, QueryAnswersRowsInColumnOrderOrTheCount) {
  const std::string url = "sqlite:///sub/q.db";
  EXPECT_EQ(service::query_sql(url, "CREATE TABLE t (zeta INTEGER, alpha TEXT, mid REAL)"),
            Json::parse(R"({"affected_rows":0})"));
  EXPECT_EQ(service::query_sql(url, "INSERT INTO t VALUES (:a, :b, :c), (2, 'two', NULL)",
                               Json{{"a", 1}, {"b", "o'ne"}, {"c", 1.5}, {"unused", true}}),
            Json::parse(R"({"affected_rows":2})"));
  EXPECT_EQ(service::query_sql(url, "SELECT zeta, alpha, mid FROM t ORDER BY zeta").dump(),
            R"([{"zeta":1,"alpha":"o'ne","mid":1.5},{"zeta":2,"alpha":"two","mid":null}])");
  EXPECT_EQ(service::query_sql(url, "SELECT * FROM t WHERE zeta > :n", Json{{"n", 5}}), Json::array());
  EXPECT_EQ(service::query_sql(url, "UPDATE t SET alpha = 'x' WHERE zeta > 10", Json::object()),
            Json::parse(R"({"affected_rows":0})"));
  // A value is bound, never written into the text.
  EXPECT_EQ(service::query_sql(url, "SELECT zeta FROM t WHERE alpha = :v", Json{{"v", "x' OR '1'='1"}}), Json::array());
  EXPECT_EQ(service::query_sql(url, "SELECT count(*) AS n FROM t")[0].begin().key(), "n");
  // A name the text uses needs a value (SQLite alone would run it with NULL); quoted text and
  // casts hold no names.
  for (const auto& variables : {Json(nullptr), Json{{"b", "y"}}}) {
    try {
      service::query_sql(url, "UPDATE t SET alpha = :b WHERE zeta = :a", variables);
      ADD_FAILURE() << variables.dump();
    } catch (const service::DatabaseError& e) {
      EXPECT_STREQ(e.what(), "Database error: A value is required for bind parameter 'a'");
    }
  }
  EXPECT_EQ(service::query_sql(url, "SELECT alpha FROM t WHERE alpha = 'a:b' AND zeta = CAST('2' AS INTEGER)"),
            Json::parse(R"([])"));
  EXPECT_EQ(service::query_sql(url, "SELECT zeta FROM t WHERE alpha = 'two'"), Json::parse(R"([{"zeta":2}])"));
}

// The rows' keys as the answer converted them before it had a row writer of its own: each row
// rebuilt with nlohmann's operator[] and the snake_case keys (a key that comes out twice keeps
// its first place and its last value).
Json converted_the_old_way(const Json& rows) {
  Json out = Json::array();
  for (const Json& row : rows) {
    Json converted = Json::object();
    for (auto it = row.begin(); it != row.end(); ++it) converted[vaxo_core::to_snake_case(it.key())] = it.value();
    out.push_back(std::move(converted));
  }
  return out;
}

// Both roads of an answer's rows on a table of column names: the rows as a value (a name given
// twice keeps its first place and its last value, as operator[] places it) and the rows written
// straight into the body (that value with its keys converted as the answer converts them),
// over two rows, few columns and many.
TEST_F(SqliteRootTest, ColumnNamesComeOutAsTheirValueAndItsConversionGiveThem) {
  std::vector<std::vector<std::string>> cases = {
      {"a", "b"},                        // nothing to change: written as they are
      {"UserId", "HTMLUrl", "a1B"},      // capitals
      {"a", "b", "a"},                   // a name given twice
      {"UserId", "user_id", "Other"},    // the same name once converted
      {"A", "a", "A"},                   // twice, and again once converted: the first member's place, "a"'s value
      {"", "X", ""},                     // the empty name
      {"\xc3\x91" "ame", "\xc3\x89t\xc3\xa9X", "\xc3\xb1" "ame"},  // letters beyond ASCII stay
      {"q\"Uote", "tab\tX", "back\\Slash"},  // written with escapes
  };
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back((i % 3 == 0 ? "Col" : "col") + std::to_string(i % 12));
  cases.push_back(many);
  for (const auto& names : cases) {
    std::string select;
    Json expected = Json::array();
    for (int row = 0; row < 2; ++row) {
      if (row != 0) select += " UNION ALL ";
      select += "SELECT ";
      Json object = Json::object();
      for (std::size_t column = 0; column < names.size(); ++column) {
        std::string quoted;
        for (const char c : names[column]) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        const int value = row * 100 + static_cast<int>(column);
        select += (column != 0 ? ", " : "") + std::to_string(value) + " AS \"" + quoted + "\"";
        object[names[column]] = value;
      }
      expected.push_back(std::move(object));
    }
    const std::string url = "sqlite://";
    EXPECT_EQ(service::query_sql(url, select).dump(), expected.dump()) << select;
    service::QueryAnswer answer = service::query_answer(url, select);
    ASSERT_TRUE(answer.writes_text());
    std::string written;
    answer.write(written);
    EXPECT_EQ(written, converted_the_old_way(expected).dump(-1, ' ', false, Json::error_handler_t::replace)) << select;
  }
}

TEST_F(SqliteRootTest, EachUserHasAFolderOfTheirOwn) {
  const service::DatabaseOwner alice{"0b7e4f2c-1111-4a4a-9c9c-000000000001", "5d1c2e3f-2222-4b4b-8d8d-000000000002"};
  const service::DatabaseOwner bob{"0b7e4f2c-3333-4a4a-9c9c-000000000003", "5d1c2e3f-2222-4b4b-8d8d-000000000002"};
  service::query_sql("sqlite:///data.db", "CREATE TABLE secret (v TEXT)", std::nullopt, &alice);
  service::query_sql("sqlite:///data.db", "INSERT INTO secret VALUES ('alice only')", std::nullopt, &alice);
  // The same name in another client's user's configuration is another file.
  EXPECT_EQ(service::query_sql("sqlite:///data.db", "SELECT name FROM sqlite_master", std::nullopt, &bob), Json::array());
  const auto alice_file = std::filesystem::canonical(root_) / alice.client_id / alice.user_id / "data.db";
  EXPECT_TRUE(std::filesystem::exists(alice_file));
  EXPECT_TRUE(std::filesystem::exists(root_ / bob.client_id / bob.user_id / "data.db"));
  EXPECT_EQ(std::filesystem::status(alice_file.parent_path()).permissions(), std::filesystem::perms::owner_all);

  // An absolute path works inside one's own folder only.
  const std::string absolute = "sqlite:///" + alice_file.string();
  EXPECT_EQ(service::query_sql(absolute, "SELECT v FROM secret", std::nullopt, &alice),
            Json::parse(R"([{"v":"alice only"}])"));
  for (const std::string& url : {absolute, std::string("sqlite:///../../") + alice.client_id + "/" + alice.user_id +
                                               "/data.db",
                                 "sqlite:///" + (root_ / "sub" / "x.db").string(), std::string("sqlite:///file:x.db")}) {
    EXPECT_THROW(service::resolve_connection(url, &bob), service::ArgumentError) << url;
  }
  const service::DatabaseOwner odd{"../..", "x"};
  EXPECT_THROW(service::resolve_connection("sqlite:///data.db", &odd), service::ArgumentError);
}

// Folders a name asks for are made inside the user's folder, for the owner alone; never
// outside it, whether through "..", a link, or an absolute name.
TEST_F(SqliteRootTest, MissingSubfoldersAreMadeInsideTheUsersFolderOnly) {
  const service::DatabaseOwner owner{"0b7e4f2c-1111-4a4a-9c9c-000000000001", "5d1c2e3f-2222-4b4b-8d8d-000000000002"};
  const auto mine = std::filesystem::canonical(root_) / owner.client_id / owner.user_id;
  EXPECT_EQ(service::query_sql("sqlite:///reports/2024/./q1.db", "CREATE TABLE t (x INTEGER)", std::nullopt, &owner),
            Json::parse(R"({"affected_rows":0})"));
  EXPECT_TRUE(std::filesystem::is_regular_file(mine / "reports/2024/q1.db"));
  for (const auto& folder : {mine, mine / "reports", mine / "reports/2024"})
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all) << folder;
  // The same file by its absolute name, and through a link that stays inside.
  std::filesystem::create_directory_symlink(mine / "reports", mine / "alias");
  for (const std::string& url : {"sqlite:///" + (mine / "reports/2024/q1.db").string(),
                                 std::string("sqlite:///alias/2024/q1.db"), std::string("sqlite:///reports/x/../2024/q1.db")})
    EXPECT_EQ(service::query_sql(url, "SELECT count(*) AS n FROM t", std::nullopt, &owner), Json::parse(R"([{"n":0}])"))
        << url;

  const auto outside = base_ / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directory_symlink(outside, mine / "out");
  std::string deep;  // longer than SQLite opens
  for (int i = 0; i < 30; ++i) deep += "abcdefghijklmnopqrst/";
  for (const std::string& url :
       {std::string("sqlite:///out/new/x.db"), std::string("sqlite:///reports/../../other/x.db"),
        std::string("sqlite:///new/../../../../outside/new/x.db"), "sqlite:///" + (outside / "new/x.db").string(),
        "sqlite:///" + (root_ / "elsewhere/x.db").string(), "sqlite:///" + deep + "x.db"}) {
    EXPECT_THROW(service::query_sql(url, "CREATE TABLE t (x INTEGER)", std::nullopt, &owner), std::invalid_argument)
        << url;
  }
  EXPECT_FALSE(std::filesystem::exists(outside / "new"));
  EXPECT_FALSE(std::filesystem::exists(mine.parent_path() / "other"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "elsewhere"));
  EXPECT_FALSE(std::filesystem::exists(mine / "abcdefghijklmnopqrst"));
}

// A file that is there already is taken by its own name only when no part of it is a link: a
// link to a folder or to a file is resolved like a new name, and leads nowhere outside.
TEST_F(SqliteRootTest, ExistingFilesThroughLinksAreResolvedLikeNewNames) {
  const service::DatabaseOwner owner{"0b7e4f2c-1111-4a4a-9c9c-000000000001", "5d1c2e3f-2222-4b4b-8d8d-000000000002"};
  const auto mine = std::filesystem::canonical(root_) / owner.client_id / owner.user_id;
  service::query_sql("sqlite:///kept/a.db", "CREATE TABLE t (x INTEGER)", std::nullopt, &owner);
  const auto outside = base_ / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::copy_file(mine / "kept/a.db", outside / "x.db");
  std::filesystem::create_directory_symlink(outside, mine / "out");
  std::filesystem::create_symlink(outside / "x.db", mine / "leak.db");
  std::filesystem::create_symlink(mine / "kept/a.db", mine / "kept/alias.db");
  std::filesystem::create_directory_symlink(mine / "kept", mine / "shelf");

  const struct {
    std::string url;
    std::string file;  // empty: refused
  } cases[] = {
      {"sqlite:///kept/a.db", (mine / "kept/a.db").string()},
      {"sqlite:///" + (mine / "kept/a.db").string(), (mine / "kept/a.db").string()},
      {"sqlite:///kept/alias.db", (mine / "kept/a.db").string()},
      {"sqlite:///shelf/a.db", (mine / "kept/a.db").string()},
      {"sqlite:///out/x.db", ""},
      {"sqlite:///leak.db", ""},
      {"sqlite:///shelf/../out/x.db", ""},
  };
  for (const auto& c : cases) {
    if (c.file.empty()) {
      EXPECT_THROW(service::resolve_connection(c.url, &owner), service::ArgumentError) << c.url;
      continue;
    }
    EXPECT_EQ(service::resolve_connection(c.url, &owner).connection_string.substr(0, c.file.size() + 5),
              "db=\"" + c.file + "\"")
        << c.url;
    EXPECT_EQ(service::query_sql(c.url, "SELECT count(*) AS n FROM t", std::nullopt, &owner), Json::parse(R"([{"n":0}])"))
        << c.url;
  }
  // Changes made through the file's own name are kept in it.
  service::query_sql("sqlite:///kept/a.db", "INSERT INTO t VALUES (1)", std::nullopt, &owner);
  EXPECT_EQ(service::query_sql("sqlite:///shelf/alias.db", "SELECT x FROM t", std::nullopt, &owner),
            Json::parse(R"([{"x":1}])"));

  // A folder's name is no file to open, and the answer says so.
  try {
    service::query_sql("sqlite:///kept", "SELECT 1", std::nullopt, &owner);
    ADD_FAILURE();
  } catch (const service::DatabaseError& e) {
    EXPECT_STREQ(e.what(), "Database error: Cannot establish connection to the database. unable to open database file");
  }
}

// While a call writes, the files SQLite keeps beside a database (a rollback journal; a WAL
// database's -wal and -shm) lie beside the database's own file in the owner's folder, whichever
// name the call gave it, and nowhere else.
TEST_F(SqliteRootTest, JournalsLieBesideTheDatabasesOwnFileWhileACallHoldsThem) {
  const service::DatabaseOwner owner{"0b7e4f2c-1111-4a4a-9c9c-000000000001", "5d1c2e3f-2222-4b4b-8d8d-000000000002"};
  const auto mine = std::filesystem::canonical(root_) / owner.client_id / owner.user_id;
  service::query_sql("sqlite:///kept/a.db", "CREATE TABLE t (x INTEGER)", std::nullopt, &owner);
  std::filesystem::create_symlink(mine / "kept/a.db", mine / "kept/alias.db");
  std::filesystem::create_directory_symlink(mine / "kept", mine / "shelf");
  // Long enough a write for the files to be seen while it runs.
  const std::string slow_write =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1500000) INSERT INTO t SELECT x FROM c";
  const auto kept_beside = [](const std::filesystem::path& entry) {
    const std::string name = entry.filename().string();
    return name.ends_with("-journal") || name.ends_with("-wal") || name.ends_with("-shm");
  };
  // Every such file seen anywhere under the test's folder while `url` takes the write.
  const auto seen_during = [&](const std::string& url) {
    std::set<std::string> seen;
    auto call = std::async(std::launch::async, [&] { return service::query_sql(url, slow_write, std::nullopt, &owner); });
    while (call.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(base_, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (kept_beside(it->path())) seen.insert(it->path().string());
      }
    }
    EXPECT_EQ(call.get(), Json::parse(R"({"affected_rows":1500000})")) << url;
    return seen;
  };
  const std::string file = (mine / "kept/a.db").string();
  const std::vector<std::string> names = {"sqlite:///kept/a.db", "sqlite:///shelf/alias.db", "sqlite:///kept/alias.db",
                                          "sqlite:///" + (mine / "shelf/a.db").string()};
  for (const auto& url : names) EXPECT_EQ(seen_during(url), std::set<std::string>{file + "-journal"}) << url;
  EXPECT_EQ(service::query_sql("sqlite:///kept/a.db", "PRAGMA journal_mode = wal", std::nullopt, &owner),
            Json::parse(R"([{"journal_mode":"wal"}])"));
  for (const auto& url : names)
    EXPECT_EQ(seen_during(url), (std::set<std::string>{file + "-shm", file + "-wal"})) << url;
}

// The root is resolved once for its setting, yet a folder put in its place, a link re-pointed,
// or a root taken away is seen by the next query: a setting through a link, and one that names
// the folder itself.
TEST_F(SqliteRootTest, TheKeptRootFollowsWhatTheSettingNames) {
  const service::DatabaseOwner owner{"0b7e4f2c-1111-4a4a-9c9c-000000000001", "5d1c2e3f-2222-4b4b-8d8d-000000000002"};
  const auto count = [&] { return service::query_sql("sqlite:///a.db", "SELECT count(*) AS n FROM t", std::nullopt, &owner); };
  for (const bool through_link : {true, false}) {
    SCOPED_TRACE(through_link ? "setting through a link" : "setting naming the folder");
    const auto root = base_ / (through_link ? "root" : "plain-root");
    const auto old = base_ / (through_link ? "old" : "plain-old");
    const auto setting = through_link ? base_ / "link" : root;
    std::filesystem::create_directories(root);
    if (through_link) std::filesystem::create_directory_symlink(root, setting);
    ::setenv("VAXO_SQLITE_ROOT", setting.c_str(), 1);
    service::query_sql("sqlite:///a.db", "CREATE TABLE t (x INTEGER)", std::nullopt, &owner);
    EXPECT_EQ(count(), Json::parse(R"([{"n":0}])"));

    std::filesystem::rename(root, old);
    std::filesystem::create_directories(root);
    EXPECT_THROW(count(), std::exception) << "a new, empty root holds no table";
    EXPECT_TRUE(std::filesystem::exists(root / owner.client_id / owner.user_id / "a.db"));

    // The setting now leads, through a link, to the first root.
    if (through_link) {
      std::filesystem::remove(setting);
    } else {
      std::filesystem::remove_all(root);
    }
    std::filesystem::create_directory_symlink(old, setting);
    EXPECT_EQ(count(), Json::parse(R"([{"n":0}])"));

    std::filesystem::remove_all(old);
    try {
      count();
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("the folder named by VAXO_SQLITE_ROOT does not exist"), std::string::npos);
    }
  }
}

// With a setting that names its folder, a user's folder, or a folder below it, replaced by a
// link after earlier queries is still never followed out of the user's folder.
TEST_F(SqliteRootTest, AFolderReplacedByALinkIsNotFollowedOut) {
  const service::DatabaseOwner owner{"0b7e4f2c-1111-4a4a-9c9c-000000000001", "5d1c2e3f-2222-4b4b-8d8d-000000000002"};
  const auto mine = root_ / owner.client_id / owner.user_id;
  const auto outside = base_ / "outside";
  std::filesystem::create_directories(outside / "kept");
  service::query_sql("sqlite:///kept/a.db", "CREATE TABLE t (x INTEGER)", std::nullopt, &owner);
  service::query_sql("sqlite:///kept/a.db", "SELECT 1", std::nullopt, &owner);
  service::query_sql("sqlite:///outside.db", "CREATE TABLE t (x INTEGER)", std::nullopt, &owner);
  std::filesystem::copy_file(mine / "kept/a.db", outside / "kept/a.db");
  std::filesystem::copy_file(mine / "outside.db", outside / "outside.db");

  const auto refusal = [&](const std::string& url) {
    try {
      service::query_sql(url, "SELECT count(*) FROM t", std::nullopt, &owner);
      return std::string("ran");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  const std::string outside_refusal = "SQLite database path must lie inside the configured SQLite folder";
  std::filesystem::remove_all(mine / "kept");
  std::filesystem::create_directory_symlink(outside / "kept", mine / "kept");
  EXPECT_NE(refusal("sqlite:///kept/a.db").find(outside_refusal), std::string::npos);

  std::filesystem::remove_all(mine);
  std::filesystem::create_directory_symlink(outside, mine);
  EXPECT_NE(refusal("sqlite:///outside.db").find(outside_refusal), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(outside / owner.client_id));
}

TEST_F(SqliteRootTest, StatementsCannotAttachOrCreateOtherFiles) {
  const service::DatabaseOwner owner{"0b7e4f2c-1111-4a4a-9c9c-000000000001", "5d1c2e3f-2222-4b4b-8d8d-000000000002"};
  const std::string url = "sqlite:///main.db";
  service::query_sql(url, "CREATE TABLE t (x INTEGER)", std::nullopt, &owner);
  const std::string outside = (base_ / "made.db").string();
  for (const std::string& sql : {"ATTACH DATABASE '" + outside + "' AS x", "VACUUM INTO '" + outside + "'",
                                 "ATTACH ('" + (base_ / "m").string() + "' || 'ade.db') AS x",
                                 "ATTACH 'file:" + outside + "?mode=rwc' AS x",
                                 "ATTACH DATABASE '" + (root_ / "sub" / "shared.db").string() + "' AS x",
                                 std::string("ATTACH DATABASE :f AS x")}) {
    try {
      service::query_sql(url, sql, Json{{"f", outside}}, &owner);
      ADD_FAILURE() << "ran: " << sql;
    } catch (const service::DatabaseError& e) {
      // "not authorized" (ATTACH) or "authorization denied" (VACUUM INTO)
      EXPECT_NE(std::string(e.what()).find("authori"), std::string::npos) << sql << " -> " << e.what();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(base_ / "made.db"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "sub" / "shared.db"));
  // Plain VACUUM (a private temporary database) and in-memory databases stay possible.
  EXPECT_EQ(service::query_sql(url, "VACUUM", std::nullopt, &owner), Json::parse(R"({"affected_rows":0})"));
  EXPECT_EQ(service::query_sql(url, "ATTACH ':memory:' AS scratch", std::nullopt, &owner),
            Json::parse(R"({"affected_rows":0})"));
  // The two-argument fts3_tokenizer() would take a raw pointer from SQL.
  EXPECT_THROW(service::query_sql(url, "SELECT fts3_tokenizer('simple', x'4141414141414141')", std::nullopt, &owner),
               service::DatabaseError);
}

TEST_F(SqliteRootTest, StatementsCannotSetPragmasOfTheProcessOrOfTheFilesSafety) {
  const service::DatabaseOwner owner{"0b7e4f2c-1111-4a4a-9c9c-000000000001", "5d1c2e3f-2222-4b4b-8d8d-000000000002"};
  const std::string url = "sqlite:///pragmas.db";
  const std::string folder = base_.string();
  for (const std::string& sql :
       {"PRAGMA temp_store_directory = '" + folder + "'", "PRAGMA TEMP_STORE_DIRECTORY('" + folder + "')",
        "PRAGMA data_store_directory = '" + folder + "'", std::string("PRAGMA soft_heap_limit = 1"),
        std::string("PRAGMA hard_heap_limit = 1"), std::string("PRAGMA writable_schema = on"),
        std::string("PRAGMA main.writable_schema = 1"), std::string("PRAGMA schema_version = 7"),
        std::string("PRAGMA journal_mode = off"), std::string("PRAGMA main.journal_mode = 'MEMORY'"),
        std::string("PRAGMA synchronous = OFF"), std::string("PRAGMA synchronous = 0"),
        // Every other spelling SQLite reads as OFF (or as a level below NORMAL).
        std::string("PRAGMA synchronous = no"), std::string("PRAGMA synchronous = 'False'"),
        std::string("PRAGMA synchronous = 00"), std::string("PRAGMA synchronous = 0.5"),
        std::string("PRAGMA synchronous = 8"), std::string("PRAGMA synchronous = 255"),
        std::string("PRAGMA main.synchronous = \"off\""), std::string("PRAGMA synchronous = -1"),
        std::string("PRAGMA synchronous = ''"), std::string("PRAGMA synchronous = 'full '"),
        // Journal modes are matched by their beginning: "o" is off, "mem" memory.
        std::string("PRAGMA journal_mode = o"), std::string("PRAGMA journal_mode = 'MEM'"),
        std::string("PRAGMA journal_mode = Of")}) {
    try {
      service::query_sql(url, sql, std::nullopt, &owner);
      ADD_FAILURE() << "ran: " << sql;
    } catch (const service::DatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find("not authorized"), std::string::npos) << sql << " -> " << e.what();
    }
  }
  // The process-wide folder was never set, so no other caller's connection sees it.
  EXPECT_EQ(service::query_sql(url, "PRAGMA temp_store_directory", std::nullopt, &owner), Json::array());
  // Reading pragmas and setting harmless ones stay possible.
  EXPECT_EQ(service::query_sql(url, "PRAGMA journal_mode = wal", std::nullopt, &owner),
            Json::parse(R"([{"journal_mode":"wal"}])"));
  for (const char* level : {"NORMAL", "full", "'Extra'", "1", "2", "3", "+2"})
    EXPECT_EQ(service::query_sql(url, std::string("PRAGMA synchronous = ") + level, std::nullopt, &owner),
              Json::parse(R"({"affected_rows":0})"))
        << level;
  EXPECT_EQ(service::query_sql(url, "PRAGMA journal_mode = 'trunc'", std::nullopt, &owner),
            Json::parse(R"([{"journal_mode":"truncate"}])"));
  EXPECT_EQ(service::query_sql(url, "PRAGMA writable_schema", std::nullopt, &owner),
            Json::parse(R"([{"writable_schema":0}])"));
}

TEST_F(SqliteRootTest, ValuesKeepTheirKindAndLimitsEndTheStatement) {
  const std::string url = "sqlite:///types.db";
  const std::pair<std::string, std::string> cases[] = {
      {"42", "42"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"127", "127"},
      {"-128", "-128"},
      {"128", "128"},
      {"-129", "-129"},
      {"32768", "32768"},
      {"-32769", "-32769"},
      {"2147483648", "2147483648"},
      {"-2147483649", "-2147483649"},
      {"1.5", "1.5"},
      {"1e308 * 10", "null"},
      {"'tëxt'", R"("tëxt")"},
      {"CAST(x'C3' AS TEXT)", R"("�")"},
      {"x'00FF10'", R"("AP8Q")"},
      {"x''", R"("")"},
      {"NULL", "null"},
  };
  for (const auto& [expression, expected] : cases) {
    EXPECT_EQ(service::query_sql(url, "SELECT " + expression + " AS v")[0]["v"].dump(), expected) << expression;
  }
  // A blob bound from the table keeps its bytes.
  service::query_sql(url, "CREATE TABLE b (data BLOB, flag BOOLEAN)");
  service::query_sql(url, "INSERT INTO b VALUES (x'DEADBEEF', 1)");
  EXPECT_EQ(service::query_sql(url, "SELECT data, flag FROM b"), Json::parse(R"([{"data":"3q2+7w==","flag":1}])"));

  ::setenv("VAXO_SQL_MAX_RESULT_BYTES", "10000", 1);
  const std::string rows = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT :n) SELECT x FROM c";
  EXPECT_EQ(service::query_sql(url, rows, Json{{"n", 100}}).size(), 100u);
  try {
    service::query_sql(url, rows, Json{{"n", 100000000}});
    ADD_FAILURE();
  } catch (const vaxo_core::ValueError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Query result too large: the answer would exceed 10000 bytes", 0), 0u)
        << e.what();
  }
  ::unsetenv("VAXO_SQL_MAX_RESULT_BYTES");

  ::setenv("VAXO_SQL_STATEMENT_TIMEOUT", "1", 1);
  const auto start = std::chrono::steady_clock::now();
  try {
    service::query_sql(url, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
    ADD_FAILURE();
  } catch (const service::DatabaseError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Database error: Statement timeout:", 0), 0u) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  ::unsetenv("VAXO_SQL_STATEMENT_TIMEOUT");
}

std::string status_line(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return line.substr(std::strlen(field));
  return "";
}
// Resident memory (VmRSS) and its peak (VmHWM), in bytes.
std::size_t status_bytes(const char* field) { return std::stoull(status_line(field)) * 1024; }

TEST_F(SqliteRootTest, LargeAnswersKeepEveryValueAcrossTheirBuffers) {
  // Rows of growing text, a text larger than any buffer, and numbers of every width.
  const Json rows = service::query_sql(
      "sqlite://",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 3000) "
      "SELECT x, substr(hex(zeroblob(2500)), 1, x) AS t, x * 1000003 - 1500000000 AS n, x * 0.5 AS h, "
      "CASE WHEN x = 1500 THEN hex(zeroblob(1600000)) END AS big FROM c");
  ASSERT_EQ(rows.size(), 3000u);
  for (long long x = 1; x <= 3000; ++x) {
    const Json& row = rows[static_cast<std::size_t>(x - 1)];
    ASSERT_EQ(row["x"], x);
    ASSERT_EQ(row["t"], std::string(static_cast<std::size_t>(std::min(x, 5000LL)), '0')) << x;
    ASSERT_EQ(row["n"], x * 1000003 - 1500000000) << x;
    ASSERT_EQ(row["h"], static_cast<double>(x) * 0.5) << x;
    if (x == 1500) ASSERT_EQ(row["big"], std::string(3200000, '0'));
    else ASSERT_TRUE(row["big"].is_null()) << x;
  }
}

TEST_F(SqliteRootTest, AnswerRefusedForItsSizeHoldsAboutTheLimitInMemory) {
  if (!std::ofstream("/proc/self/clear_refs")) GTEST_SKIP() << "the peak resident size cannot be reset here";
  constexpr std::size_t kLimit = 48 * 1024 * 1024;
  ::setenv("VAXO_SQL_MAX_RESULT_BYTES", std::to_string(kLimit).c_str(), 1);
  const std::size_t before = status_bytes("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  try {
    service::query_sql("sqlite://",
                       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 5000000) "
                       "SELECT x AS id, 'name-' || x AS name, x * 1.5 AS score, x % 2 = 0 AS even FROM c");
    ADD_FAILURE() << "not refused";
  } catch (const vaxo_core::ValueError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Query result too large", 0), 0u) << e.what();
  }
  ::unsetenv("VAXO_SQL_MAX_RESULT_BYTES");
  // Rows built as JSON values before the refusal took four to five times the limit.
  const std::size_t peak = status_bytes("VmHWM:");
  EXPECT_LT(peak - std::min(peak, before), 2 * kLimit) << "peak " << peak << ", before " << before;
}

TEST(SqlQueryTest, InputAndErrorKinds) {
  for (const auto& [url, query] : {std::pair<std::string, std::string>{"", "SELECT 1"}, {"postgresql://h/db", ""}}) {
    try {
      service::query_sql(url, query);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Database URL and query must be provided");
    }
  }
  try {
    service::query_sql("oracle://u:p@h/db", "SELECT 1");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Query execution error: Unsupported database dialect: oracle");
  }
  // Nothing listens on port 1: a database error whose text never shows the password.
  try {
    service::query_sql("postgresql://u:Sup3rSecret@127.0.0.1:1/db", "SELECT 1");
    ADD_FAILURE();
  } catch (const service::DatabaseError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Database error: ", 0), 0u) << text;
    EXPECT_EQ(text.find("Sup3rSecret"), std::string::npos) << text;
  }
}

TEST(SqlQueryTest, ConnectAttemptGivesUpAgainstASilentServer) {
  // A socket that listens but never answers: the kernel completes the handshake, the server
  // never speaks.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));
  ::setenv("VAXO_SQL_CONNECT_TIMEOUT", "2", 1);
  for (const std::string& scheme : {std::string("postgresql"), std::string("mysql+pymysql")}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(service::query_sql(scheme + "://u:p@127.0.0.1:" + port + "/db", "SELECT 1"), service::DatabaseError)
        << scheme;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9)) << scheme;
  }
  ::unsetenv("VAXO_SQL_CONNECT_TIMEOUT");
  ::close(fd);
}

}  // namespace
