// scripts/run, in a copy of the repository's top folder whose helper scripts and program are
// stand-ins that record how they were called.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/listening.h"
#include "support/node_client.h"

namespace {

namespace fs = std::filesystem;

void write_script(const fs::path& path, const std::string& text) {
  std::ofstream(path) << "#!/usr/bin/env bash\n" << text;
  fs::permissions(path, fs::perms::owner_all);
}

// Serving needs the program only: the tests are built by scripts/test, not before the server
// starts.
TEST(RunScript, BuildsOnlyTheProgramThenServes) {
  const fs::path root = vaxo_test::mcp_client_dir().parent_path().parent_path();
  std::string pattern = (fs::temp_directory_path() / "vaxo-run-XXXXXX").string();
  const fs::path folder = ::mkdtemp(pattern.data());
  fs::create_directories(folder / "scripts");
  fs::create_directories(folder / "build" / "vaxo");
  fs::copy_file(root / "scripts" / "run", folder / "scripts" / "run");
  write_script(folder / "scripts" / "install-deps", "echo install-deps \"$@\" >> calls\n");
  write_script(folder / "scripts" / "build", "echo build \"$@\" >> calls\n");
  write_script(folder / "build" / "vaxo" / "vaxo", "echo vaxo \"$@\" >> calls\n");

  auto [status, out] = vaxo_test::run_command("cd " + vaxo_test::shell_quote(folder.string()) +
                                              " && env -u VAXO_BUILD_DIR scripts/run --port 0 2>&1");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(vaxo_test::file_text(folder / "calls"), "install-deps\nbuild vaxo\nvaxo serve --port 0\n") << out;
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace
