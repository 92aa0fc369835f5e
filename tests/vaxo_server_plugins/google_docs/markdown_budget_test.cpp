// The Markdown import's memory: pandoc's memory limit grows with the Markdown and is reserved
// from the process's conversion budget, a text that could never fit is refused before pandoc
// starts, imports at once wait their turn within the budget, and running out of memory is a
// refusal (413), not a server failure; nor is pandoc crashing or stopped from outside.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "vaxo_core/config_service.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/memory_budget.h"
#include "vaxo_model/model.h"
#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google_docs/docs_fixture.h"
#include "vaxo_server_plugins/google_docs/helper/update_document_markdown.h"
#include "vaxo_server_plugins/google_docs/import_fixtures.h"
#include "vaxo_server_plugins/google_drive/convert_fixtures.h"
#include "vaxo_server_plugins/google_drive/services/files.h"

namespace {

using vaxo_core::Json;
using vaxo_test::google_docs::ChildSampler;
using vaxo_test::google_docs::ProgramOnPath;
using vaxo_test::google_docs::TemporaryRoot;
namespace docs = vaxo_server_plugins::google_docs;

class GoogleDocsMarkdownBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    google_.add(vaxo_test::google_drive::FakeDrive::file("doc-1", "Plan", "application/vnd.google-apps.document", "root",
                                                         "2026-12-10T10:00:00.000Z"));
    settings_ = google_.docs_config();
    credentials_ = std::make_unique<vaxo_server_plugins::google::auth::GoogleCredentials>(
        "docs-token", std::string("refresh-token"), std::string_view("2099-01-01T00:00:00"), settings_);
    files_ = std::make_unique<vaxo_server_plugins::google_drive::services::GoogleDriveFileService>(*credentials_);
  }

  Json import(const std::string& markdown) {
    const auto request = vaxo_model::parse<docs::requests::UpdateDocumentMarkdownRequest>(
        {{"document_id", "doc-1"}, {"markdown_content", markdown}}, "body");
    return docs::helper::update_document_markdown(request, *files_, settings_.get());
  }

  TemporaryRoot temp_;
  vaxo_test::google_docs::DocsFake google_;
  std::shared_ptr<vaxo_core::ConfigService> settings_;
  std::unique_ptr<vaxo_server_plugins::google::auth::GoogleCredentials> credentials_;
  std::unique_ptr<vaxo_server_plugins::google_drive::services::GoogleDriveFileService> files_;
};

TEST_F(GoogleDocsMarkdownBudgetTest, AMarkdownTextThatCouldNeverFitIsRefusedBeforePandocStarts) {
  {
    ProgramOnPath pandoc("pandoc", "exit 1");
    // 2 MB of Markdown needs 256 MiB + 768 bytes per byte: more than a budget of 1 GiB.
    settings_->set_override("VAXO_CONVERT_BUDGET_BYTES", "1073741824");
    try {
      import(std::string(2'000'000, 'x'));
      FAIL() << "imported";
    } catch (const vaxo_core::MemoryLimitExceeded& e) {
      EXPECT_EQ(e.status_code(), 413);
      EXPECT_EQ(std::string(e.what()),
                "The conversion needs 1804435456 bytes (1.7 GiB) of memory, more than all conversions may use "
                "together: 1073741824 bytes (1.0 GiB) (VAXO_CONVERT_BUDGET_BYTES)");
    }
    EXPECT_FALSE(pandoc.ran());
  }
  EXPECT_TRUE(google_.uploads().empty());
  // Nothing left behind (the stand-in's own folder, under TMPDIR too, has gone with it).
  EXPECT_TRUE(temp_.empty());
}

// pandoc whose heap is exhausted within its limit exits with GHC's status for it (251, as the
// real one does under a small +RTS -M), and the import answers 413 naming the limit (the same
// text would fail again); nothing is uploaded or left behind.
TEST_F(GoogleDocsMarkdownBudgetTest, PandocRunningOutOfItsMemoryIsATooLargeImport) {
  settings_->set_override("VAXO_CONVERT_MEMORY_BYTES", "33554432");
  {
    ProgramOnPath pandoc("pandoc", "echo 'pandoc: Heap exhausted;' >&2; exit 251");
    try {
      import("Hello");
      FAIL() << "imported";
    } catch (const vaxo_core::MemoryLimitExceeded& e) {
      EXPECT_EQ(e.status_code(), 413);
      EXPECT_EQ(std::string(e.what()),
                "Markdown conversion failed: pandoc ran out of its memory limit of 33558272 bytes (32 MiB), which is "
                "VAXO_CONVERT_MEMORY_BYTES plus 768 bytes per byte of Markdown");
    }
    EXPECT_TRUE(pandoc.ran());
  }
  EXPECT_TRUE(google_.uploads().empty());
  EXPECT_TRUE(temp_.empty());
}

