// The structural elements of a copy (paragraph, list group, table): the request lists of their
// worked examples as exact JSON text (order of requests and of keys), their lengths, the
// footnote bodies they hand out, and the requests they leave out: a style whose map is empty
// and the bullets of a group left without paragraphs.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/create_footnote.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/insert_inline_image.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/insert_page_break.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/insert_text.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/structural_element/bullet_group_paragraph.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/structural_element/paragraph.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/structural_element/table.h"

namespace {

using vaxo_core::Json;
namespace rq = vaxo_server_plugins::google_docs::helper::copy_content::requests;
namespace se = rq::structural_element;
using rq::paragraph_element::ParagraphElement;

Json js(std::string_view text) { return vaxo_json::parse(text); }
// Parsing and dumping again strips the layout of the raw literals but keeps the order of their
// keys. Comparing with dump() therefore fails on a key in the wrong place as well as on a wrong
// value.
std::string canonical(std::string_view json_text) { return vaxo_json::parse(json_text).dump(); }
std::string dump(const rq::RequestList& requests) { return Json(requests).dump(); }

// Elements as the copy reader builds them: the text style spans the element's length.
ParagraphElement text(const std::string& content, Json style) {
  // The length is read before the braces below: they are evaluated from left to right, so by the
  // time the style is built the insertion may already have been moved from.
  rq::InsertText insert(content);
  const auto length = insert.length();
  return {std::move(insert), rq::UpdateTextStyle(std::move(style), length)};
}
// An inline image takes one index whatever its size, so its style spans 1.
ParagraphElement image(const std::string& uri, Json style) {
  return {rq::InsertInlineImage(uri, js(R"({"height": {"magnitude": 10, "unit": "PT"}})")),
          rq::UpdateTextStyle(std::move(style), 1)};
}
// The reference takes one index in the paragraph. The body travels with it but adds nothing to the
// paragraph's length, since it is pasted later into the footnote's own segment.
ParagraphElement footnote(se::FootnoteBody body, Json style) {
  return {rq::CreateFootnote(std::move(body)), rq::UpdateTextStyle(std::move(style), 1)};
}
// The body is held by a shared pointer, so the tests can compare handles to see that they get this
// very body back.
se::FootnoteBody footnote_body(const std::string& content) {
  auto body = std::make_shared<se::StructuralElementList>();
  body->push_back(std::make_unique<se::Paragraph>(std::vector<ParagraphElement>{text(content, js(R"({"italic": true})"))},
                                                  js(R"({"namedStyleType": "NORMAL_TEXT"})")));
  return body;
}
// A paragraph of one text run. The content is taken as given: a text without "\n" stands for a
// paragraph cut before its newline or for the text of a cell.
se::Paragraph line(const std::string& content, const char* text_style = R"({"bold": true})",
                   const char* paragraph_style = R"({"namedStyleType": "NORMAL_TEXT"})") {
  return se::Paragraph({text(content, js(text_style))}, js(paragraph_style));
}

// Every "segmentId" anywhere in the requests.
void collect_segment_ids(const Json& value, std::vector<Json>& out) {
  // Walks objects and arrays to any depth, since "segmentId" sits at different places: in
  // "location", "range" or "tableStartLocation".
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "segmentId") out.push_back(it.value());
      collect_segment_ids(it.value(), out);
    }
  } else if (value.is_array()) {
    for (const auto& item : value) collect_segment_ids(item, out);
  }
}
// Each request must hold exactly one "segmentId", and each must be this id. A request without one
// would write to the document's body instead of the footnote.
void expect_every_segment_id(const rq::RequestList& requests, const std::string& id) {
  std::vector<Json> ids;
  for (const auto& request : requests) {
    const auto before = ids.size();
    collect_segment_ids(request, ids);
    // Counted request by request: checking only the ids found would let a request without any
    // pass, and two in one request could make up for none in another.
    EXPECT_EQ(ids.size(), before + 1) << request.dump();
  }
  for (const auto& found : ids) EXPECT_EQ(found, id);
}

