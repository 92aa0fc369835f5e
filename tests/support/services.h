#pragma once
// Addresses of the services that scripts/test starts on loopback. A test that needs one
// calls GTEST_SKIP when its variable is unset (a bare ctest run without the script).
#include <optional>
#include <string>

namespace vaxo_test {

std::optional<std::string> postgres_url();  // VAXO_TEST_POSTGRES_URL
std::optional<std::string> mysql_url();     // VAXO_TEST_MYSQL_URL
std::optional<std::string> redis_url();     // VAXO_TEST_REDIS_URL
std::string bin_dir();                      // VAXO_TEST_BIN_DIR, the build folder

}  // namespace vaxo_test

#define VAXO_REQUIRE_SERVICE(expr, name)                                   \
  do {                                                                     \
    if (!(expr)) GTEST_SKIP() << name << " not started (run scripts/test)"; \
  } while (0)
