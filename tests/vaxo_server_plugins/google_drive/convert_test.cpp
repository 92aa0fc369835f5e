// Markdown conversion: the converter registry, the three converters on real pdftotext, pandoc
// and our presentation reader in child processes, and the Markdown content of a Drive file
// against the fake Drive.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vaxo_server_plugins/google_docs/import_fixtures.h"
#include "vaxo_server_plugins/google_drive/convert_fixtures.h"
#include "vaxo_server_plugins/google_drive/fake_drive.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_server_plugins/common/file_type.h"
#include "vaxo_server_plugins/google/client/api.h"
#include "vaxo_server_plugins/google_drive/helper/convert_markdown.h"
#include "vaxo_server_plugins/google_drive/services/download.h"
#include "vaxo_server_plugins/google_drive/services/files.h"
#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/converter_library/helper.h"
#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/docs_converter.h"
#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/pdf_converter.h"
#include "vaxo_server_plugins/google_drive/services/markdown_converters/converters/ppt_converter.h"
#include "vaxo_server_plugins/google_drive/services/markdown_converters/markdown_converter.h"

namespace {

namespace drive = vaxo_server_plugins::google_drive;
namespace converters = drive::services::markdown_converters::converters;
using converters::converter_library::ConversionOptions;
using drive::services::markdown_converters::MarkdownConverterService;
using vaxo_test::google_drive::FakeDrive;
using vaxo_test::google_drive::make_pdf;
using vaxo_test::google_drive::pandoc_document;
using vaxo_test::google_drive::ZipPackage;
using vaxo_test::FakeResponse;
using namespace std::chrono_literals;

constexpr const char* kPdf = "application/pdf";
constexpr const char* kDocx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr const char* kPptx = "application/vnd.openxmlformats-officedocument.presentationml.presentation";

// Conversion options of the tests: the built `vaxo` program reads presentations.
ConversionOptions test_options() {
  // Each call builds a fresh options value, so a test can tighten one limit in its copy without
  // touching any other test. VAXO_PROGRAM is a macro set by the build, and 30 s leaves room for a
  // slow machine while still ending a child process that hangs.
  ConversionOptions options;
  options.program = VAXO_PROGRAM;
  options.limits.timeout = 30s;
  return options;
}

// The function-local static makes pandoc build the document on the first call only, and later
// calls return the same string. The reference stays valid for the rest of the process. Tests that
// need a changed document edit it through ZipPackage, which hands back new bytes and leaves this
// sample as it is.
const std::string& sample_docx() {
  static const std::string bytes =
      pandoc_document("# Title\n\nHello *world* ünï\n\n| a | b |\n|---|---|\n| 1 | 2 |\n", "docx");
  return bytes;
}

// Pandoc starts a new slide at each top-level heading, so this text gives three slides: one with a
// nested list and speaker notes, one with a table, one with plain text. The escaped pipe in the
// table is one literal character inside a cell, and it has to come back escaped or the output
// table would gain a column.
constexpr const char* kDeckMarkdown = R"(# First slide

- one
- two
    - nested

::: notes
Speaker notes here
:::

# Table slide

| h1 | h2 |
|----|----|
| a \| b | c |

# Third

Plain paragraph.
)";

// Built once per process, as the DOCX sample is. Several tests compare exact slide text and order
// against kDeckMarkdown, so a change to that text has to be carried into their expected strings.
const std::string& sample_pptx() {
  static const std::string bytes = pandoc_document(kDeckMarkdown, "pptx");
  return bytes;
}

// Valid packages that libmagic names only "application/zip" from their first 64 KiB: a DOCX
// whose third entry is a large thumbnail, and a PPTX whose first entry is one.
const std::string& docx_with_large_third_entry() {
  // Entry positions count from zero, so 2 is the third place. The 256 KiB are incompressible so
  // that the entry stays far larger than 64 KiB inside the archive and pushes the entries after it
  // out of the part that libmagic is shown. Compressible filler would shrink and let them back in.
  static const std::string bytes = ZipPackage(sample_docx())
      .with_entry_at(2, "docProps/thumbnail.jpeg", vaxo_test::google_drive::incompressible_bytes(256 * 1024));
  return bytes;
}
const std::string& pptx_with_unusual_first_entry() {
  // Here the big entry takes position 0, so the first 64 KiB hold nothing but the thumbnail and no
  // name that points to a presentation.
  static const std::string bytes = ZipPackage(sample_pptx())
      .with_entry_at(0, "docProps/thumbnail.jpeg", vaxo_test::google_drive::incompressible_bytes(256 * 1024));
  return bytes;
}

