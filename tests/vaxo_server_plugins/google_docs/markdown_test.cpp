// The Markdown import with the real pandoc: the normalisation, the cleaned .docx (opened with
// libzip and libxml2: hyperlinks and their relationships, margins, table borders, bookmarks,
// images as alternative text), the upload through Drive, and a conversion over its limit.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <libxml/parser.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include "vaxo_core/config_service.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/memory_budget.h"
#include "vaxo_model/model.h"
#include "vaxo_server_plugins/google_docs/docs_fixture.h"
#include "vaxo_server_plugins/google_docs/import_fixtures.h"
#include "vaxo_server_plugins/google_docs/helper/markdown/docx_package.h"
#include "vaxo_server_plugins/google_docs/helper/markdown/links.h"
#include "vaxo_server_plugins/google_docs/helper/update_document_markdown.h"
#include "vaxo_server_plugins/google_drive/services/files.h"

namespace {

using vaxo_core::Json;
namespace docs = vaxo_server_plugins::google_docs;
namespace md = docs::helper::markdown;

using vaxo_test::google_docs::TemporaryRoot;

// The converted bytes opened as a package (written next to the test's own files).
struct OpenedDocx {
  explicit OpenedDocx(const std::string& bytes) {
    file = std::filesystem::temp_directory_path() / ("vaxo-docs-md-" + std::to_string(::getpid()) + ".docx");
    std::ofstream(file, std::ios::binary) << bytes;
    package.emplace(md::DocxPackage::open(file));
  }
  ~OpenedDocx() { std::filesystem::remove(file); }

  std::vector<xmlNodePtr> xpath(const char* expression, xmlNodePtr context = nullptr) const {
    return package->xpath(expression, context);
  }
  std::string text(xmlNodePtr node) const {
    xmlChar* content = xmlNodeGetContent(node);
    std::string out = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return out;
  }
  // The relationship target of a hyperlink's r:id.
  std::string target(xmlNodePtr hyperlink) const {
    xmlChar* id = xmlGetNsProp(hyperlink, reinterpret_cast<const xmlChar*>("id"),
                               reinterpret_cast<const xmlChar*>(md::kRelationshipsNamespace));
    const std::string rid = id ? reinterpret_cast<const char*>(id) : "";
    xmlFree(id);
    return relationships.count(rid) ? relationships.at(rid) : "(none)";
  }

  std::filesystem::path file;
  std::optional<md::DocxPackage> package;
  std::map<std::string, std::string> relationships;
};

std::map<std::string, std::string> read_relationships(const std::string& bytes);

TEST(GoogleDocsMarkdownTest, NormalizeWhitespace) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"one piece, trimmed, two newlines", "  # Title\n\nText \u00a0\n", "# Title\n\nText\n\n"},
      {"empty text", "", "\n\n"},
      {"backslash-n pairs cut lines", "a\\n  b  \\nc", "a\n\n\nb\n\n\nc\n\n"},
      {"table rows stay together", "| a |\\n| - |\\n| 1 |\\nafter",
       "| a |\n| - |\n| 1 |\nafter\n\n"},
      {"a trimmed table alone gets no newline", " | a | ", "| a |"},
      {"backslash-n inside a path cuts too", "C:\\new", "C:\n\n\new\n\n"},
      {"indented bullets: only the first gets a blank line", "* one\n  * two\n    * three",
       "* one\n\n  * two\n    * three\n\n"},
      {"unindented bullet: none", "* one\n* two", "* one\n* two\n\n"},
      {"bullet after a blank line: one more", "* one\n\n* two", "* one\n\n\n* two\n\n"},
      {"every other indented bullet", "* a\n  * b\n  * c\n  * d", "* a\n\n  * b\n  * c\n\n  * d\n\n"},
      {"a bullet inside a line counts", "x * a\n\t * b", "x * a\n\n\t * b\n\n"},
      {"white space of several lines", "* a\n \u3000\n  * b", "* a\n\n \u3000\n  * b\n\n"},
      {"an empty bullet does not", "* \n  * b", "* \n  * b\n\n"},
      {"no bullet after the white space", "* a\n  *b", "* a\n  *b\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(docs::helper::_normalize_whitespace(c.in), c.out) << c.name;
}

