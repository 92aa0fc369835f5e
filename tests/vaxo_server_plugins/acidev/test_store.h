#pragma once
// The integration store of a plug-in test: SQLite in the test's folder, or PostgreSQL (the
// service scripts/test starts) in a schema of the test's own, dropped afterwards.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <soci/soci.h>

#include "support/services.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/database.h"

namespace vaxo_test {

class TestStore {
 public:
  // The VAXO_DATABASE_URL for `kind` ("sqlite" or "postgres"); nothing when PostgreSQL is not
  // started (the test then skips).
  std::optional<std::string> url(const std::string& kind, const std::string& sqlite_path) {
    if (kind == "sqlite") return sqlite_path;
    base_ = postgres_url();
    if (!base_) return std::nullopt;
    schema_ = "i27_aci_" + vaxo_core::hex_encode(vaxo_core::random_bytes(6));
    soci::session admin("postgresql", vaxo_core::postgres_conninfo(*base_));
    admin << "CREATE SCHEMA " + schema_;
    return *base_ + (base_->find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema_;
  }
  ~TestStore() {
    if (schema_.empty()) return;
    try {
      soci::session admin("postgresql", vaxo_core::postgres_conninfo(*base_));
      admin << "DROP SCHEMA " + schema_ + " CASCADE";
    } catch (const std::exception&) {
    }
  }

 private:
  std::optional<std::string> base_;
  std::string schema_;
};

}  // namespace vaxo_test