// Lengths 6, 1 and 6 put the insertions at 10, 16 and 17 and the end at 23. The style requests
// come after all insertions, because their ranges cover text that must exist by then. "headingId"
// is taken out of the style and thus out of the mask, and the mask lists the remaining keys in the
// order of the style map.
TEST(GoogleDocsCopyElementsTest, ParagraphPastesInsertionsThenParagraphStyleThenTextStyles) {
  Json paragraph_style = js(R"({"namedStyleType": "NORMAL_TEXT", "headingId": "h.x1", "alignment": "START"})");
  se::Paragraph paragraph({text("Hello ", js(R"({"bold": true})")), image("https://lh3.example/i", js(R"({"italic": true})")),
                           text("world\n", js(R"({"underline": true, "fontSize": {"magnitude": 11, "unit": "PT"}})"))},
                          paragraph_style);
  EXPECT_EQ(paragraph.length(), 13);
  EXPECT_EQ(dump(paragraph.paste(10)), canonical(R"([
    {"insertText": {"text": "Hello ", "location": {"index": 10, "segmentId": null}}},
    {"insertInlineImage": {"uri": "https://lh3.example/i", "location": {"index": 16, "segmentId": null},
                           "objectSize": {"height": {"magnitude": 10, "unit": "PT"}}}},
    {"insertText": {"text": "world\n", "location": {"index": 17, "segmentId": null}}},
    {"updateParagraphStyle": {"paragraphStyle": {"namedStyleType": "NORMAL_TEXT", "alignment": "START"},
                              "range": {"startIndex": 10, "endIndex": 23, "segmentId": null},
                              "fields": "namedStyleType,alignment"}},
    {"updateTextStyle": {"textStyle": {"bold": true}, "range": {"startIndex": 10, "endIndex": 16, "segmentId": null},
                         "fields": "bold"}},
    {"updateTextStyle": {"textStyle": {"italic": true}, "range": {"startIndex": 16, "endIndex": 17, "segmentId": null},
                         "fields": "italic"}},
    {"updateTextStyle": {"textStyle": {"underline": true, "fontSize": {"magnitude": 11, "unit": "PT"}},
                         "range": {"startIndex": 17, "endIndex": 23, "segmentId": null},
                         "fields": "underline,fontSize"}}])"));
  // The caller's style keeps its "headingId".
  EXPECT_TRUE(paragraph_style.contains("headingId"));

  // Without its paragraph style: the insertions, then the text styles, whatever the calls.
  paragraph.prevent_update_paragraph_style();
  // A second call must do no harm: the style is already gone.
  paragraph.prevent_update_paragraph_style();
  const auto requests = paragraph.paste(10);
  // Three insertions and three text styles. Request 2 is the last insertion and request 3 the
  // first text style, so nothing is left between them. The length stays 13, since it counts
  // content and not requests.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_TRUE(requests[2].contains("insertText"));
  EXPECT_TRUE(requests[3].contains("updateTextStyle"));
  EXPECT_EQ(paragraph.length(), 13);
}

// Docs counts indexes in UTF-16 code units. The emoji is 4 bytes in UTF-8 but a surrogate pair, 2
// units, in UTF-16, so the first run has 3 units and the whole paragraph 3 + 2 = 5.
TEST(GoogleDocsCopyElementsTest, ParagraphIndexesCountUtf16UnitsAndFootnotesKeepTheirOrder) {
  // A character beyond the BMP moves every later index, and the paragraph style's end, by 2.
  const std::string smile = "\xF0\x9F\x98\x80";
  se::Paragraph wide({text("a" + smile, js(R"({"bold": true})")), text("b\n", js(R"({"bold": false})"))},
                     js(R"({"namedStyleType": "NORMAL_TEXT"})"));
  EXPECT_EQ(wide.length(), 5);
  const auto wide_requests = wide.paste(1);
  // 1 + 3 = 4. Counting bytes would give 6, counting characters 3.
  EXPECT_EQ(wide_requests[1].at("insertText").at("location").at("index"), 4);
  EXPECT_EQ(wide_requests[2].at("updateParagraphStyle").at("range").at("endIndex"), 6);
  // A style of {"bold": false} is not an empty one: it has a key, so its request is sent like any
  // other.
  EXPECT_EQ(wide_requests[3].at("updateTextStyle").at("range").at("endIndex"), 4);

  // One-unit entries at 5: text, footnote F1, text, footnote F2, the paragraph mark.
  const auto f1 = footnote_body("first note\n");
  const auto f2 = footnote_body("second note\n");
  se::Paragraph notes({text("x", js(R"({"bold": true})")), footnote(f1, js(R"({"baselineOffset": "SUPERSCRIPT"})")),
                       text("y", js(R"({"bold": true})")), footnote(f2, js(R"({"baselineOffset": "SUPERSCRIPT"})")),
                       text("\n", js(R"({"bold": true})"))},
                      js(R"({"namedStyleType": "NORMAL_TEXT"})"));
  EXPECT_EQ(notes.length(), 5);
  const auto requests = notes.paste(5);
  // Each request is an object with a single key, so begin() reaches its body whatever its kind.
  // The five entries have one unit each and land at 5 to 9.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(requests[i].begin()->at("location").at("index"), 5 + i);
  EXPECT_TRUE(requests[1].contains("createFootnote"));
  const auto bodies = notes.get_footnotes_post_requests();
  ASSERT_EQ(bodies.size(), 2u);
  // The order matters as much as the identity: the copy pairs the bodies with the new footnote ids
  // by position.
  EXPECT_EQ(bodies[0], f1);  // the same bodies, not copies
  EXPECT_EQ(bodies[1], f2);
  EXPECT_TRUE(wide.get_footnotes_post_requests().empty());
}