// A pandoc standing in for the real one: it holds four fifths of the memory its limit allows
// (RLIMIT_DATA, read from /proc/self/limits) for a moment, then writes the file at `docx` where
// --output says. So the memory its runs hold together shows the limits they were given.
std::string memory_holding_pandoc(const std::filesystem::path& docx) {
  return "#!/usr/bin/perl\n"
         "open(my $limits, '<', '/proc/self/limits') or exit 3;\n"
         "my $limit = 0;\n"
         "while (<$limits>) { $limit = $1 if /^Max data size\\s+(\\d+)/; }\n"
         "$limit > 0 or exit 4;\n"
         "my $held = '';\n"
         "vec($held, int($limit * 4 / 5) - 1, 8) = 1;\n"  // one block, every page written
         "select(undef, undef, undef, 0.3);\n"
         "my ($output) = map { $ARGV[$_ + 1] } grep { $ARGV[$_] eq '--output' } 0 .. $#ARGV;\n"
         "open(my $in, '<:raw', '" + docx.string() + "') or exit 5;\n"
         "open(my $out, '>:raw', $output) or exit 6;\n"
         "local $/; print $out scalar(<$in>);\n"
         "close($out) or exit 7;\n";
}

// How pandoc ends decides the answer, from its exit status and signal alone: stopped by someone
// else (SIGKILL, as the kernel's out-of-memory killer sends, or SIGTERM, SIGINT, SIGHUP) the import
// fails as a service that is not available now (503); failing or crashed (SIGSEGV, SIGABRT,
// SIGBUS, SIGUSR1) the text did not convert (400); never the server's own failure (500). Nothing
// is uploaded or left behind.
TEST_F(GoogleDocsMarkdownBudgetTest, PandocEndedBySignalOrStatusIsAFailedConversionNotTheServers) {
  const struct {
    std::string script;
    int status;
    std::string message;
  } cases[] = {
      {"kill -KILL $$", 503, "pandoc was stopped from outside by signal 9 (Killed); try again later"},
      {"kill -TERM $$", 503, "pandoc was stopped from outside by signal 15 (Terminated); try again later"},
      {"kill -INT $$", 503, "pandoc was stopped from outside by signal 2 (Interrupt); try again later"},
      {"kill -HUP $$", 503, "pandoc was stopped from outside by signal 1 (Hangup); try again later"},
      {"kill -SEGV $$", 400, "pandoc killed by signal 11 (Segmentation fault)"},
      {"kill -ABRT $$", 400, "pandoc killed by signal 6 (Aborted)"},
      {"kill -BUS $$", 400, "pandoc killed by signal 7 (Bus error)"},
      {"kill -USR1 $$", 400, "pandoc killed by signal 10 (User defined signal 1)"},
      {"echo 'YAML parse exception at line 2' >&2; exit 64", 400,
       "pandoc exited with status 64: YAML parse exception at line 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ProgramOnPath pandoc("pandoc", c.script);
    try {
      import("Hello");
      ADD_FAILURE() << "imported";
    } catch (const vaxo_core::ServiceUnavailableError& e) {
      EXPECT_EQ(c.status, 503);
      EXPECT_EQ(std::string(e.what()), "Markdown conversion failed: " + c.message);
    } catch (const vaxo_core::ValueError& e) {
      EXPECT_EQ(c.status, 400);
      EXPECT_EQ(std::string(e.what()), "Markdown conversion failed: " + c.message);
    }
    EXPECT_TRUE(pandoc.ran());
  }
  EXPECT_TRUE(google_.uploads().empty());
  EXPECT_EQ(vaxo_core::conversion_memory_budget().in_use(), 0u);
  EXPECT_TRUE(temp_.empty());
}

// Imports at once: each pandoc reserves its limit, so with room for two no more than two run
// together, the others wait their turn, the memory they hold together stays within the budget,
// and every import ends up uploaded.
TEST_F(GoogleDocsMarkdownBudgetTest, ImportsAtOnceRunWithinTheBudget) {
  std::string markdown;
  for (int i = 0; markdown.size() < 20'000; ++i) markdown += "Paragraph " + std::to_string(i) + " with a [link](https://example.com/).\n\n";
  const std::filesystem::path docx = temp_.path / "converted.docx";
  std::ofstream(docx, std::ios::binary) << vaxo_test::google_drive::pandoc_document(markdown, "docx");
  // Each run's limit: 64 MiB + 768 bytes per byte of Markdown; room for two runs, not three.
  settings_->set_override("VAXO_CONVERT_MEMORY_BYTES", "67108864");
  const std::uint64_t need = 67108864u + 768u * markdown.size();
  const std::uint64_t budget = need * 9 / 4;
  settings_->set_override("VAXO_CONVERT_BUDGET_BYTES", std::to_string(budget));
  settings_->set_override("VAXO_CONVERT_BUDGET_WAIT_SECONDS", "120");
  std::vector<std::future<Json>> imports;
  {
    ProgramOnPath pandoc("pandoc", memory_holding_pandoc(docx));
    ChildSampler sampler("pandoc");
    for (int i = 0; i < 8; ++i) imports.push_back(std::async(std::launch::async, [&] { return import(markdown); }));
    for (auto& answer : imports) EXPECT_EQ(answer.get()["id"], "doc-1");
    sampler.stop();
    EXPECT_GE(sampler.most_at_once(), 1);
    EXPECT_LE(sampler.most_at_once(), 2);
    // Runs were seen holding their memory (more than one run's limit at once), and never more
    // than the budget together: three at once, or a limit beyond what was reserved, would be.
    EXPECT_GE(sampler.most_memory_bytes(), need);
    EXPECT_LE(sampler.most_memory_bytes(), budget);
  }
  std::filesystem::remove(docx);
  EXPECT_EQ(google_.uploads().size(), 8u);
  EXPECT_EQ(vaxo_core::conversion_memory_budget().in_use(), 0u);
  EXPECT_TRUE(temp_.empty());
}

}  // namespace