// The two rules that read the caller's whole text run in linear time: inputs that made
// backtracking patterns take seconds to minutes finish at once (a generous budget).
TEST(GoogleDocsMarkdownTest, RulesOverTheWholeTextAreLinear) {
  const std::string bullets = [] {
    std::string text;
    for (int i = 0; i < 32'000; ++i) text += "* ";
    return text + "\n" + std::string(32'000, ' ') + "x";
  }();
  const std::string unclosed_links = [] {
    std::string text;
    for (int i = 0; i < 10'000; ++i) text += "[](http://";
    return text;
  }();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(docs::helper::_normalize_whitespace(bullets), bullets + "\n\n");
  EXPECT_TRUE(md::_extract_link_patterns(std::string(32'000, '[')).empty());
  EXPECT_TRUE(md::_extract_link_patterns(unclosed_links).empty());
  EXPECT_EQ(md::_extract_link_patterns(unclosed_links + ")").size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

class GoogleDocsMarkdownImportTest : public ::testing::Test {
 protected:
  TemporaryRoot temp_;
  vaxo_test::google_docs::DocsFake google_;
};

TEST_F(GoogleDocsMarkdownImportTest, CleanedDocumentLinksLayoutAndImages) {
  const std::string markdown =
      "# Title\n"
      "\n"
      "[Example](https://example.com)\n"
      "\n"
      "[Home](https://a.example.com)\n"
      "\n"
      "[Home](https://b.example.com)\n"
      "\n"
      "[Home](https://a.example.com)\n"
      "\n"
      "See [the docs](https://docs.example.com) and more.\n"
      "\n"
      "| a | b |\n"
      "|---|---|\n"
      "| 1 | [x](https://x.example.com) |\n"
      "\n"
      "![a local picture](/etc/hostname)\n";
  const std::string bytes = docs::helper::_convert_markdown_to_docx(markdown, nullptr);
  EXPECT_TRUE(temp_.empty()) << "the working folder is removed";
  OpenedDocx docx(bytes);
  docx.relationships = read_relationships(bytes);

  // Standalone links and the repeated display text (its last URL once both are used).
  const auto paragraphs = docx.xpath("/w:document/w:body/w:p");
  std::vector<std::string> linked;
  for (xmlNodePtr p : paragraphs) {
    const auto links = docx.xpath("w:hyperlink", p);
    if (links.size() == 1 && docx.xpath("w:r", p).empty()) linked.push_back(docx.text(links[0]) + " -> " + docx.target(links[0]));
  }
  EXPECT_EQ(linked, (std::vector<std::string>{"Example -> https://example.com", "Home -> https://a.example.com",
                                              "Home -> https://b.example.com", "Home -> https://b.example.com"}));
  for (xmlNodePtr run : docx.xpath("/w:document/w:body/w:p/w:hyperlink/w:r")) {
    EXPECT_EQ(md::w_attribute(md::first_w_child(md::first_w_child(run, "rPr"), "color"), "val"), "0000FF");
    EXPECT_EQ(md::w_attribute(md::first_w_child(md::first_w_child(run, "rPr"), "u"), "val"), "single");
  }

  // The embedded link: plain text, the hyperlink, plain text with its leading space kept.
  xmlNodePtr embedded = nullptr;
  for (xmlNodePtr p : paragraphs) {
    if (docx.text(p) == "See the docs and more.") embedded = p;
  }
  ASSERT_NE(embedded, nullptr);
  std::vector<std::string> parts;
  for (xmlNodePtr child = embedded->children; child; child = child->next) {
    if (md::is_w_element(child, "r")) parts.push_back("run:" + docx.text(child));
    if (md::is_w_element(child, "hyperlink")) parts.push_back("link:" + docx.text(child) + "->" + docx.target(child));
  }
  EXPECT_EQ(parts, (std::vector<std::string>{"run:See ", "link:the docs->https://docs.example.com", "run: and more."}));
  EXPECT_EQ(docx.xpath("w:r/w:t[@xml:space='preserve']", embedded).size(), 2u);

  // The table cell's link keeps the converter's form; the table gets borders at their place.
  const auto tables = docx.xpath("/w:document/w:body/w:tbl");
  ASSERT_EQ(tables.size(), 1u);
  std::vector<std::string> properties;
  for (xmlNodePtr child = md::first_w_child(tables[0], "tblPr")->children; child; child = child->next) {
    properties.push_back(reinterpret_cast<const char*>(child->name));
  }
  EXPECT_EQ(properties, (std::vector<std::string>{"tblStyle", "tblW", "tblBorders", "tblLook"}));
  std::vector<std::string> sides;
  for (xmlNodePtr side : docx.xpath("w:tblPr/w:tblBorders/*", tables[0])) {
    sides.push_back(std::string(reinterpret_cast<const char*>(side->name)) + " " + md::w_attribute(side, "val") + " " +
                    md::w_attribute(side, "sz") + " " + md::w_attribute(side, "space") + " " +
                    md::w_attribute(side, "color"));
  }
  EXPECT_EQ(sides, (std::vector<std::string>{"top single 4 0 auto", "left single 4 0 auto", "bottom single 4 0 auto",
                                             "right single 4 0 auto", "insideH single 4 0 auto",
                                             "insideV single 4 0 auto"}));
  const auto cell_links = docx.xpath("//w:tc//w:hyperlink");
  ASSERT_EQ(cell_links.size(), 1u);
  EXPECT_EQ(docx.target(cell_links[0]), "https://x.example.com");

  // Margins of every section; no bookmark left; the image is its alternative text only.
  const auto sections = docx.xpath("//w:sectPr");
  ASSERT_FALSE(sections.empty());
  for (xmlNodePtr section : sections) {
    xmlNodePtr margins = md::first_w_child(section, "pgMar");
    ASSERT_NE(margins, nullptr);
    for (const char* side : {"top", "bottom", "left", "right"}) EXPECT_EQ(md::w_attribute(margins, side), "1440");
  }
  EXPECT_TRUE(docx.xpath("//w:bookmarkStart | //w:bookmarkEnd").empty());
  EXPECT_TRUE(docx.xpath("//w:drawing").empty());
  bool alternative_text = false;
  for (xmlNodePtr p : paragraphs) alternative_text = alternative_text || docx.text(p) == "a local picture";
  EXPECT_TRUE(alternative_text);
  for (const auto& [id, target] : docx.relationships) EXPECT_EQ(target.find("media/"), std::string::npos) << target;
}

// Raw OpenXML written in the Markdown (a raw block or a raw inline) is read as code: it does
// not become elements of the package.
TEST_F(GoogleDocsMarkdownImportTest, RawOpenXmlIsNotPassedThrough) {
  const std::string markdown =
      "```{=openxml}\n"
      "<w:p><w:r><w:t>RAWBLOCK</w:t></w:r></w:p>\n"
      "```\n"
      "\n"
      "Text `<w:r><w:t>RAWINLINE</w:t></w:r>`{=openxml} and <b>html</b>.\n";
  OpenedDocx docx(docs::helper::_convert_markdown_to_docx(markdown, nullptr));
  EXPECT_TRUE(docx.xpath("//w:t[. = 'RAWBLOCK' or . = 'RAWINLINE']").empty());
  std::string text;
  for (xmlNodePtr p : docx.xpath("/w:document/w:body/w:p")) text += docx.text(p) + "\n";
  EXPECT_NE(text.find("<w:t>RAWBLOCK</w:t>"), std::string::npos) << "shown as text: " << text;
  EXPECT_NE(text.find("Text "), std::string::npos) << text;
}

TEST_F(GoogleDocsMarkdownImportTest, UploadsOverTheDocumentAndFailsCleanlyOverALimit) {
  google_.add(vaxo_test::google_drive::FakeDrive::file("doc-5", "Plan", "application/vnd.google-apps.document", "root",
                                                       "2026-12-10T10:00:00.000Z"));
  auto settings = google_.docs_config();
  const auto credentials = std::make_unique<vaxo_server_plugins::google::auth::GoogleCredentials>(
      "docs-token", std::string("refresh-token"), std::string_view("2099-01-01T00:00:00"), settings);
  const vaxo_server_plugins::google_drive::services::GoogleDriveFileService files(*credentials);
  const auto request = vaxo_model::parse<docs::requests::UpdateDocumentMarkdownRequest>(
      {{"document_id", "doc-5"}, {"markdown_content", "Hello"}}, "body");

  const Json answer = docs::helper::update_document_markdown(request, files, settings.get());
  EXPECT_EQ(answer["id"], "doc-5");
  EXPECT_EQ(answer["name"], "Plan") << "no metadata goes with the content";
  auto uploads = google_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].kind, "media");
  EXPECT_TRUE(uploads[0].metadata.is_null());
  EXPECT_EQ(uploads[0].content_type, "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  const auto patch = google_.calls("PATCH", "/upload/drive/v3/files/doc-5");
  ASSERT_EQ(patch.size(), 1u);
  EXPECT_EQ(patch[0].query.at("fields"), "*");
  EXPECT_TRUE(temp_.empty());

  // pandoc cannot run in 1 MiB of memory: it runs out of it, or crashes, and the import fails as
  // a conversion that did not go (413 or 400, never the server's 500); nothing is left or sent.
  settings->set_override("VAXO_CONVERT_MEMORY_BYTES", "1048576");
  try {
    docs::helper::update_document_markdown(request, files, settings.get());
    ADD_FAILURE() << "imported";
  } catch (const vaxo_core::MemoryLimitExceeded& e) {
    EXPECT_EQ(e.status_code(), 413);
  } catch (const vaxo_core::ValueError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Markdown conversion failed: pandoc ", 0), 0u) << e.what();
  }
  EXPECT_EQ(google_.uploads().size(), 1u);
  EXPECT_TRUE(temp_.empty());
}

// A 5 MB Markdown document of short paragraphs, the largest the import is known to take,
// imports: pandoc runs once and writes only the file, so its document tree (six to eight times
// the Markdown) meets no output cap, its memory and time limits grow with the Markdown (its heap
// bounded within the memory limit, which the budget holds), and the link pass takes each
// paragraph's link from its indexes.
TEST_F(GoogleDocsMarkdownImportTest, AFiveMegabyteDocumentOfShortParagraphsImports) {
  google_.add(vaxo_test::google_drive::FakeDrive::file("doc-big", "Big", "application/vnd.google-apps.document", "root",
                                                       "2026-12-10T10:00:00.000Z"));
  auto settings = google_.docs_config();
  // Room for this one import (4.1 GB) whatever the machine's memory.
  settings->set_override("VAXO_CONVERT_BUDGET_BYTES", "6442450944");
  const auto credentials = std::make_unique<vaxo_server_plugins::google::auth::GoogleCredentials>(
      "docs-token", std::string("refresh-token"), std::string_view("2099-01-01T00:00:00"), settings);
  const vaxo_server_plugins::google_drive::services::GoogleDriveFileService files(*credentials);
  int last = 0;
  const std::string markdown = vaxo_test::google_docs::short_paragraphs(5'000'000, &last);
  const std::string n = std::to_string(last);
  const auto request = vaxo_model::parse<docs::requests::UpdateDocumentMarkdownRequest>(
      {{"document_id", "doc-big"}, {"markdown_content", markdown}}, "body");

  const Json answer = docs::helper::update_document_markdown(request, files, settings.get());
  EXPECT_EQ(answer["id"], "doc-big");
  const auto uploads = google_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(temp_.empty());
  OpenedDocx docx(uploads[0].content);
  docx.relationships = read_relationships(uploads[0].content);
  xmlNodePtr last_link = nullptr;
  for (xmlNodePtr p : docx.xpath("/w:document/w:body/w:p")) {
    if (docx.text(p) == "Paragraph " + n + ": see link " + n + " here") last_link = p;
  }
  ASSERT_NE(last_link, nullptr);
  const auto links = docx.xpath("w:hyperlink", last_link);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(docx.target(links[0]), "https://example.com/" + n);
}

std::map<std::string, std::string> read_relationships(const std::string& bytes) {
  // The relationships part read back on its own, through libzip.
  const auto file = std::filesystem::temp_directory_path() / ("vaxo-docs-rels-" + std::to_string(::getpid()) + ".docx");
  std::ofstream(file, std::ios::binary) << bytes;
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY, &error);
  std::map<std::string, std::string> out;
  if (archive == nullptr) return out;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat(archive, md::kDocumentRelationshipsPartName, 0, &stat) == 0) {
    std::string content(stat.size, '\0');
    zip_file_t* entry = zip_fopen(archive, md::kDocumentRelationshipsPartName, 0);
    zip_fread(entry, content.data(), stat.size);
    zip_fclose(entry);
    xmlDocPtr doc = xmlReadMemory(content.data(), static_cast<int>(content.size()), "rels", nullptr, XML_PARSE_NONET);
    for (xmlNodePtr r = xmlDocGetRootElement(doc)->children; r; r = r->next) {
      if (r->type != XML_ELEMENT_NODE) continue;
      xmlChar* id = xmlGetProp(r, reinterpret_cast<const xmlChar*>("Id"));
      xmlChar* target = xmlGetProp(r, reinterpret_cast<const xmlChar*>("Target"));
      out[reinterpret_cast<const char*>(id)] = reinterpret_cast<const char*>(target);
      xmlFree(id);
      xmlFree(target);
    }
    xmlFreeDoc(doc);
  }
  zip_discard(archive);
  std::filesystem::remove(file);
  return out;
}

}  // namespace