// An empty style map means that no request goes out for it, in a paragraph as in a list group. The
// insertions stay, and so do their indexes.
TEST(GoogleDocsCopyElementsTest, StyleRequestsWithAnEmptyStyleAreNotSent) {
  // The ending page break: an empty paragraph style, whose request the Docs API would refuse
  // (empty field mask) and with it the whole batch.
  se::Paragraph page_break({ParagraphElement(rq::InsertPageBreak(), rq::UpdateTextStyle(js(R"({"baselineOffset": "BASELINE_OFFSET_UNSPECIFIED"})")))},
                           Json::object());
  EXPECT_EQ(page_break.length(), 1);
  EXPECT_EQ(dump(page_break.paste(30)), canonical(R"([
    {"insertPageBreak": {"location": {"index": 30, "segmentId": null}}},
    {"updateTextStyle": {"textStyle": {"baselineOffset": "BASELINE_OFFSET_UNSPECIFIED"},
                         "range": {"startIndex": 30, "endIndex": 31, "segmentId": null}, "fields": "baselineOffset"}}])"));

  // A text style left empty, and a paragraph style emptied after construction (a cell
  // paragraph whose only property was "pageBreakBefore").
  se::Paragraph plain({text("ab\n", Json::object())}, js(R"({"pageBreakBefore": true})"));
  // Emptied only after construction, so whether there is anything to send has to be decided in
  // paste() and not in the constructor.
  plain.style->style.erase("pageBreakBefore");
  EXPECT_EQ(dump(plain.paste(4)), canonical(R"([{"insertText": {"text": "ab\n", "location": {"index": 4, "segmentId": null}}}])"));

  // The same in a list group: the insertion and the bullets only.
  std::vector<se::BulletGroupEntry> entries;
  // Level 1 puts one tab at 4 and moves the text to 5. The bullets range covers both: 4 + 1 + 3 =
  // 8. It is still sent when all the styles are empty.
  entries.emplace_back(line("ab\n", "{}", "{}"), 1);
  const se::BulletGroupParagraph group(std::move(entries));
  EXPECT_EQ(dump(group.paste(4)), canonical(R"([
    {"insertText": {"text": "\t", "location": {"index": 4, "segmentId": null}}},
    {"insertText": {"text": "ab\n", "location": {"index": 5, "segmentId": null}}},
    {"createParagraphBullets": {"bulletPreset": "BULLET_DISC_CIRCLE_SQUARE", "range": {"startIndex": 4, "endIndex": 8, "segmentId": null}}}])"));
}

