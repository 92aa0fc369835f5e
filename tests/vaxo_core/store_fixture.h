#pragma once
// A fresh store per test: SQLite in a temporary folder, or PostgreSQL in a schema of its own
// (dropped afterwards), chosen by the test parameter "sqlite" / "postgresql".
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "support/services.h"
#include "temp_dir.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/database.h"

class StoreFixture : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgresql") {
      auto url = vaxo_test::postgres_url();
      VAXO_REQUIRE_SERVICE(url, "PostgreSQL");
      base_url_ = *url;
      schema_ = "core_" + vaxo_core::hex_encode(vaxo_core::random_bytes(6));
      soci::session admin("postgresql", vaxo_core::postgres_conninfo(base_url_));
      admin << "CREATE SCHEMA " + schema_;
      url_ = base_url_ + (base_url_.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema_;
    } else {
      url_ = (dir_.path() / "vaxo.db").string();
    }
    db_ = std::make_shared<vaxo_core::Database>(url_, 4);
  }
  void TearDown() override {
    db_.reset();
    if (!schema_.empty()) {
      soci::session admin("postgresql", vaxo_core::postgres_conninfo(base_url_));
      vaxo_core::log_postgres_notices(admin);
      admin << "DROP SCHEMA " + schema_ + " CASCADE";
    }
  }

  TempDir dir_;
  std::string base_url_, schema_, url_;
  std::shared_ptr<vaxo_core::Database> db_;
};
