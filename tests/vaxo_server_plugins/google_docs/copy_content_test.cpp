// A copy end to end against a fake Docs API: the request lists of the batches, the answer's
// indexes, the number of reads, footnote bodies pasted into the footnotes the batch created,
// and the failures that stop a copy before anything is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "copy_fake_docs.h"
#include "vaxo_server_plugins/google/client/api.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/copy_content.h"

namespace {

using vaxo_core::Json;
using vaxo_test::google_docs::CopyFakeDocs;
using vaxo_test::google_docs::describe_all;
using vaxo_test::google_docs::DocBody;
using vaxo_test::google_docs::footnote_reference;
using vaxo_test::google_docs::run;
using Strings = std::vector<std::string>;
namespace copy = vaxo_server_plugins::google_docs::helper::copy_content;
using vaxo_server_plugins::google_docs::requests::CopyRequest;

// The size that NORMAL_TEXT hands down to text without one of its own, which is why "fontSize"
// stands in the field masks of runs that set no size themselves.
const Json kFontSize = {{"magnitude", 11}, {"unit", "PT"}};

// NORMAL_TEXT with a font size and a direction; TITLE with its own size; list L1 numbered.
Json resources() {
  // The copied document's style tables. Text and paragraphs without a style of their own are still
  // sent with the values they inherit here, so the expected masks hold "namedStyleType,direction"
  // and "fontSize". The three glyph types of L1 lead to the preset NUMBERED_DECIMAL_ALPHA_ROMAN.
  return Json{
      {"namedStyles",
       {{"styles",
         Json::array({{{"namedStyleType", "NORMAL_TEXT"},
                       {"textStyle", {{"fontSize", kFontSize}}},
                       {"paragraphStyle", {{"namedStyleType", "NORMAL_TEXT"}, {"direction", "LEFT_TO_RIGHT"}}}},
                      {{"namedStyleType", "TITLE"},
                       {"textStyle", {{"fontSize", {{"magnitude", 26}, {"unit", "PT"}}}}},
                       {"paragraphStyle", {{"namedStyleType", "TITLE"}}}}})}}},
      {"lists",
       {{"L1",
         {{"listProperties",
           {{"nestingLevels", Json::array({{{"glyphType", "DECIMAL"}}, {{"glyphType", "ALPHA"}}, {{"glyphType", "ROMAN"}}})}}}}}}}};
}

// section break [0,1); title [1,7); A "a\n" [7,9) L1 level 0; B "b\n" [9,11) L1 level 1;
// a 2 x 2 table [11,30); "xyz\n" [30,34).
Json worked_example() {
  // The cases cut this document at fixed indexes, so a change to any text here shifts them. The
  // table's 19 units are 1 for the table, 2 for its rows, 4 for its cells and 4 x 3 for the cell
  // texts with their newlines: 11 + 19 = 30.
  DocBody body;
  body.paragraph({run("Title\n")}, {{"namedStyleType", "TITLE"}})
      .paragraph({run("a\n", {{"bold", true}})}, {}, "L1")
      .paragraph({run("b\n")}, {}, "L1", 1)
      .table({{"c1\n", "c2\n"}, {"c3\n", "c4\n"}}, Json::array({{{"widthType", "EVENLY_DISTRIBUTED"}}, {{"widthType", "FIXED_WIDTH"}}}))
      .paragraph({run("xyz\n")});
  // Checks the fixture itself: once the total moves from 34, the ranges in the cases no longer cut
  // where their names say.
  EXPECT_EQ(body.index(), 34);
  return body.document(resources());
}

// "Hello\n" at [1,7) after the section break.
Json destination() { return DocBody().paragraph({run("Hello\n")}).document(); }

// An absent start stands for the beginning of the source and an absent end for its end, so two
// nullopts copy the whole body.
CopyRequest args(std::optional<std::int64_t> start, std::optional<std::int64_t> end, std::int64_t at,
                 const std::string& source = "src", const std::string& target = "dst") {
  CopyRequest a;
  a.source_document_id = source;
  a.start_index = start;
  a.end_index = end;
  a.destination_document_id = target;
  a.destination_index = at;
  return a;
}

// The first case pastes [8,32) at 1. "a\n" is cut to its newline, and "b\n" gets a tab in front
// for level 1. The bullets cover [1,5) with the tab; Docs then removes it, so the styles use [1,2)
// and [2,4). The table goes in at 4 behind a newline that Docs adds: the table starts at 5, its
// first cell text at 8. The next text in a row starts 4 units on (two letters, newline, cell
// start), across a row end 5.
TEST(GoogleDocsCopyContentTest, WorkedExampleRequestLists) {
  const struct {
    const char* name;
    // An end of 25 falls inside the table [11,30), and a table is copied whole or not at all. An
    // end of 32 falls inside "xyz\n" [30,34), and a paragraph is cut there to "xy".
    std::optional<std::int64_t> start, end;
    // The paste index plus the lengths of what was pasted. First case: 1 + 3 for the list + 21 for
    // the table + 2 for "xy" = 27, the table being 3 + 2 rows + 2 x 4 cells + 8 letters. Second
    // case: 1 + 3 = 4.
    std::int64_t paste_end;
    // One string for each request, in the order sent. The cell texts go in without their newline,
    // because a new cell already has one.
    Strings requests;
  } cases[] = {
      {"list, table and a cut paragraph",
       8,
       32,
       27,
       {R"(insertText@1 "\n")",
        R"(insertText@2 "\t")",
        R"(insertText@3 "b\n")",
        "createParagraphBullets[1,5) NUMBERED_DECIMAL_ALPHA_ROMAN",
        "updateParagraphStyle[1,2) namedStyleType,direction",
        "updateTextStyle[1,2) bold,fontSize",
        "updateParagraphStyle[2,4) namedStyleType,direction",
        "updateTextStyle[2,4) fontSize",
        "insertTable@4 2x2",
        "updateTableColumnProperties@5 [0] *",
        "updateTableColumnProperties@5 [1] *",
        R"(insertText@8 "c1")",
        "updateParagraphStyle[8,10) namedStyleType,direction",
        "updateTextStyle[8,10) fontSize",
        R"(insertText@12 "c2")",
        "updateParagraphStyle[12,14) namedStyleType,direction",
        "updateTextStyle[12,14) fontSize",
        R"(insertText@17 "c3")",
        "updateParagraphStyle[17,19) namedStyleType,direction",
        "updateTextStyle[17,19) fontSize",
        R"(insertText@21 "c4")",
        "updateParagraphStyle[21,23) namedStyleType,direction",
        "updateTextStyle[21,23) fontSize",
        // The last paragraph, cut before its newline, joins "Hello" and keeps its style.
        R"(insertText@25 "xy")",
        "updateTextStyle[25,27) fontSize"}},
      {"the table cut at the end is dropped and ends nothing before it",
       8,
       25,
       4,
       {R"(insertText@1 "\n")", R"(insertText@2 "\t")", R"(insertText@3 "b\n")",
        "createParagraphBullets[1,5) NUMBERED_DECIMAL_ALPHA_ROMAN", "updateParagraphStyle[1,2) namedStyleType,direction",
        "updateTextStyle[1,2) bold,fontSize", "updateParagraphStyle[2,4) namedStyleType,direction",
        "updateTextStyle[2,4) fontSize"}},
      {"a range behind the content", 40, std::nullopt, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CopyFakeDocs docs;
    docs.documents["src"] = worked_example();
    docs.documents["dst"] = destination();
    const Json data = copy::copy_content(args(c.start, c.end, 1), docs.service());
    // Compares the text and not the values, so the order of the answer's keys counts as well.
    EXPECT_EQ(data.dump(), R"({"document_id":"dst","paste_start_index":1,"paste_end_index":)" +
                               std::to_string(c.paste_end) + "}");
    // A range behind the content still sends one batch, with no requests in it. ASSERT, because
    // the next line reads batch 0.
    ASSERT_EQ(docs.batches().size(), 1u);
    EXPECT_EQ(describe_all(docs.batch_requests(0)), c.requests);
  }
}

TEST(GoogleDocsCopyContentTest, OneReadWhenSourceIsDestination) {
  CopyFakeDocs docs;
  docs.documents["doc"] = destination();
  docs.documents["Doc"] = destination();
  // Copy "Hel" of the same document to its end: the body read for the copy places the paste.
  const Json data = copy::copy_content(args(1, 4, 7, "doc", "doc"), docs.service());
  // 7 + 3 units for "Hel". 7 is the end of "Hello\n" at [1,7) and still a valid place to paste; 8
  // is refused.
  EXPECT_EQ(data["paste_end_index"], 10);
  EXPECT_EQ(docs.gets().size(), 1u);
  EXPECT_EQ(docs.batches().at(0).path, "/v1/documents/doc:batchUpdate");
  // Ids that differ in case are two documents.
  docs.server.clear_requests();
  copy::copy_content(args(1, 4, 7, "doc", "Doc"), docs.service());
  // The source is read first, so the second read is the destination's.
  ASSERT_EQ(docs.gets().size(), 2u);
  EXPECT_EQ(docs.gets()[1].path, "/v1/documents/Doc");
}

// The ending page break pasted just before a paragraph's newline keeps its (empty) paragraph
// style, which must not go out as a request with an empty field mask: Docs refuses the batch.
TEST(GoogleDocsCopyContentTest, EndingPageBreakAtAnAppendPosition) {
  CopyFakeDocs docs;
  docs.documents["src"] = DocBody().paragraph({run("abc\n")}).document(resources());
  docs.documents["dst"] = destination();
  // Index 6 is the newline of "Hello\n". The pasted "abc\n" joins that paragraph and goes out
  // without a paragraph style of its own. The break follows at 6 + 4 = 10, and the paste ends at
  // 11.
  auto a = args(std::nullopt, std::nullopt, 6);
  a.add_ending_page_break = true;
  const Json data = copy::copy_content(a, docs.service());
  EXPECT_EQ(data["paste_end_index"], 11);
  const Json requests = docs.batch_requests(0);
  EXPECT_EQ(describe_all(requests), (Strings{R"(insertText@6 "abc\n")", "updateTextStyle[6,10) fontSize", "insertPageBreak@10",
                                             "updateTextStyle[10,11) baselineOffset"}));
  // The short form shows no segment for the body. The full text pins that "segmentId" is sent as
  // null and not left out.
  EXPECT_EQ(requests.back().dump(),
            R"({"updateTextStyle":{"textStyle":{"baselineOffset":"BASELINE_OFFSET_UNSPECIFIED"},)"
            R"("range":{"startIndex":10,"endIndex":11,"segmentId":null},"fields":"baselineOffset"}})");

  // An empty range with a page break: the break alone, at a new paragraph.
  docs.server.clear_requests();
  const Json only_break = copy::copy_content([&] {
    auto b = args(40, std::nullopt, 7);
    b.add_ending_page_break = true;
    return b;
  }(), docs.service());
  EXPECT_EQ(only_break["paste_end_index"], 8);
  EXPECT_EQ(describe_all(docs.batch_requests(0)), (Strings{"insertPageBreak@7", "updateTextStyle[7,8) baselineOffset"}));
}

// Footnotes are paired with the new footnote ids by position, whatever their source ids.
TEST(GoogleDocsCopyContentTest, FootnoteBodiesGoToTheFootnotesInReplyOrder) {
  CopyFakeDocs docs;
  // "fn.z" comes before "fn.a" in the text, against the order of the ids. Pairing by sorted id
  // would put " Ay" into fn.new.1, so the expected batches tell the two orders apart.
  Json doc = DocBody()
                 .paragraph({run("See"), footnote_reference("fn.z"), run("\n")})
                 .paragraph({run("Also"), footnote_reference("fn.a"), run("\n")})
                 .document(resources());
  doc["footnotes"] = {
      {"fn.z", {{"footnoteId", "fn.z"}, {"content", DocBody(1, false).paragraph({run(" Zed\n")}, {{"pageBreakBefore", true}}).content()}}},
      {"fn.a", {{"footnoteId", "fn.a"}, {"content", DocBody(1, false).paragraph({run(" Ay\n")}).content()}}}};
  docs.documents["src"] = doc;
  docs.documents["dst"] = destination();
  const Json data = copy::copy_content(args(std::nullopt, std::nullopt, 7), docs.service());
  // 5 units are "See", its reference and the newline, 6 the same with "Also". The footnote bodies
  // add nothing, since they lie in segments of their own.
  EXPECT_EQ(data["paste_end_index"], 7 + 5 + 6);
  // The content goes first, because the ids of the new footnotes come only with its reply. Then
  // each footnote gets a batch of its own.
  ASSERT_EQ(docs.batches().size(), 3u);
  // In each paragraph the insertions come first, each at the end of the one before, then the
  // paragraph style over all of them, then a text style for each element. The second paragraph
  // starts at 7 + 5 = 12.
  EXPECT_EQ(describe_all(docs.batch_requests(0)),
            (Strings{R"(insertText@7 "See")", "createFootnote@10", R"(insertText@11 "\n")",
                     "updateParagraphStyle[7,12) namedStyleType,direction", "updateTextStyle[7,10) fontSize",
                     "updateTextStyle[10,11) fontSize", "updateTextStyle[11,12) fontSize", R"(insertText@12 "Also")",
                     "createFootnote@16", R"(insertText@17 "\n")", "updateParagraphStyle[12,18) namedStyleType,direction",
                     "updateTextStyle[12,16) fontSize", "updateTextStyle[16,17) fontSize", "updateTextStyle[17,18) fontSize"}));
  // The footnote's paragraph loses "pageBreakBefore"; the body is pasted at 1 of its segment.
  EXPECT_EQ(describe_all(docs.batch_requests(1)),
            (Strings{R"(insertText@1 " Zed\n" seg=fn.new.1)", "updateParagraphStyle[1,6) namedStyleType,direction seg=fn.new.1",
                     "updateTextStyle[1,6) fontSize seg=fn.new.1"}));
  EXPECT_EQ(describe_all(docs.batch_requests(2)),
            (Strings{R"(insertText@1 " Ay\n" seg=fn.new.2)", "updateParagraphStyle[1,5) namedStyleType,direction seg=fn.new.2",
                     "updateTextStyle[1,5) fontSize seg=fn.new.2"}));
}

// Docs refusing a footnote's batch ends the copy with Docs's error; the content batch stays
// and the later footnotes are not written.
TEST(GoogleDocsCopyContentTest, RefusedFootnoteBatchEndsTheCopy) {
  CopyFakeDocs docs;
  Json doc = DocBody().paragraph({run("One"), footnote_reference("f1"), run("Two"), footnote_reference("f2"), run("\n")}).document();
  for (const char* id : {"f1", "f2"}) {
    doc["footnotes"][id] = {{"footnoteId", id}, {"content", DocBody(1, false).paragraph({run(" n\n")}).content()}};
  }
  docs.documents["src"] = doc;
  docs.documents["dst"] = destination();
  // The answers are used in turn: the content batch learns the ids n1 and n2, and the batch with
  // the first footnote's body gets the 403.
  docs.server.on("POST", "/v1/documents/dst:batchUpdate",
                 std::vector<vaxo_test::FakeResponse>{
                     vaxo_test::FakeResponse::json({{"replies", Json::array({Json::object(), {{"createFootnote", {{"footnoteId", "n1"}}}},
                                                                             Json::object(), {{"createFootnote", {{"footnoteId", "n2"}}}}})}}),
                     vaxo_test::google_docs::google_error(403, "The caller does not have permission", "PERMISSION_DENIED")});
  try {
    copy::copy_content(args(std::nullopt, std::nullopt, 7), docs.service());
    // Without this line a copy that returns normally would skip the catch block and its checks.
    ADD_FAILURE() << "no error";
  } catch (const vaxo_server_plugins::google::GoogleApiError& e) {
    EXPECT_EQ(e.status(), 403);
    EXPECT_STREQ(e.what(), "The caller does not have permission");
  }
  // The content and the body for n1. A third batch would be the one for n2, which must not follow
  // a refusal.
  ASSERT_EQ(docs.batches().size(), 2u);
  EXPECT_EQ(docs.batch_requests(1).at(0)["insertText"]["location"]["segmentId"], "n1");
}

// The read counts pin the order of the checks: the source is read, its range checked, and only
// then is the destination read to check the paste index. That is why the first case stops after
// one read and the others after two.
TEST(GoogleDocsCopyContentTest, FailuresBeforeAnyWrite) {
  CopyFakeDocs docs;
  docs.documents["src"] = worked_example();
  docs.documents["dst"] = destination();
  // Without a "body" no index is in range, not even 1, and the message is the same as for an index
  // too high.
  docs.documents["empty"] = Json{{"documentId", "empty"}, {"title", "No body"}};
  const struct {
    const char* name;
    CopyRequest args;
    std::string message;
    std::size_t gets;
  } cases[] = {
      {"start not below end", args(9, 9, 1), "start_index must be less than end_index", 1},
      {"index behind the body", args(1, 5, 8), "Invalid paste location: 8. Document index out of range.", 2},
      {"negative index", args(1, 5, -1), "Invalid paste location: -1. Document index out of range.", 2},
      {"destination without a body", args(1, 5, 1, "src", "empty"), "Invalid paste location: 1. Document index out of range.", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fake, so its log is emptied for the counts to start at 0.
    docs.server.clear_requests();
    try {
      copy::copy_content(c.args, docs.service());
      ADD_FAILURE() << "no error";
    } catch (const vaxo_core::ValueError& e) {
      // what() gives a const char* and the message is a std::string, so this compares the
      // characters and not two pointers.
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(docs.gets().size(), c.gets);
    EXPECT_TRUE(docs.batches().empty());
  }
  // A source that Docs does not find: its error, nothing written.
  docs.server.clear_requests();
  try {
    copy::copy_content(args(1, 5, 1, "missing/one", "dst"), docs.service());
    ADD_FAILURE() << "no error";
  } catch (const vaxo_server_plugins::google::GoogleApiError& e) {
    EXPECT_EQ(e.status(), 404);
  }
  // The slash in the id has to be escaped: left as it is, it would split the id into two path
  // segments and address another resource.
  EXPECT_EQ(docs.gets().at(0).path, "/v1/documents/missing%2Fone");
  EXPECT_TRUE(docs.batches().empty());
}

}  // namespace