// The order is fixed by what Docs does with the tabs: createParagraphBullets reads the nesting
// level from the leading tabs and then removes them. So the tabs must be in place before it, and
// the styles come after it, with ranges that count without tabs. Styles sent earlier would need
// other ranges.
TEST(GoogleDocsCopyElementsTest, ListGroupPastesInsertionsThenBulletsThenStyles) {
  std::vector<se::BulletGroupEntry> entries;
  entries.emplace_back(line("abc\n", R"({"bold": true})"), 0);
  entries.emplace_back(line("def\n", R"({"italic": true})"), 1);
  entries.emplace_back(line("ghijk\n", R"({"underline": true})"), 0);
  const se::BulletGroupParagraph group(std::move(entries), "NUMBERED_DECIMAL_NESTED");
  // 4 + 4 + 6 without the tab, because it is gone once the batch has run. The bullets range is one
  // longer, [10,25), because at that moment the tab is still there.
  EXPECT_EQ(group.length(), 14);
  EXPECT_EQ(dump(group.paste(10)), canonical(R"([
    {"insertText": {"text": "abc\n", "location": {"index": 10, "segmentId": null}}},
    {"insertText": {"text": "\t", "location": {"index": 14, "segmentId": null}}},
    {"insertText": {"text": "def\n", "location": {"index": 15, "segmentId": null}}},
    {"insertText": {"text": "ghijk\n", "location": {"index": 19, "segmentId": null}}},
    {"createParagraphBullets": {"bulletPreset": "NUMBERED_DECIMAL_NESTED",
                                "range": {"startIndex": 10, "endIndex": 25, "segmentId": null}}},
    {"updateParagraphStyle": {"paragraphStyle": {"namedStyleType": "NORMAL_TEXT"},
                              "range": {"startIndex": 10, "endIndex": 14, "segmentId": null}, "fields": "namedStyleType"}},
    {"updateTextStyle": {"textStyle": {"bold": true}, "range": {"startIndex": 10, "endIndex": 14, "segmentId": null}, "fields": "bold"}},
    {"updateParagraphStyle": {"paragraphStyle": {"namedStyleType": "NORMAL_TEXT"},
                              "range": {"startIndex": 14, "endIndex": 18, "segmentId": null}, "fields": "namedStyleType"}},
    {"updateTextStyle": {"textStyle": {"italic": true}, "range": {"startIndex": 14, "endIndex": 18, "segmentId": null}, "fields": "italic"}},
    {"updateParagraphStyle": {"paragraphStyle": {"namedStyleType": "NORMAL_TEXT"},
                              "range": {"startIndex": 18, "endIndex": 24, "segmentId": null}, "fields": "namedStyleType"}},
    {"updateTextStyle": {"textStyle": {"underline": true}, "range": {"startIndex": 18, "endIndex": 24, "segmentId": null}, "fields": "underline"}}])"));
}

// Three paragraphs of 3 units pasted at 2. The insertions land at 2, 5 (the tabs), 5 + 3 = 8 and
// 11, and the bullets end at 14. After the tabs are removed the paragraphs stand at 2, 5 and 8,
// which is where their styles go.
TEST(GoogleDocsCopyElementsTest, ListGroupLevelsPresetsAndSegments) {
  // Level 3 inserts three tabs that move the insertions and the bullet range but not the
  // styles; levels 0 and below insert none; a cleared paragraph style is left out.
  std::vector<se::BulletGroupEntry> entries;
  entries.emplace_back(line("ab\n"), -1);
  entries.emplace_back(line("cd\n"), 3);
  // Clears the style on the paragraph inside its entry, so the group has to look at each
  // paragraph's own state when it pastes.
  entries.back().first.prevent_update_paragraph_style();
  entries.emplace_back(line("ef\n"), 0);
  const se::BulletGroupParagraph group(std::move(entries), "");
  EXPECT_EQ(group.bullet_preset, "BULLET_DISC_CIRCLE_SQUARE");
  EXPECT_EQ(group.length(), 9);
  const auto requests = group.paste(2, "kix.fn7");
  // 4 insertions, the tabs being one of them, 1 bullets request, and 2 + 1 + 2 style requests.
  ASSERT_EQ(requests.size(), 10u);
  EXPECT_EQ(requests[0].at("insertText").at("location").at("index"), 2);
  EXPECT_EQ(requests[1].at("insertText").at("text"), "\t\t\t");
  EXPECT_EQ(requests[1].at("insertText").at("location").at("index"), 5);
  EXPECT_EQ(requests[2].at("insertText").at("location").at("index"), 8);
  EXPECT_EQ(requests[3].at("insertText").at("location").at("index"), 11);
  EXPECT_EQ(requests[4].at("createParagraphBullets").at("range").dump(),
            R"({"startIndex":2,"endIndex":14,"segmentId":"kix.fn7"})");
  // ab's paragraph and text styles, cd's text style alone, ef's two.
  EXPECT_TRUE(requests[5].contains("updateParagraphStyle"));
  // Request 7 is cd's text style: it starts at 5, though its text was inserted at 8 behind the
  // tabs.
  EXPECT_EQ(requests[7].at("updateTextStyle").at("range").at("startIndex"), 5);
  EXPECT_EQ(requests[8].at("updateParagraphStyle").at("range").at("startIndex"), 8);
  expect_every_segment_id(requests, "kix.fn7");

  // A preset left out falls back to the default too, and a group may be built without any entries.
  EXPECT_EQ(se::BulletGroupParagraph({}, std::nullopt).bullet_preset, "BULLET_DISC_CIRCLE_SQUARE");
}