// The name of the slide part that holds `text`.
std::string slide_holding(const ZipPackage& deck, const std::string& text) {
  // The search runs over the raw XML of each slide part, so callers can include tag brackets, as
  // in ">one<", to match a whole text run. The first match in archive order wins. Looking the part
  // up by its text keeps the tests free of assumptions about how pandoc numbers slides.
  for (const auto& [name, content] : deck.entries()) {
    if (name.starts_with("ppt/slides/slide") && content.find(text) != std::string::npos) return name;
  }
  throw std::runtime_error("no slide holds " + text);
}

// The deck with its first slide's relationship id in the slide list set to `id`.
std::string deck_with_first_slide_id(const ZipPackage& deck, const std::string& id) {
  std::string presentation = deck.read("ppt/presentation.xml");
  // The space at the end of the searched text matters: without it the search would stop at the
  // enclosing "<p:sldIdLst>" element. Starting the next search from this position also skips the
  // r:id attributes that come earlier in the part, such as those of the slide masters.
  const auto slide = presentation.find("<p:sldId ");
  const auto value = presentation.find("r:id=\"", slide) + 6;
  // The 6 added above steps over the characters r:id=" so the value begins right after the opening
  // quote, and the length runs to the closing quote. With "rId99", an attribute r:id="rId2"
  // becomes r:id="rId99", an id that no relationship defines.
  presentation.replace(value, presentation.find('"', value) - value, id);
  return deck.with_part("ppt/presentation.xml", presentation);
}

// The message of the error a call throws, and whether a cause is nested in it.
template <class Error, class Call>
std::pair<std::string, bool> error_of(Call&& call) {
  // Only Error is caught. An exception of any other type leaves the helper and fails the test by
  // itself, so getting a message back also proves the type that was thrown.
  try {
    call();
  } catch (const Error& e) {
    bool nested = false;
    try {
      // rethrow_if_nested throws only when the error carries a nested exception and otherwise
      // returns quietly, so reaching the inner catch is the proof of a cause. What the cause is
      // does not matter here, hence the catch of everything.
      std::rethrow_if_nested(e);
    } catch (...) {
      nested = true;
    }
    return {e.what(), nested};
  }
  // A call that throws nothing yields this text rather than a failure of its own. It matches none
  // of the expected messages, so the caller's comparison fails and shows why.
  return {"<no error>", false};
}

// --- the registry ---------------------------------------------------------------------------

TEST(MarkdownConverterServiceTest, RegistersTheThreeConvertersInOrderAndAnswersTheSameInstance) {
  MarkdownConverterService service;
  EXPECT_EQ(service.get_supported_mime_types(), (std::vector<std::string>{kPdf, kDocx, kPptx}));
  // Later lines compare addresses and not just types: a registry that built a converter on each
  // lookup would pass the dynamic_cast checks but fail the identity check.
  const auto& pdf = service.get_converter(kPdf);
  EXPECT_NE(dynamic_cast<const converters::PdfConverter*>(&pdf), nullptr);
  EXPECT_EQ(&pdf, &service.get_converter(kPdf));
  EXPECT_NE(dynamic_cast<const converters::DocxConverter*>(&service.get_converter(kDocx)), nullptr);
  EXPECT_NE(dynamic_cast<const converters::PptConverter*>(&service.get_converter(kPptx)), nullptr);
}

TEST(MarkdownConverterServiceTest, OnlyAnExactlyRegisteredTypeHasAConverter) {
  MarkdownConverterService service;
  // Each entry is a near miss that a lenient lookup might accept: older Office types, Google's own
  // document type, other capitals, an added parameter and a leading space. Lookup is by the exact
  // string, so a caller has to strip parameters and lower the case before asking.
  for (const std::string type : {"application/msword", "application/vnd.ms-powerpoint",
                                 "application/vnd.google-apps.document", "Application/PDF",
                                 "application/pdf; charset=binary", " application/pdf", ""}) {
    SCOPED_TRACE(type);
    auto [message, nested] = error_of<vaxo_core::ValueError>([&] { service.get_converter(type); });
    EXPECT_EQ(message, "No converter registered for MIME type: " + type);
  }
}

