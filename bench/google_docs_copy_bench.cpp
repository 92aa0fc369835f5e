// A copy of a large document (3,000 paragraphs: styled runs, nested lists, 3 x 3 tables,
// footnotes, named styles) into another. Beside the parse of the source's JSON text
// (vaxo_json::parse), the copy's own work: reading the parsed source into structural elements
// and building every request of the content batch and of the footnote batches. Then the whole
// copy_content through a fake Docs API on loopback (two documents.get, the batches), which adds
// the HTTP round trips and the JSON text of the requests both ways.
#include <benchmark/benchmark.h>

#include <string>

#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/google_docs/copy_fake_docs.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/copy_content.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/copy_reader.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/paste_writer.h"

namespace {

using vaxo_core::Json;
using vaxo_test::google_docs::DocBody;
using vaxo_test::google_docs::footnote_reference;
using vaxo_test::google_docs::run;
namespace copy = vaxo_server_plugins::google_docs::helper::copy_content;

constexpr int kParagraphs = 3000;

Json large_document() {
  DocBody body;
  Json footnotes = Json::object();
  const Json bold = {{"bold", true}, {"fontSize", {{"magnitude", 12}, {"unit", "PT"}}}};
  const Json link = {{"link", {{"url", "https://example.com/x"}}}, {"underline", true}};
  for (int i = 0; i < kParagraphs; ++i) {
    const std::string n = std::to_string(i);
    if (i % 10 == 3) {
      // A list item, every other one nested.
      body.paragraph({run("List item " + n + " with some words ", bold), run("and the rest of it.\n")},
                     {{"namedStyleType", "NORMAL_TEXT"}, {"indentStart", {{"magnitude", 36}, {"unit", "PT"}}}},
                     "kix.list" + std::to_string(i / 100), i % 2);
    } else if (i % 50 == 7) {
      body.table({{"Cell a" + n + "\n", "Cell b\n", "Cell c\n"}, {"1\n", "2\n", "3\n"}, {"x\n", "y\n", "z\n"}},
                 Json::array({{{"widthType", "EVENLY_DISTRIBUTED"}}, {{"widthType", "EVENLY_DISTRIBUTED"}},
                              {{"widthType", "EVENLY_DISTRIBUTED"}}}));
    } else if (i % 20 == 5) {
      const std::string id = "kix.fn" + n;
      body.paragraph({run("A sentence that needs a source"), footnote_reference(id), run(" and goes on.\n")});
      footnotes[id] = {{"footnoteId", id},
                       {"content", DocBody(1, false).paragraph({run(" The source of sentence " + n + ".\n", link)}).content()}};
    } else {
      body.paragraph({run("Paragraph " + n + " opens with plain text, ", Json::object()), run("then a bold part", bold),
                      run(" and closes with the rest of the sentence \U0001F600.\n")},
                     {{"namedStyleType", i % 25 == 0 ? "HEADING_2" : "NORMAL_TEXT"}, {"lineSpacing", 115}});
    }
  }
  Json lists = Json::object();
  for (int l = 0; l <= kParagraphs / 100; ++l) {
    lists["kix.list" + std::to_string(l)] = {
        {"listProperties",
         {{"nestingLevels", Json::array({{{"glyphType", "DECIMAL"}, {"startNumber", 1}},
                                         {{"glyphType", "ALPHA"}, {"startNumber", 1}},
                                         {{"glyphType", "ROMAN"}, {"startNumber", 1}}})}}}};
  }
  Json named = Json::array(
      {{{"namedStyleType", "NORMAL_TEXT"},
        {"textStyle", {{"fontSize", {{"magnitude", 11}, {"unit", "PT"}}}, {"weightedFontFamily", {{"fontFamily", "Arial"}, {"weight", 400}}}}},
        {"paragraphStyle", {{"namedStyleType", "NORMAL_TEXT"}, {"direction", "LEFT_TO_RIGHT"}, {"lineSpacing", 100}}}},
       {{"namedStyleType", "HEADING_2"},
        {"textStyle", {{"fontSize", {{"magnitude", 16}, {"unit", "PT"}}}}},
        {"paragraphStyle", {{"namedStyleType", "HEADING_2"}, {"keepWithNext", true}}}}});
  return body.document({{"footnotes", footnotes}, {"lists", lists}, {"namedStyles", {{"styles", named}}}});
}

const std::string& source_text() {
  static const std::string text = large_document().dump();
  return text;
}

void BM_ParseSource(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vaxo_json::parse(source_text()));
  state.counters["bytes"] = static_cast<double>(source_text().size());
}
BENCHMARK(BM_ParseSource)->Unit(benchmark::kMillisecond);

// Read the parsed source and build the requests of every batch the copy would send.
void BM_ReadAndBuildRequests(benchmark::State& state) {
  const Json source = vaxo_json::parse(source_text());
  std::size_t requests = 0;
  for (auto _ : state) {
    auto elements = copy::DocumentCopyReader().read(source, copy::CopyIndex()).first;
    copy::PasteRequests built = copy::build_paste_requests(elements, 1);
    requests = built.requests.size();
    for (const auto& footnote : built.footnotes) requests += copy::build_paste_requests(*footnote, 1, "fn").requests.size();
    benchmark::DoNotOptimize(built);
  }
  state.counters["requests"] = static_cast<double>(requests);
}
BENCHMARK(BM_ReadAndBuildRequests)->Unit(benchmark::kMillisecond);

// The whole copy through the fake Docs API: documents.get of both documents and every batch.
void BM_CopyContentThroughFakeDocs(benchmark::State& state) {
  vaxo_test::google_docs::CopyFakeDocs docs;
  docs.documents["src"] = vaxo_json::parse(source_text());
  docs.documents["dst"] = DocBody().paragraph({run("Hello\n")}).document();
  vaxo_server_plugins::google_docs::requests::CopyRequest args;
  args.source_document_id = "src";
  args.destination_document_id = "dst";
  args.destination_index = 7;
  for (auto _ : state) {
    benchmark::DoNotOptimize(copy::copy_content(args, docs.service()));
    state.PauseTiming();
    docs.server.clear_requests();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CopyContentThroughFakeDocs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
