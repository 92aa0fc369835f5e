/*
 * Reads the service addresses and the program folder from environment variables afresh at each
 * call; an unset or empty variable counts as absent, and only the folder then falls back to a
 * compile-time default.
 */
#include "support/services.h"

#include <cstdlib>

namespace vaxo_test {
namespace {
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}
}  // namespace

std::optional<std::string> postgres_url() { return env("VAXO_TEST_POSTGRES_URL"); }
std::optional<std::string> mysql_url() { return env("VAXO_TEST_MYSQL_URL"); }
std::optional<std::string> redis_url() { return env("VAXO_TEST_REDIS_URL"); }
std::string bin_dir() { return env("VAXO_TEST_BIN_DIR").value_or(VAXO_DEFAULT_BIN_DIR); }

}  // namespace vaxo_test