// Answers fixed text whatever bytes it is given, so a test can tell which registered object was
// reached. mime_type() returns a view into type_, which is valid only as long as the converter
// lives.
class FixedConverter : public converters::MarkdownConverter {
 public:
  FixedConverter(std::string type, std::string text) : type_(std::move(type)), text_(std::move(text)) {}
  std::string_view mime_type() const noexcept override { return type_; }
  std::string convert(const std::string&) const override { return text_; }

 private:
  std::string type_, text_;
};

TEST(MarkdownConverterServiceTest, RegisteringATypeAgainReplacesItInPlace) {
  MarkdownConverterService service;
  // No key is passed: the registry takes the type from the converter's own mime_type(). DOCX is
  // registered a second time and has to keep its second place in the list, while a type not seen
  // before goes to the end.
  service._register_converter(std::make_unique<FixedConverter>(kDocx, "replaced"));
  service._register_converter(std::make_unique<FixedConverter>("", "empty type"));
  EXPECT_EQ(service.get_supported_mime_types(), (std::vector<std::string>{kPdf, kDocx, kPptx, ""}));
  EXPECT_EQ(service.get_converter(kDocx).convert("x"), "replaced");
  EXPECT_EQ(service.get_converter("").convert("x"), "empty type");
}

// --- the converters -------------------------------------------------------------------------

TEST(MarkdownConvertersTest, EachFormatBecomesMarkdown) {
  MarkdownConverterService service(test_options());
  struct Case {
    const char* type;
    std::string bytes;
    std::vector<std::string> expected;
  };
  // The expected strings show what changes on the way through. Top-level headings of the deck come
  // back at level two, the nested item goes from four spaces of indent to two, notes become a
  // quoted line, and the pipe in a cell stays escaped. The text of a PDF page is followed by three
  // newlines in all.
  const std::vector<Case> cases = {
      {kPdf, make_pdf({"Hello PDF page one", "Second (page)"}), {"Hello PDF page one\n\n\nSecond (page)\n"}},
      {kDocx, sample_docx(), {"# Title\n", "Hello *world* ünï\n", "| a   | b   |\n", "| 1   | 2   |\n"}},
      {kPptx,
       sample_pptx(),
       {"## First slide\n\n- one\n- two\n  - nested\n\n> Notes: Speaker notes here\n\n"
        "## Table slide\n\n| h1 | h2 |\n|---|---|\n| a \\| b | c |\n\n"
        "## Third\n\nPlain paragraph.\n"}},
      {kDocx, docx_with_large_third_entry(), {"# Title\n", "Hello *world* ünï\n"}},
      {kPptx, pptx_with_unusual_first_entry(), {"## First slide\n\n- one\n", "## Third\n\nPlain paragraph.\n"}},
  };
  // libmagic alone does not tell these packages.
  for (const auto* bytes : {&docx_with_large_third_entry(), &pptx_with_unusual_first_entry()}) {
    // This checks the premise of the last two cases. If libmagic could name these packages from
    // their first 64 KiB, converting them would say nothing about how a package is recognised when
    // libmagic only answers "application/zip".
    EXPECT_EQ(vaxo_server_plugins::common::detect_mime_type(std::string_view(*bytes).substr(0, 64 * 1024)),
              "application/zip");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    std::string markdown = service.get_converter(c.type).convert(c.bytes);
    // Each fragment is searched for on its own, so the order between fragments is not checked,
    // only the text inside one. The whole output is printed on failure.
    for (const auto& part : c.expected) EXPECT_NE(markdown.find(part), std::string::npos) << markdown;
  }
  // A converter does not hold the bytes to its own type: a PDF given to the DOCX converter is
  // converted as the PDF it is.
  EXPECT_EQ(service.get_converter(kDocx).convert(make_pdf({"a PDF after all"})), "a PDF after all\n\n\n");
}