TEST(GoogleDocsCopyElementsTest, ListGroupRemovalsAndTheEmptiedGroup) {
  std::vector<se::BulletGroupEntry> entries;
  entries.emplace_back(line("one\n"), 0);
  entries.emplace_back(line("two\n"), 1);
  entries.emplace_back(line("thr"), 0);
  se::BulletGroupParagraph group(std::move(entries));
  // The removed paragraph is handed back, so the caller can paste it on its own. 4 is the length
  // of "one\n".
  EXPECT_EQ(group.remove_first_paragraph().elements[0].get_element().length(), 4);
  const se::Paragraph last = group.remove_last_paragraph();
  // The last paragraph comes back as it was put in, without a newline: "thr" is the shape of an
  // item cut at the end of the range.
  EXPECT_EQ(std::get<rq::InsertText>(last.elements[0].element).text, "thr");
  ASSERT_EQ(group.elements.size(), 1u);
  // The paragraph that is left keeps its nesting level, although the level 0 item before it is
  // gone.
  EXPECT_EQ(group.elements[0].second, 1);

  // Pasting part of one list item into a paragraph takes the group's only paragraph out: the
  // emptied group sends nothing, no bullet request over an empty range.
  group.remove_first_paragraph();
  EXPECT_TRUE(group.paste(7).empty());
  EXPECT_EQ(group.length(), 0);
  EXPECT_TRUE(group.get_footnotes_post_requests().empty());
  // Removing from an empty group throws instead of reading past the list, and leaves the group as
  // it was.
  EXPECT_THROW(group.remove_first_paragraph(), std::out_of_range);
  EXPECT_THROW(group.remove_last_paragraph(), std::out_of_range);
  EXPECT_TRUE(group.elements.empty());
}

// Docs answers the requests of a batch in their order, so the ids of new footnotes come in the
// order of the createFootnote requests. The bodies must be listed in that same order, across all
// paragraphs of the group, or they end up in each other's footnotes.
TEST(GoogleDocsCopyElementsTest, ListGroupFootnotesFollowThePasteOrder) {
  const auto f1 = footnote_body("n1\n");
  const auto f2 = footnote_body("n2\n");
  const auto f3 = footnote_body("n3\n");
  const Json superscript = js(R"({"baselineOffset": "SUPERSCRIPT"})");
  std::vector<se::BulletGroupEntry> entries;
  entries.emplace_back(se::Paragraph({text("a", js("{}")), footnote(f1, superscript), footnote(f2, superscript),
                                      text("\n", js("{}"))},
                                     Json::object()),
                       0);
  entries.emplace_back(line("b\n"), 1);
  entries.emplace_back(se::Paragraph({footnote(f3, superscript), text("\n", js("{}"))}, Json::object()), 0);
  const se::BulletGroupParagraph group(std::move(entries));
  const auto bodies = group.get_footnotes_post_requests();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], f1);
  EXPECT_EQ(bodies[1], f2);
  EXPECT_EQ(bodies[2], f3);
  std::vector<std::int64_t> footnote_indexes;
  // Collects where the references go in, to set the order of the requests beside the order of the
  // bodies above.
  for (const auto& request : group.paste(1)) {
    if (request.contains("createFootnote")) footnote_indexes.push_back(request.at("createFootnote").at("location").at("index"));
  }
  // a at 1, F1, F2, the newline; one tab at 5, then b and its newline; F3 at 8.
  EXPECT_EQ(footnote_indexes, (std::vector<std::int64_t>{2, 3, 8}));
}

