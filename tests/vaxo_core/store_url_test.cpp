// The store's URL: libpq's forms (a Unix-socket folder as the host), and refusals that say why
// without quoting the URL.
#include <gtest/gtest.h>

#include <soci/soci.h>

#include "support/services.h"
#include "vaxo_core/database.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/text.h"
#include "vaxo_core/url.h"

namespace {

TEST(StoreUrl, APostgresSocketFolderIsTakenAsTheHost) {
  const auto url = vaxo_test::postgres_url();
  if (!url) GTEST_SKIP() << "no PostgreSQL (scripts/test starts one)";
  std::string folders;
  {
    vaxo_core::Database tcp(*url, 1);
    soci::session sql(tcp.pool());
    sql << "SHOW unix_socket_directories", soci::into(folders);
  }
  const std::string folder(vaxo_core::trim(folders.substr(0, folders.find(','))));
  ASSERT_EQ(folder.rfind('/', 0), 0u) << folders;
  const vaxo_core::Url tcp_url = vaxo_core::parse_url(*url);
  const std::string socket_url = "postgresql://" + tcp_url.userinfo + "@" + vaxo_core::url_encode(folder) + ":" +
                                 std::to_string(tcp_url.port) + tcp_url.path;
  ASSERT_NE(socket_url.find("%2F"), std::string::npos);
  EXPECT_NE(vaxo_core::postgres_conninfo(socket_url).find("host='" + folder + "'"), std::string::npos);

  vaxo_core::Database db(socket_url, 1);
  int over_socket = 0;
  soci::session sql(db.pool());
  sql << "SELECT CASE WHEN inet_server_addr() IS NULL THEN 1 ELSE 0 END", soci::into(over_socket);
  EXPECT_EQ(over_socket, 1);
  EXPECT_EQ(db.description().find("vaxo_test_pw"), std::string::npos) << db.description();
}

TEST(StoreUrl, ARefusedUrlSaysWhyWithoutQuotingIt) {
  const struct {
    const char* url;
    const char* why;
  } cases[] = {
      {"postgresql://vaxo:se@cret@db.example/vaxo", "is written %40"},
      {"postgresql://vaxo:secret@db.example:99999/vaxo", "port"},
      {"postgresql://vaxo:secret@db.example/vaxo?sslmode", "name=value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      vaxo_core::postgres_conninfo(c.url);
      ADD_FAILURE() << "taken";
    } catch (const vaxo_core::ConfigurationError& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("Setting VAXO_DATABASE_URL must look like", 0), 0u) << message;
      EXPECT_NE(message.find(c.why), std::string::npos) << message;
      EXPECT_EQ(message.find("cret"), std::string::npos) << message;
    }
  }
}

}  // namespace