TEST(MarkdownConvertersTest, PresentationSlidesFollowTheSlideListNotThePartNames) {
  ZipPackage deck(sample_pptx());
  std::string presentation = deck.read("ppt/presentation.xml");
  // Move the first slide's entry to the end of the slide list.
  auto first = presentation.find("<p:sldId ");
  // The 2 takes in the closing "/>", so the substring is the complete self-closing element and can
  // be cut out and put back without breaking the XML.
  auto first_end = presentation.find("/>", first) + 2;
  std::string entry = presentation.substr(first, first_end - first);
  presentation.erase(first, entry.size());
  // The end of the list is looked up after the erase, because the erase shifted every later
  // offset. The list goes from First, Table, Third to Table, Third, First while the part names
  // stay as they were, so a reader that sorted by part name would still put First at the front.
  presentation.insert(presentation.find("</p:sldIdLst>"), entry);
  std::string reordered = deck.with_part("ppt/presentation.xml", presentation);

  std::string markdown = converters::PptConverter(test_options()).convert(reordered);
  auto table = markdown.find("## Table slide");
  auto third = markdown.find("## Third");
  auto first_slide = markdown.find("## First slide");
  // This one has to be asserted: a missing heading gives npos, the largest value, and "third <
  // npos" would pass. A missing Table or Third heading needs no such guard, as npos on the left
  // side of either comparison fails it.
  ASSERT_NE(first_slide, std::string::npos) << markdown;
  EXPECT_LT(table, third);
  EXPECT_LT(third, first_slide);
  EXPECT_EQ(markdown.rfind("## Table slide", 0), 0u) << markdown;
}

TEST(MarkdownConvertersTest, AFailedConversionIsTheConvertersValueErrorAndTheServerGoesOn) {
  // Takes a change as a function and applies it to the limits of a fresh copy of the test options,
  // so that each limit case differs from the normal setup in exactly one value.
  auto limited = [](auto change) {
    ConversionOptions options = test_options();
    change(options.limits);
    return options;
  };
  // Fifty pages of 28 characters make at least 1400 bytes of text, far beyond the 100 bytes that
  // the oversize case allows.
  std::string long_pdf = make_pdf(std::vector<std::string>(50, "A line of text on every page"));
  ZipPackage docx(sample_docx());
  ZipPackage pptx(sample_pptx());
  struct Case {
    const char* name;
    const char* type;
    std::string bytes;
    ConversionOptions options;
    std::string message_start;
  };
  // `type` is the converter that is asked, which need not fit the bytes. The format named in the
  // message follows the bytes when they are recognised. When they are not, as with plain text, it
  // is the format of the converter that was asked. Messages are compared by their start only,
  // since a tool's own words may run on. The 1 ms limit is printed in seconds, as 0.001.
  const std::vector<Case> cases = {
      {"corrupt PDF", kPdf, "%PDF-1.4\nnot really a PDF at all\n", test_options(),
       "Failed to convert PDF to markdown: pdftotext exited with status 1: Syntax Error: Couldn't read xref table"},
      {"corrupt DOCX", kDocx, docx.with_part("word/document.xml", "<w:document><unclosed"), test_options(),
       "Failed to convert DOCX to markdown: pandoc exited with status 63: couldn't parse docx file"},
      {"corrupt PPTX", kPptx, pptx.with_part("ppt/presentation.xml", "<p:presentation"), test_options(),
       "Failed to convert PPT to markdown: the presentation reader exited with status 1: Not a PowerPoint "
       "presentation: malformed part ppt/presentation.xml"},
      // Bytes of another of the three formats are converted as that format, and its failure
      // names it, whichever converter was asked.
      // The reader quotes the attribute in its message, whatever it says: the same failure.
      {"PPTX naming a slide that is not there", kPptx, deck_with_first_slide_id(pptx, "rId99"), test_options(),
       "Failed to convert PPT to markdown: the presentation reader exited with status 1: Not a PowerPoint "
       "presentation: slide rId99 has no part"},
      {"PPTX naming a slide in words of memory", kPptx, deck_with_first_slide_id(pptx, "Cannot allocate memory"),
       test_options(),
       "Failed to convert PPT to markdown: the presentation reader exited with status 1: Not a PowerPoint "
       "presentation: slide Cannot allocate memory has no part"},
      {"corrupt PPTX given as a PDF", kPdf, pptx.with_part("ppt/presentation.xml", "<p:presentation"),
       test_options(),
       "Failed to convert PPT to markdown: the presentation reader exited with status 1: Not a PowerPoint "
       "presentation: malformed part ppt/presentation.xml"},
      {"corrupt DOCX given as a PPTX", kPptx, docx.with_part("word/document.xml", "<w:document><unclosed"),
       test_options(), "Failed to convert DOCX to markdown: pandoc exited with status 63: couldn't parse docx file"},
      {"plain text", kPdf, "just some text", test_options(),
       "Failed to convert PDF to markdown: Unsupported file format: text/plain"},
      {"empty file", kPptx, "", test_options(), "Failed to convert PPT to markdown: Unsupported file format: "},
      {"oversize output", kPdf, long_pdf, limited([](auto& l) { l.max_output_bytes = 100; }),
       "Failed to convert PDF to markdown: pdftotext output larger than 100 bytes"},
      {"too slow", kDocx, sample_docx(), limited([](auto& l) { l.timeout = 1ms; }),
       "Failed to convert DOCX to markdown: pandoc timed out after 0.001 s"},
  };
  // Created once, outside the loop, and used after every failure. A failed conversion that left
  // something broken behind for the rest of the process would show up in this service, which never
  // had the tightened limits.
  MarkdownConverterService plain(test_options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MarkdownConverterService service(c.options);
    const auto& converter = service.get_converter(c.type);
    auto [message, nested] = error_of<vaxo_core::ValueError>([&] { converter.convert(c.bytes); });
    EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
    // The value error has to wrap the lower-level failure and not replace it, so that whoever logs
    // the error can still get at the cause.
    EXPECT_TRUE(nested);
    // The next conversion works as ever.
    EXPECT_EQ(plain.get_converter(kPdf).convert(make_pdf({"still fine"})), "still fine\n\n\n");
  }
}