// A cell owns its elements through unique pointers, which cannot be copied out of an initializer
// list; hence the list is filled with push_back and returned by move.
se::StructuralElementList cell_of(se::Paragraph paragraph) {
  se::StructuralElementList cell;
  cell.push_back(std::make_unique<se::Paragraph>(std::move(paragraph)));
  return cell;
}

// Pasting at 10 puts a newline at 10 and the table at 11; the row starts at 12, the cell at 13,
// its text at 14. Each next cell in the row is the letter, the cell's newline and a cell start
// further, 14 + 3 = 17; a new row adds its own start, 17 + 4 = 21. The cells are written from
// front to back, so each index includes the texts written before it.
TEST(GoogleDocsCopyElementsTest, TablePastesItsShapeColumnsThenCellsRowByRow) {
  se::TableContents contents(2);
  contents[0].push_back(cell_of(line("a")));
  contents[0].push_back(cell_of(line("b")));
  contents[1].push_back(cell_of(line("c")));
  contents[1].push_back(cell_of(line("d")));
  const se::Table table(2, 2, js(R"([{"widthType": "EVENLY_DISTRIBUTED"}, {"widthType": "FIXED_WIDTH", "width": {"magnitude": 40, "unit": "PT"}}])"),
                        std::move(contents));
  // 3 for the table + 2 rows + 2 for each of the 4 cells + 4 letters.
  EXPECT_EQ(table.length(), 17);
  // The three requests of one cell with placeholders: % is the letter, @ its index, # the index
  // behind it.
  const char* cell = R"(
    {"insertText": {"text": "%", "location": {"index": @, "segmentId": null}}},
    {"updateParagraphStyle": {"paragraphStyle": {"namedStyleType": "NORMAL_TEXT"},
                              "range": {"startIndex": @, "endIndex": #, "segmentId": null}, "fields": "namedStyleType"}},
    {"updateTextStyle": {"textStyle": {"bold": true}, "range": {"startIndex": @, "endIndex": #, "segmentId": null}, "fields": "bold"}})";
  auto cell_requests = [&](const std::string& letter, int at) {
    std::string out = cell;
    // Searching from the start each time ends, because neither a letter nor a number brings in a
    // new placeholder.
    for (auto pos = out.find('%'); pos != std::string::npos; pos = out.find('%')) out.replace(pos, 1, letter);
    for (auto pos = out.find('@'); pos != std::string::npos; pos = out.find('@')) out.replace(pos, 1, std::to_string(at));
    for (auto pos = out.find('#'); pos != std::string::npos; pos = out.find('#')) out.replace(pos, 1, std::to_string(at + 1));
    return out;
  };
  // The column requests name the table by its start, 11, one behind the index given to
  // insertTable. They come before any cell text, one for each column entry.
  const std::string expected = std::string(R"([
    {"insertTable": {"rows": 2, "columns": 2, "location": {"index": 10, "segmentId": null}}},
    {"updateTableColumnProperties": {"tableStartLocation": {"index": 11, "segmentId": null}, "columnIndices": [0],
                                     "tableColumnProperties": {"widthType": "EVENLY_DISTRIBUTED"}, "fields": "*"}},
    {"updateTableColumnProperties": {"tableStartLocation": {"index": 11, "segmentId": null}, "columnIndices": [1],
                                     "tableColumnProperties": {"widthType": "FIXED_WIDTH", "width": {"magnitude": 40, "unit": "PT"}},
                                     "fields": "*"}},)") +
                               cell_requests("a", 14) + "," + cell_requests("b", 17) + "," + cell_requests("c", 21) + "," +
                               cell_requests("d", 24) + "]";
  EXPECT_EQ(dump(table.paste(10)), canonical(expected));
}

TEST(GoogleDocsCopyElementsTest, TableEdgeShapes) {
  // One empty cell and one column entry at 1: the insert, the column at 2, nothing else.
  se::TableContents single(1);
  // A cell without any elements is valid and sends nothing; its newline comes with insertTable.
  single[0].emplace_back();
  const se::Table empty_cell(1, 1, js(R"([{"widthType": "EVENLY_DISTRIBUTED"}])"), std::move(single));
  // 3 + 1 row + 2 for the cell, with no content.
  EXPECT_EQ(empty_cell.length(), 6);
  const auto requests = empty_cell.paste(1);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].at("updateTableColumnProperties").at("tableStartLocation").at("index"), 2);

  // A cell of two elements, the second a nested 1 x 1 table, then the next cell: each element
  // where the previous one ends, the next cell two units behind the last one (its newline, the
  // next cell's start). No column entries, no column requests.
  se::TableContents nested_contents(1);
  nested_contents[0].push_back(cell_of(line("z")));
  auto nested = std::make_unique<se::Table>(1, 1, Json::array(), std::move(nested_contents));
  // The empty 1 x 1 table's 6 units plus "z".
  EXPECT_EQ(nested->length(), 7);
  se::TableContents outer_contents(1);
  outer_contents[0].push_back(cell_of(line("xy\n")));
  // Appends to the first cell of the first row, which makes it a cell of two elements.
  outer_contents[0][0].push_back(std::move(nested));
  outer_contents[0].push_back(cell_of(line("w")));
  const se::Table outer(1, 2, Json::array(), std::move(outer_contents));
  // The content is "xy\n", the nested table with its full length, and "w": a nested table counts
  // in its cell like any other element. The sum is 8 + 11 = 19.
  EXPECT_EQ(outer.length(), 3 + 1 + 2 * 2 + (3 + 7 + 1));
  const auto outer_requests = outer.paste(20, "kix.fn9");
  std::vector<std::pair<std::string, std::int64_t>> insertions;
  for (const auto& request : outer_requests) {
    const auto& [kind, body] = *request.items().begin();
    // Only insertions have a "location"; style requests have a "range" and column requests a
    // "tableStartLocation".
    if (body.contains("location")) insertions.emplace_back(kind, body.at("location").at("index"));
  }
  // outer at 20; row 23, cell 24: "xy\n" at 24, nested table at 27 (its cell text at 27 + 4);
  // cell (0,1) at 27 + 7 + 1 + 1 = 36.
  EXPECT_EQ(insertions, (std::vector<std::pair<std::string, std::int64_t>>{
                            {"insertTable", 20}, {"insertText", 24}, {"insertTable", 27}, {"insertText", 31}, {"insertText", 36}}));
  // The segment id must also reach the requests of the nested table and its cells.
  expect_every_segment_id(outer_requests, "kix.fn9");

  // A missing cell fails the paste.
  se::TableContents short_row(1);
  short_row[0].push_back(cell_of(line("a")));
  const se::Table missing(1, 2, Json::array(), std::move(short_row));
  // The loops follow the row and column counts given to the constructor, not the contents.
  // Building the table with a cell too few is accepted, and the gap shows only in paste().
  EXPECT_THROW(missing.paste(1), std::out_of_range);
}

// As in a list group, the order has to be that of the createFootnote requests: row by row, cell by
// cell, and within a cell from left to right. f2 and f3 share a cell, and the empty last cell adds
// nothing.
TEST(GoogleDocsCopyElementsTest, TableFootnotesComeCellByCell) {
  const auto f1 = footnote_body("one\n");
  const auto f2 = footnote_body("two\n");
  const auto f3 = footnote_body("three\n");
  const Json superscript = js(R"({"baselineOffset": "SUPERSCRIPT"})");
  se::TableContents contents(2);
  contents[0].push_back(cell_of(se::Paragraph({text("a", js("{}")), footnote(f1, superscript)}, Json::object())));
  contents[0].push_back(cell_of(line("b")));
  contents[1].push_back(cell_of(se::Paragraph({footnote(f2, superscript), footnote(f3, superscript)}, Json::object())));
  contents[1].push_back(se::StructuralElementList{});
  const se::Table table(2, 2, Json::array(), std::move(contents));
  // Compares the shared pointers, so equal text in another body would not pass.
  EXPECT_EQ(table.get_footnotes_post_requests(), (std::vector<se::FootnoteBody>{f1, f2, f3}));
  se::TableContents plain(1);
  plain[0].push_back(cell_of(line("a")));
  EXPECT_TRUE(se::Table(1, 1, Json::array(), std::move(plain)).get_footnotes_post_requests().empty());
}

}  // namespace
