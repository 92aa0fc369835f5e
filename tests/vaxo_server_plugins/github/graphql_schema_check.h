#pragma once
// Checks GraphQL documents against GitHub's published schema (the @octokit/graphql-schema package of
// tests/mcp_client, through validate_graphql.mjs). Skips the calling test when Node or the package
// is missing.
//
//   VAXO_EXPECT_VALID_GITHUB_DOCUMENTS(Json{{"Issue", gql::GQL_GET_ISSUE_QUERY()}});
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "support/node_client.h"
#include "vaxo_core/json.h"

namespace vaxo_test::github {

// Each document of `documents` (name -> text) validated; failures name the document.
inline void expect_valid_github_documents(const vaxo_core::Json& documents) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("gh-documents-" + std::to_string(::getpid()) + "-" +
                     std::to_string(reinterpret_cast<std::uintptr_t>(&documents)) + ".json");
  std::ofstream(file) << documents.dump();
  auto [status, out] = vaxo_test::run_command(
      "node " + vaxo_test::shell_quote((vaxo_test::mcp_client_dir() / "validate_graphql.mjs").string()) + " " +
      vaxo_test::shell_quote(file.string()) + " 2>&1");
  std::filesystem::remove(file);
  EXPECT_EQ(status, 0) << out;
  const auto result = vaxo_core::Json::parse(out.substr(0, out.find('\n')), nullptr, false);
  ASSERT_TRUE(result.is_object()) << out;
  for (const auto& [name, errors] : result.items()) EXPECT_EQ(errors, vaxo_core::Json::array()) << name;
  EXPECT_EQ(result.size(), documents.size());
}

}  // namespace vaxo_test::github

// Skips the test without Node or the schema package, then checks `documents`.
#define VAXO_EXPECT_VALID_GITHUB_DOCUMENTS(documents)                                                              \
  do {                                                                                                             \
    VAXO_REQUIRE_NODE_CLIENT();                                                                                    \
    if (!std::filesystem::exists(vaxo_test::mcp_client_dir() / "node_modules" / "@octokit" / "graphql-schema")) { \
      GTEST_SKIP() << "run: npm ci --prefix tests/mcp_client";                                                     \
    }                                                                                                              \
    vaxo_test::github::expect_valid_github_documents(documents);                                                   \
  } while (false)