// How a tool ends decides the answer, from its signal alone: one stopped by someone else (SIGKILL,
// as the kernel's out-of-memory killer sends, or SIGTERM, SIGINT, SIGHUP) fails the conversion as
// the service's (503), not as the document's (400) nor the server's (500); one that crashed
// (SIGSEGV, SIGABRT, SIGBUS, SIGUSR1) failed to convert the document: the converter's value error.
TEST(MarkdownConvertersTest, AToolEndedByASignalIsTheDocumentsFailureOnlyWhenItCrashed) {
  // Both samples are made before the loop puts its own "pandoc" on PATH. Building them first keeps
  // the sample builder from ever meeting a program that kills itself.
  const std::string docx = sample_docx();
  const std::string pptx = sample_pptx();
  // The numbers are those of Linux on common processors, where SIGBUS is 7 and SIGUSR1 is 10, and
  // the descriptions are the system's names for the signals. Other platforms number some of them
  // differently, so the table is tied to Linux.
  const struct {
    const char* signal;
    int number;
    const char* description;
    bool stopped_from_outside;
  } signals[] = {
      {"KILL", 9, "Killed", true},
      {"TERM", 15, "Terminated", true},
      {"INT", 2, "Interrupt", true},
      {"HUP", 1, "Hangup", true},
      {"SEGV", 11, "Segmentation fault", false},
      {"ABRT", 6, "Aborted", false},
      {"BUS", 7, "Bus error", false},
      {"USR1", 10, "User defined signal 1", false},
  };
  for (const auto& sig : signals) {
    SCOPED_TRACE(sig.signal);
    // In a shell script $$ is the script's own process id, so each of these programs ends itself
    // with the signal under test. They shadow the real tools only while the two objects live,
    // which is one turn of the loop.
    vaxo_test::google_docs::ProgramOnPath pandoc("pandoc", std::string("kill -") + sig.signal + " $$");
    vaxo_test::google_docs::ProgramOnPath reader("reader", std::string("kill -") + sig.signal + " $$");
    ConversionOptions options = test_options();
    // Points the presentation reader at the script of that name on PATH, in place of the built
    // program that test_options() chose.
    options.program = "reader";
    MarkdownConverterService service(options);
    const std::string how = sig.stopped_from_outside ? " was stopped from outside by signal " : " killed by signal ";
    // For SIGKILL the parts join to "pandoc was stopped from outside by signal 9 (Killed)", and
    // for SIGSEGV to "pandoc killed by signal 11 (Segmentation fault)". Only the first kind goes
    // on with the advice to try again.
    const std::string signal_text = std::to_string(sig.number) + " (" + sig.description + ")";
    const struct {
      const char* type;
      const std::string& bytes;
      std::string message;
    } cases[] = {
        {kDocx, docx, "Failed to convert DOCX to markdown: pandoc" + how + signal_text},
        {kPptx, pptx, "Failed to convert PPT to markdown: the presentation reader" + how + signal_text},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.type);
      const auto convert = [&] { service.get_converter(c.type).convert(c.bytes); };
      if (sig.stopped_from_outside) {
        try {
          convert();
          ADD_FAILURE() << "converted";
        } catch (const vaxo_core::ServiceUnavailableError& e) {
          EXPECT_EQ(e.status_code(), 503);
          EXPECT_EQ(std::string(e.what()), c.message + "; try again later");
        }
      } else {
        auto [message, nested] = error_of<vaxo_core::ValueError>(convert);
        EXPECT_EQ(message, c.message);
        EXPECT_TRUE(nested);
      }
    }
    // Without these two checks the test could pass for the wrong reason, for instance if a tool
    // had been started by a full path and never looked up on PATH.
    EXPECT_TRUE(pandoc.ran());
    EXPECT_TRUE(reader.ran());
  }
}

