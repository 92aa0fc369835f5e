// The copy reader: the copy range, the cut of text in UTF-16 units, each inline element kind
// with its merged text style, and the paragraph styles of table cells and footnotes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "copy_fake_docs.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/copy_reader.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/paste_writer.h"

namespace {

using vaxo_core::Json;
using vaxo_test::google_docs::describe_all;
using vaxo_test::google_docs::DocBody;
using vaxo_test::google_docs::footnote_reference;
using vaxo_test::google_docs::inline_object;
using vaxo_test::google_docs::page_break;
using vaxo_test::google_docs::run;
using Strings = std::vector<std::string>;
namespace copy = vaxo_server_plugins::google_docs::helper::copy_content;

// The requests of the elements read from `document` over the range, pasted at 1 of the body.
Json read_and_paste(const Json& document, const copy::CopyIndex& range) {
  // read returns a pair, of which only the parsed elements matter here. They sit in a local
  // variable because build_paste_requests works from them on the next lines.
  auto elements = copy::DocumentCopyReader().read(document, range).first;
  Json out = Json::array();
  // Looping over the requests member of the returned temporary is sound: binding a reference to a
  // data member extends the life of the whole result, so the requests can be moved out one by one.
  for (auto& request : copy::build_paste_requests(elements, 1).requests) out.push_back(std::move(request));
  return out;
}

TEST(GoogleDocsCopyReaderTest, CopyRange) {
  // With no start the range begins at 1, so an end of 1 leaves [1, 1). Empty ranges are refused at
  // construction, as with 5 and 5 below, and the smallest end that works without a start is 2.
  EXPECT_THROW(copy::CopyIndex(std::nullopt, 1), vaxo_core::ValueError);
  EXPECT_THROW(copy::CopyIndex(5, 5), vaxo_core::ValueError);
  EXPECT_EQ(copy::CopyIndex(std::nullopt, 2).start_index, 1);
  // An element [10, 20) under ranges: (offset, length).
  const struct {
    // Both bounds are optional: a missing end means the cut runs to the end of the element. For 13
    // to 17 the offset is 13 - 10 = 3 and the length 17 - 13 = 4; with no end the length is 20 -
    // 13 = 7. The last case, -3 to 0, is a valid range because -3 is below 0, and it yields the
    // full (0, 10), so an end of 0 does not shorten the element.
    std::optional<std::int64_t> start, end;
    std::pair<std::int64_t, std::int64_t> expected;
  } cases[] = {{13, 17, {3, 4}}, {13, std::nullopt, {3, 7}}, {5, 15, {0, 5}}, {1, 30, {0, 10}}, {-3, 0, {0, 10}}};
  for (const auto& c : cases) {
    EXPECT_EQ(copy::calculate_offset_start_index_and_length(10, 20, copy::CopyIndex(c.start, c.end)), c.expected);
  }
}

// The section break of DocBody takes [0, 1), so the run starts at 1: x is [1, 2), the first emoji
// [2, 4), y [4, 5), the second emoji [5, 7), z [7, 8) and the newline [8, 9). The ranges below are
// positions in this source document, while the expected requests count from the paste index 1.
TEST(GoogleDocsCopyReaderTest, TextCutInUtf16Units) {
  // x, U+1F600 (2 units), y, U+1F600, z, newline: [1, 9).
  const Json doc = DocBody().paragraph({run("x\U0001F600y\U0001F600z\n")}).document();
  // The style range follows the text that was really kept, not the width asked for. Range 1 to 6
  // asks for five units, but its end falls inside the second emoji, so six units are pasted and
  // the style covers [1, 7). When no character is left, as for 3 to 4, neither a text nor a style
  // request may appear.
  const struct {
    const char* name;
    std::int64_t start, end;
    Strings requests;
  } cases[] = {
      {"whole characters inside", 2, 6, {R"(insertText@1 "😀y😀")", "updateParagraphStyle[1,6) namedStyleType"}},
      // A boundary inside a pair: the pair is left out at the start, kept whole at the end.
      {"start inside a pair", 3, 7, {R"(insertText@1 "y😀")", "updateParagraphStyle[1,4) namedStyleType"}},
      {"end inside a pair", 1, 6, {R"(insertText@1 "x😀y😀")", "updateParagraphStyle[1,7) namedStyleType"}},
      {"from a pair to the newline", 5, 20, {R"(insertText@1 "😀z\n")", "updateParagraphStyle[1,5) namedStyleType"}},
      {"inside one pair: nothing", 3, 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_all(read_and_paste(doc, copy::CopyIndex(c.start, c.end))), c.requests);
  }
}

// One paragraph carries every inline kind, so the test also shows how the paste index moves: three
// units for "Hi ", four for "Plan", three for "Ana", 14 for the address, then one each for the
// image, the page break and the newline, which ends at 28.
TEST(GoogleDocsCopyReaderTest, InlineElementsWithTheirFullStyle) {
  const Json size = {{"height", {{"magnitude", 10}, {"unit", "PT"}}}, {"width", {{"magnitude", 20}, {"unit", "PT"}}}};
  Json doc = DocBody()
                 .paragraph({run("Hi ", {{"underline", true}}),
                             {{"richLink", {{"richLinkId", "r1"}, {"richLinkProperties", {{"title", "Plan", }, {"uri", "https://docs.example/d/1"}}}, {"textStyle", {{"italic", true}}}}}},
                             {{"person", {{"personId", "p1"}, {"personProperties", {{"name", "Ana"}, {"email", "ana@example.com"}}}, {"textStyle", Json::object()}}}},
                             {{"person", {{"personId", "p2"}, {"personProperties", {{"email", "bo@example.com"}}}, {"textStyle", Json::object()}}}},
                             inline_object("img"),
                             inline_object("drawing"),
                             {{"horizontalRule", {{"textStyle", Json::object()}}}},
                             page_break(),
                             run("\n")},
                            {{"namedStyleType", "HEADING_1"}})
                 .document();
  // Three layers are merged for each run: its own style, then HEADING_1, then NORMAL_TEXT, and the
  // first layer that has a key wins. "Hi " keeps its own underline over the heading's false, takes
  // bold from the heading, and gets the colour and font size from NORMAL_TEXT. The field masks
  // below list the keys in that same order.
  doc["namedStyles"] = {{"styles", Json::array({
      {{"namedStyleType", "NORMAL_TEXT"}, {"textStyle", {{"foregroundColor", {{"color", {{"rgbColor", {{"green", 0.5}}}}}}}, {"fontSize", {{"magnitude", 11}}}}}, {"paragraphStyle", Json::object()}},
      {{"namedStyleType", "HEADING_1"}, {"textStyle", {{"underline", false}, {"bold", true}}}, {"paragraphStyle", {{"namedStyleType", "HEADING_1"}}}},
  })}};
  // Only "img" has a contentUri to insert from. The drawing, like the horizontal rule, gives no
  // request and takes no index, which is why the page break lands at 26, directly behind the image
  // at 25.
  doc["inlineObjects"] = {
      {"img", {{"inlineObjectProperties", {{"embeddedObject", {{"imageProperties", {{"contentUri", "https://lh.example/img"}}}, {"size", size}}}}}}},
      {"drawing", {{"inlineObjectProperties", {{"embeddedObject", {{"embeddedDrawingProperties", Json::object()}, {"size", size}}}}}}}};
  const Json requests = read_and_paste(doc, copy::CopyIndex());
  // All insertions come first, then the paragraph style, then one text style for each inserted
  // element. The index-based checks below rely on this order: 0 to 6 are insertions, 7 is the
  // paragraph style, and 8 onwards are text styles, so 9 belongs to "Plan".
  EXPECT_EQ(describe_all(requests),
            (Strings{R"(insertText@1 "Hi ")", R"(insertText@4 "Plan")", R"(insertText@8 "Ana")",
                     R"(insertText@11 "bo@example.com")", "insertInlineImage@25 https://lh.example/img", "insertPageBreak@26",
                     R"(insertText@27 "\n")", "updateParagraphStyle[1,28) namedStyleType",
                     "updateTextStyle[1,4) underline,bold,foregroundColor,fontSize",
                     "updateTextStyle[4,8) link,underline,foregroundColor,bold,fontSize",
                     "updateTextStyle[8,11) link,underline,foregroundColor,bold,fontSize",
                     "updateTextStyle[11,25) link,underline,foregroundColor,bold,fontSize",
                     "updateTextStyle[25,26) underline,bold,foregroundColor,fontSize",
                     "updateTextStyle[26,27) underline,bold,foregroundColor,fontSize",
                     "updateTextStyle[27,28) underline,bold,foregroundColor,fontSize"}));
  // A chip is a link whatever the template: its own underline and blue win key by key.
  EXPECT_EQ(requests[9]["updateTextStyle"]["textStyle"].dump(),
            R"({"link":{"url":"https://docs.example/d/1"},"underline":true,)"
            R"("foregroundColor":{"color":{"rgbColor":{"red":0,"green":0,"blue":1}}},"bold":true,"fontSize":{"magnitude":11}})");
  // Both person chips link to their address. They differ in the inserted text: the first shows its
  // name, and the second, which has none, shows the address itself.
  EXPECT_EQ(requests[10]["updateTextStyle"]["textStyle"]["link"]["url"], "mailto:ana@example.com");
  EXPECT_EQ(requests[11]["updateTextStyle"]["textStyle"]["link"]["url"], "mailto:bo@example.com");
  EXPECT_EQ(requests[4]["insertInlineImage"]["objectSize"], size);
  EXPECT_EQ(requests[0]["insertText"]["location"].dump(), R"({"index":1,"segmentId":null})");
}

// Groups are made by list id alone: a change of list or a plain paragraph closes the group; a
// list the document does not define gets the default preset.
TEST(GoogleDocsCopyReaderTest, ListGroupsByListId) {
  Json doc = DocBody()
                 .paragraph({run("a\n")}, {}, "L1")
                 .paragraph({run("b\n")}, {}, "L1", 2)
                 .paragraph({run("c\n")}, {}, "L2")
                 .paragraph({run("d\n")})
                 .paragraph({run("e\n")}, {}, "L1")
                 .document();
  // The first two levels use a star and a circle, which select the star preset for L1. L2 is left
  // undefined on purpose of the fallback check, and the third L1 item has to find the same preset
  // again after its group was closed.
  doc["lists"] = {{"L1", {{"listProperties", {{"nestingLevels", Json::array({{{"glyphSymbol", "\u2605"}}, {{"glyphSymbol", "\u25CB"}}})}}}}}};
  Strings bullets_and_text;
  for (const auto& line : describe_all(read_and_paste(doc, copy::CopyIndex()))) {
    // Paragraph styles are dropped from the comparison, since this test is about the order and
    // ranges of text and bullets.
    if (line.rfind("updateParagraphStyle", 0) != 0) bullets_and_text.push_back(line);
  }
  // Nesting is passed on as leading tabs, two for level 2, inserted before the item's text.
  // Creating the bullets removes those tabs, so the group covers [1, 7) but the next paragraph
  // goes in at 7 - 2 = 5. Later groups have no tabs and so cause no such shift.
  EXPECT_EQ(bullets_and_text,
            (Strings{R"(insertText@1 "a\n")", R"(insertText@3 "\t\t")", R"(insertText@5 "b\n")",
                     "createParagraphBullets[1,7) BULLET_STAR_CIRCLE_SQUARE", R"(insertText@5 "c\n")",
                     "createParagraphBullets[5,7) BULLET_DISC_CIRCLE_SQUARE", R"(insertText@7 "d\n")", R"(insertText@9 "e\n")",
                     "createParagraphBullets[9,11) BULLET_STAR_CIRCLE_SQUARE"}));
}

// "pageBreakBefore" stays on body paragraphs and goes from those of table cells (nested tables
// and list items there included) and footnotes.
TEST(GoogleDocsCopyReaderTest, PageBreakBeforeOnlyOutsideCellsAndFootnotes) {
  const Json breaks = {{"pageBreakBefore", true}};
  Json doc = DocBody().paragraph({run("Body"), footnote_reference("fn"), run("\n")}, breaks).table({{"cell\n"}}).document();
  // Entry 0 of the content is the section break and entry 1 the paragraph, so the table is entry
  // 2. The cell's paragraph is edited in place because the table builder takes only text.
  Json& cell = doc["body"]["content"][2]["table"]["tableRows"][0]["tableCells"][0];
  cell["content"][0]["paragraph"]["paragraphStyle"]["pageBreakBefore"] = true;
  cell["content"][0]["paragraph"]["bullet"] = {{"listId", "L9"}};
  // Footnote content has an index space of its own, so it is built from 1 and without a section
  // break.
  doc["footnotes"] = {{"fn", {{"footnoteId", "fn"}, {"content", DocBody(1, false).paragraph({run(" note\n")}, breaks).content()}}}};

  auto elements = copy::DocumentCopyReader().read(doc, copy::CopyIndex()).first;
  Json requests = Json::array();
  for (auto& r : copy::build_paste_requests(elements, 1).requests) requests.push_back(std::move(r));
  // The new table is preceded by a newline at 7; table, row and cell then take 8, 9 and 10, so the
  // cell's text starts at 11. The text goes in without its newline because a new cell already has
  // a paragraph mark. The body paragraph still lists pageBreakBefore in its mask, the cell's does
  // not.
  EXPECT_EQ(describe_all(requests),
            (Strings{R"(insertText@1 "Body")", "createFootnote@5", R"(insertText@6 "\n")",
                     "updateParagraphStyle[1,7) pageBreakBefore,namedStyleType", "insertTable@7 1x1", R"(insertText@11 "cell")",
                     "createParagraphBullets[11,15) BULLET_DISC_CIRCLE_SQUARE", "updateParagraphStyle[11,15) namedStyleType"}));
  // A footnote's content cannot be part of the first batch, as its segment id is known only from
  // the reply to createFootnote. The builder therefore returns it separately, and it is pasted by
  // a second call with that id, again from index 1.
  const auto footnotes = copy::build_paste_requests(elements, 1).footnotes;
  ASSERT_EQ(footnotes.size(), 1u);
  Json footnote_requests = Json::array();
  for (auto& r : copy::build_paste_requests(*footnotes[0], 1, "fn.new").requests) footnote_requests.push_back(std::move(r));
  EXPECT_EQ(describe_all(footnote_requests),
            (Strings{R"(insertText@1 " note\n" seg=fn.new)", "updateParagraphStyle[1,7) namedStyleType seg=fn.new"}));
}

}  // namespace
