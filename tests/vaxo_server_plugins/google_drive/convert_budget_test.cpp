// The memory of the Drive conversions: each tool's memory limit grows with what it holds for the
// document, is reserved from the process's conversion budget, and a document that cannot have
// the memory it needs is refused (413), before its tool starts when it could never fit; no room
// in the budget now passes on as it is (503); a tool that ran out of its limit, however it ended,
// is a document too large (413).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include "vaxo_core/memory_budget.h"
#include "vaxo_server_plugins/google_docs/import_fixtures.h"
#include "vaxo_server_plugins/google_drive/convert_fixtures.h"
#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/docs_converter.h"
#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/pdf_converter.h"
#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/ppt_converter.h"

namespace {

namespace converters = vaxo_server_plugins::google_drive::services::markdown_converters::converters;
using converters::converter_library::ConversionOptions;
using vaxo_test::google_drive::pandoc_document;
using vaxo_test::google_drive::ZipPackage;
using namespace std::chrono_literals;

// A presentation reader standing in for `vaxo internal pptx-to-markdown` that only leaves a mark.
class MarkingProgram {
 public:
  MarkingProgram() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-marking-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    std::ofstream(path()) << "#!/bin/sh\ntouch '" << (folder_ / "ran").string() << "'\n";
    ::chmod(path().c_str(), 0700);
  }
  ~MarkingProgram() {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  std::string path() const { return (folder_ / "reader").string(); }
  bool ran() const { return std::filesystem::exists(folder_ / "ran"); }

 private:
  std::filesystem::path folder_;
};

// The message and status of the MemoryLimitExceeded that `convert` throws, and whether it
// carries its cause.
template <class F>
std::tuple<std::string, int, bool> refusal_of(F convert) {
  try {
    convert();
  } catch (const vaxo_core::MemoryLimitExceeded& e) {
    bool nested = false;
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      nested = true;
    }
    return {e.what(), e.status_code(), nested};
  }
  return {"(converted)", 0, false};
}

TEST(MarkdownConversionBudgetTest, ADocumentThatCannotHaveTheMemoryItNeedsIsRefused) {
  // pandoc whose heap is exhausted within its limit exits with GHC's status for it (251, as the
  // real one does under a small +RTS -M): too large, not a failure.
  const std::string docx = pandoc_document("# Title\n\nHello\n", "docx");
  std::tuple<std::string, int, bool> refusal;
  {
    vaxo_test::google_docs::ProgramOnPath exhausted("pandoc", "echo 'pandoc: Heap exhausted;' >&2; exit 251");
    ConversionOptions starved;
    starved.limits.memory_bytes = 32u << 20;
    refusal = refusal_of([&] { converters::DocxConverter(starved).convert(docx); });
    EXPECT_TRUE(exhausted.ran());
  }
  auto [message, status, nested] = refusal;
  EXPECT_EQ(message.rfind("Failed to convert DOCX to markdown: pandoc ran out of its memory limit of ", 0), 0u)
      << message;
  EXPECT_EQ(status, 413);
  EXPECT_TRUE(nested);

  // A presentation whose XML parts declare 40 MB needs 256 MiB + 16 bytes per byte of them: more
  // than a budget of 512 MiB, refused before the reader starts.
  ZipPackage deck(pandoc_document("# Slide\n\nText\n", "pptx"));
  auto entries = deck.entries();
  entries.emplace_back("ppt/slides/padding.xml", std::string(40'000'000, ' '));
  const std::string large_deck = ZipPackage::build(entries);
  MarkingProgram reader;
  ConversionOptions budgeted;
  budgeted.program = reader.path();
  budgeted.limits.budget_bytes = 512u << 20;
  budgeted.limits.budget_wait = 0ms;
  std::tie(message, status, nested) = refusal_of([&] { converters::PptConverter(budgeted).convert(large_deck); });
  EXPECT_EQ(message.rfind("Failed to convert PPT to markdown: The conversion needs ", 0), 0u) << message;
  EXPECT_NE(message.find("(VAXO_CONVERT_BUDGET_BYTES)"), std::string::npos) << message;
  EXPECT_EQ(status, 413);
  EXPECT_FALSE(reader.ran());

  // No room now: the budget's own refusal, as it is.
  const std::string small_deck = ZipPackage::build(deck.entries());
  {
    auto held = vaxo_core::conversion_memory_budget().reserve(512u << 20, 512u << 20, 0ms);
    EXPECT_THROW(converters::PptConverter(budgeted).convert(small_deck), vaxo_core::MemoryBudgetBusy);
  }
  EXPECT_FALSE(reader.ran());
  converters::PptConverter(budgeted).convert(small_deck);
  EXPECT_TRUE(reader.ran());
  EXPECT_EQ(vaxo_core::conversion_memory_budget().in_use(), 0u);
}

// A presentation whose part holds far more than its package declares (64 KiB of package, its
// presentation part declared as 100 bytes, inflating to 64 MiB): our reader cannot have that
// memory within its limit, tells so by its exit status, and the document is refused as too large.
TEST(MarkdownConversionBudgetTest, ThePresentationReaderRunningOutOfItsMemoryIsATooLargeDocument) {
  std::string deck = ZipPackage::build({{"ppt/presentation.xml", std::string(64u << 20, ' ')}});
  const auto declare_size = [&deck](const std::string& signature, std::size_t size_at) {
    const auto header = deck.find(signature);
    ASSERT_NE(header, std::string::npos);
    const char small[4] = {100, 0, 0, 0};
    deck.replace(header + size_at, 4, small, 4);
  };
  declare_size(std::string("PK\x03\x04", 4), 22);  // the entry's own header
  declare_size(std::string("PK\x01\x02", 4), 24);  // the directory
  ASSERT_LT(deck.size(), 128u * 1024);
  ConversionOptions options;
  options.program = VAXO_PROGRAM;
  options.limits.memory_bytes = 48u << 20;
  auto [message, status, nested] = refusal_of([&] { converters::PptConverter(options).convert(deck); });
  EXPECT_EQ(message.rfind("Failed to convert PPT to markdown: the presentation reader ran out of its memory limit of ", 0),
            0u)
      << message;
  EXPECT_EQ(status, 413);
  EXPECT_TRUE(nested);
  // With room for it, the same package is read to its end and found no presentation.
  options.limits.memory_bytes = 512u << 20;
  EXPECT_THROW(converters::PptConverter(options).convert(deck), vaxo_core::ValueError);
}

// pdftotext has no status of its own for memory: a small PDF (300 KB) whose page shows one string
// of 20 MB makes it hold the string, the next step of its buffer is refused under the limit, and
// std::bad_alloc aborts it (SIGABRT). It ran out of its memory limit: the document is too large
// (413), not one that failed to convert.
TEST(MarkdownConversionBudgetTest, PdftotextAbortingForWantOfItsMemoryIsATooLargeDocument) {
  const std::string pdf = vaxo_test::google_drive::make_pdf_with_one_long_string(20'000'000);
  ASSERT_LT(pdf.size(), 400u * 1024);
  ConversionOptions options;
  options.limits.memory_bytes = 32u << 20;
  auto [message, status, nested] = refusal_of([&] { converters::PdfConverter(options).convert(pdf); });
  EXPECT_EQ(message.rfind("Failed to convert PDF to markdown: pdftotext ran out of its memory limit of ", 0), 0u)
      << message;
  EXPECT_EQ(status, 413);
  EXPECT_TRUE(nested);
}

}  // namespace