// --- the Markdown content of a Drive file ---------------------------------------------------

class GetMarkdownContentTest : public ::testing::Test {
 protected:
  // This member has the same name as the namespace alias above. Both work side by side because a
  // name before "::" is looked up among namespaces and types only, so `drive::services` still
  // means the namespace while `drive.server` means this object.
  FakeDrive drive;

  // Drive's files.download operation for `id` and its download address answering `content`.
  void serve_download(const std::string& id, FakeResponse content) {
    // A download takes two requests: the POST returns an operation that is already done and names
    // an address, and the GET of that address returns the bytes. Both paths contain the id, so
    // several files can be served in one test without colliding.
    drive.server.on("POST", "/drive/v3/files/" + id + "/download",
                    FakeResponse::json({{"name", "operations/download-" + id},
                                        {"done", true},
                                        {"response",
                                         {{"@type", "type.googleapis.com/google.apps.drive.v3.DownloadFileResponse"},
                                          {"downloadUri", drive.server.url("/download/" + id)}}}}));
    drive.server.on("GET", "/download/" + id, std::move(content));
  }

  // A download answer; no Content-Type field without `content_type`.
  static FakeResponse content(std::string bytes, std::optional<std::string> content_type, int status = 200) {
    FakeResponse response;
    response.status = status;
    response.body = std::move(bytes);
    // No value leaves the header out, while an empty value sends the header with nothing in it.
    // Both situations have a case below, and both must fall back to the type that Drive's metadata
    // gives.
    if (content_type) response.headers.emplace_back("Content-Type", *content_type);
    return response;
  }

  vaxo_core::Json markdown_of(const std::string& id, std::shared_ptr<vaxo_core::ConfigService> config = nullptr) {
    // The download service takes the shared pointer, but the file service gets a plain reference,
    // so the pointer is kept in a local that outlives both. Services are built anew for each call,
    // so a config passed in applies to that call alone.
    std::shared_ptr<const vaxo_server_plugins::google::auth::GoogleCredentials> credentials =
        drive.credentials("drive-token", std::move(config));
    drive::services::GoogleDriveFileService files(*credentials);
    drive::services::GoogleDriveDownloadService downloads(credentials);
    MarkdownConverterService converters(test_options());
    return drive::helper::get_markdown_content(files, downloads, converters, id);
  }
};

// A slide list naming one slide part many times, and text full of control characters: the
// part is read once and the control characters are dropped, so a small file cannot expand into
// a huge answer (each control character becomes six bytes in JSON).
TEST(MarkdownConvertersTest, PresentationsCannotMultiplyTheirText) {
  ZipPackage deck(sample_pptx());
  std::string presentation = deck.read("ppt/presentation.xml");
  const auto first = presentation.find("<p:sldId ");
  const std::string entry = presentation.substr(first, presentation.find("/>", first) + 2 - first);
  // The 4 skips the characters id=" of the entry's first id attribute, which is the slide's number
  // in the list. The relationship id that points at the slide part is left alone, so every copy
  // made below refers to the same part.
  const auto id_start = entry.find("id=\"") + 4;
  const std::string id = entry.substr(id_start, entry.find('"', id_start) - id_start);
  std::string repeated;
  for (int i = 0; i < 30; ++i) {
    std::string copy = entry;
    // Copies get the ids 5000 to 5029, because ids in a slide list have to be unique. The offset
    // found in the original entry is right for each copy, as every copy starts out identical to
    // it.
    copy.replace(id_start, id.size(), std::to_string(5000 + i));
    repeated += copy;
  }
  presentation.insert(presentation.find("</p:sldIdLst>"), repeated);
  const std::string slide = slide_holding(deck, ">one<");
  std::string slide_xml = deck.read(slide);
  slide_xml.replace(slide_xml.find(">one<"), 5, ">o" + std::string(200, '\x01') + "ne<");
  // with_part returns a new package and leaves its source unchanged, so the second edit has to
  // start from the result of the first. Editing `deck` again would lose the repeated slide list.
  ZipPackage edited(deck.with_part("ppt/presentation.xml", presentation));
  const std::string bytes = edited.with_part(slide, slide_xml);

  const std::string markdown = converters::PptConverter(test_options()).convert(bytes);
  std::size_t titles = 0;
  for (auto at = markdown.find("## First slide"); at != std::string::npos; at = markdown.find("## First slide", at + 1)) {
    ++titles;
  }
  EXPECT_EQ(titles, 1u) << markdown;
  EXPECT_NE(markdown.find("- one\n"), std::string::npos) << markdown;
  EXPECT_EQ(markdown.find('\x01'), std::string::npos);
  // The normal output of this deck is about 150 bytes. Thirty more copies of the 69-byte first
  // slide would add over 2000, so this limit fails if the repeats are read.
  EXPECT_LT(markdown.size(), 400u);
}

TEST_F(GetMarkdownContentTest, ConvertsByTheDownloadsTypeElseDrivesAndNamesTheFile) {
  struct Case {
    const char* name;
    vaxo_core::Json resource;
    std::string bytes;
    std::optional<std::string> download_type;
    std::string filename;
    std::string markdown_start;
  };
  // The first case has Drive calling the file text/plain while the download says PDF, so it
  // converts only if the download's type is preferred. The second and third leave the choice to
  // Drive's metadata. The last has no name in its metadata and must be reported as "unknown".
  const std::vector<Case> cases = {
      {"download type wins", FakeDrive::file("f1", "report", "text/plain", "root", "2026-12-01T10:00:00.000Z"),
       make_pdf({"Quarterly report"}), "application/pdf", "report", "Quarterly report\n"},
      {"no download type", FakeDrive::file("f2", "memo.docx", kDocx, "root", "2026-12-01T10:00:00.000Z"),
       sample_docx(), std::nullopt, "memo.docx", "# Title\n"},
      {"empty download type", FakeDrive::file("f3", "deck", kPptx, "root", "2026-12-01T10:00:00.000Z"),
       sample_pptx(), "", "deck", "## First slide\n"},
      {"no name", {{"kind", "drive#file"}, {"id", "f4"}, {"mimeType", kPdf}}, make_pdf({"Nameless"}), kPdf,
       "unknown", "Nameless\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drive.add(c.resource);
    const std::string id = c.resource["id"];
    serve_download(id, content(c.bytes, c.download_type));
    auto result = markdown_of(id);
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result.begin().key(), "filename");
    EXPECT_EQ(result["filename"], c.filename);
    EXPECT_EQ(result["markdown"].get<std::string>().rfind(c.markdown_start, 0), 0u) << result["markdown"];
    // Each case has its own id, so exactly one request is expected even though the fake's log
    // keeps growing. The narrow field list is checked because name and type are all that this call
    // needs besides the id.
    auto gets = drive.calls("GET", "/drive/v3/files/" + id);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].query.at("fields"), "id,name,mimeType");
  }
}

TEST_F(GetMarkdownContentTest, FailuresCarryTheirFixedMessages) {
  drive.add(FakeDrive::file("txt", "notes.txt", "text/plain", "root", "2026-12-01T10:00:00.000Z"));
  serve_download("txt", content("plain words", "text/plain"));
  // The list in this message is the registry's supported types in registration order, so adding or
  // reordering converters changes the text. The nested cause shows that the underlying lookup
  // error was wrapped and not dropped.
  auto [unsupported, unsupported_nested] = error_of<vaxo_core::ValueError>([&] { markdown_of("txt"); });
  EXPECT_EQ(unsupported,
            "Failed to convert text/plain to markdown. Only ['application/pdf', "
            "'application/vnd.openxmlformats-officedocument.wordprocessingml.document', "
            "'application/vnd.openxmlformats-officedocument.presentationml.presentation'] are supported.");
  EXPECT_TRUE(unsupported_nested);

  drive.add(FakeDrive::file("gone", "gone.pdf", kPdf, "root", "2026-12-01T10:00:00.000Z"));
  serve_download("gone", content("<html><body>Not Found</body></html>", "text/html", 404));
  auto [not_found, not_found_nested] = error_of<vaxo_core::NotFoundException>([&] { markdown_of("gone"); });
  EXPECT_EQ(not_found, "File gone not found on Google Drive");
  EXPECT_TRUE(not_found_nested);

  // An error page of the download address is an error, never content to convert.
  drive.add(FakeDrive::file("busy", "busy.pdf", kPdf, "root", "2026-12-01T10:00:00.000Z"));
  // The body is a valid PDF with the right type, so nothing but the 503 status can stop it. If the
  // status were not checked, the page would convert without trouble and the test would reach
  // ADD_FAILURE.
  serve_download("busy", content(make_pdf({"an error page"}), kPdf, 503));
  try {
    markdown_of("busy");
    ADD_FAILURE() << "no error";
  } catch (const vaxo_server_plugins::google::GoogleApiError& e) {
    EXPECT_EQ(e.status(), 503);
  }

  drive.add(FakeDrive::file("bad", "bad.pdf", kPdf, "root", "2026-12-01T10:00:00.000Z"));
  serve_download("bad", content("%PDF-1.4\nbroken", kPdf));
  auto [failed, failed_nested] = error_of<vaxo_core::ValueError>([&] { markdown_of("bad"); });
  EXPECT_EQ(failed.rfind("Failed to convert PDF to markdown: pdftotext exited with status 1", 0), 0u) << failed;

  drive.add(FakeDrive::file("big", "big.pdf", kPdf, "root", "2026-12-01T10:00:00.000Z"));
  serve_download("big", content(make_pdf({"more than the limit"}), kPdf));
  auto config = drive.config();
  // The limit is set on the config before the services are created from it. A PDF with even one
  // line of text is larger than 100 bytes, and the answer has to be 413 and not the converter's
  // value error.
  config->set_override("GOOGLE_DRIVE_MAX_DOWNLOAD_BYTES", "100");
  try {
    markdown_of("big", config);
    ADD_FAILURE() << "no error";
  } catch (const vaxo_core::VaxoException& e) {
    EXPECT_EQ(e.status_code(), 413);
    EXPECT_EQ(std::string(e.what()), "File big is larger than the download limit of 100 bytes");
  }
}

TEST_F(GetMarkdownContentTest, DriveRefusingTheFileIsPassedOnAndNothingIsDownloaded) {
  try {
    markdown_of("no-such-file");
    // The refusal comes from the metadata request, which runs first, so it arrives as Google's own
    // error with its status. A 404 from the download address is a different case and becomes
    // NotFoundException.
    ADD_FAILURE() << "no error";
  } catch (const vaxo_server_plugins::google::GoogleApiError& e) {
    EXPECT_EQ(e.status(), 404);
  }
  EXPECT_TRUE(drive.calls("POST", "/drive/v3/files/no-such-file/download").empty());
}

TEST_F(GetMarkdownContentTest, RunningOutOfTimeInTheDownloadIsTheTimeoutMessage) {
  drive.add(FakeDrive::file("slow", "slow.pdf", kPdf, "root", "2026-12-01T10:00:00.000Z"));
  // The delay sits on the content and not on the operation, so time runs out while the bytes are
  // awaited. At 3 s it is well past the half second allowed below.
  serve_download("slow", content(make_pdf({"late"}), kPdf).with_delay(3s));
  // An outer limit shorter than the call's own stands in for its 120 s.
  vaxo_core::ScopedSoftTimeLimit outer(0.5);
  // Drive not delivering in time is an outside time-out: 504, with the call's own text.
  try {
    markdown_of("slow");
    ADD_FAILURE() << "no error";
  } catch (const vaxo_http::OutsideServiceError& e) {
    // The text names the call's own maximum of 120 seconds although the outer limit of 0.5 s is
    // what ended it, so the wording must not be built from the time that was actually available.
    EXPECT_EQ(std::string(e.what()), "File slow download timed out. Maximum timeout is 120.0 seconds.");
    EXPECT_EQ(e.status_code(), 504);
  }
}

}  // namespace
