// The leaf batch-update requests of a copy: their request maps (key order included, since it
// is the wire format and the field masks), their lengths in UTF-16 index units, and the cut of
// a text run on whole characters.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/create_footnote.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/create_paragraph_bullet.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/insert_inline_image.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/insert_page_break.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/insert_table.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/insert_text.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/structural_element/paragraph.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/update_paragraph_style.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/update_table_column_properties.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/update_text_style.h"

namespace {

using vaxo_core::Json;
namespace rq = vaxo_server_plugins::google_docs::helper::copy_content::requests;
namespace se = rq::structural_element;

// The expected request, written as JSON text; compared as text so that key order counts.
std::string canonical(std::string_view json_text) { return vaxo_json::parse(json_text).dump(); }

const std::string kSmile = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

// Each request is checked twice over: length() is how far it moves the paste index, and paste() is
// the map that is sent. The two must agree with what Docs inserts, or all later requests of a copy
// land in the wrong place.
TEST(GoogleDocsCopyRequestsTest, InsertionRequestsAndTheirLengths) {
  // The footnote has a real body with one paragraph, to show that its length stays 1: only the
  // reference mark takes an index in the text around it, whatever the body holds.
  auto body = std::make_shared<se::StructuralElementList>();
  body->push_back(std::make_unique<se::Paragraph>(std::vector<rq::paragraph_element::ParagraphElement>{},
                                                  Json::object()));
  const Json size = vaxo_json::parse(R"({"height": {"magnitude": 20, "unit": "PT"}, "width": {"magnitude": 30, "unit": "PT"}})");
  struct Case {
    const char* name;
    std::unique_ptr<rq::BatchUpdateRequest> request;
    std::int64_t length;
    const char* at_7;  // paste(7) in the body
  };
  // A table's length is 1 + rows * (1 + columns): one unit for the table, one for each row and one
  // for each cell. So 1x1 gives 3, 2x3 gives 1 + 2 * 4 = 9, and 0x4 gives 1. The paragraph marks
  // inside the cells are not counted here.
  Case cases[] = {
      {"text", std::make_unique<rq::InsertText>("abc"), 3,
       R"({"insertText": {"text": "abc", "location": {"index": 7, "segmentId": null}}})"},
      {"empty text", std::make_unique<rq::InsertText>(""), 0,
       R"({"insertText": {"text": "", "location": {"index": 7, "segmentId": null}}})"},
      {"page break", std::make_unique<rq::InsertPageBreak>(), 1,
       R"({"insertPageBreak": {"location": {"index": 7, "segmentId": null}}})"},
      {"image", std::make_unique<rq::InsertInlineImage>("https://lh3.example/img", size), 1,
       R"({"insertInlineImage": {"uri": "https://lh3.example/img", "location": {"index": 7, "segmentId": null},
           "objectSize": {"height": {"magnitude": 20, "unit": "PT"}, "width": {"magnitude": 30, "unit": "PT"}}}})"},
      {"table 1x1", std::make_unique<rq::InsertTable>(1, 1), 3,
       R"({"insertTable": {"rows": 1, "columns": 1, "location": {"index": 7, "segmentId": null}}})"},
      {"table 2x3", std::make_unique<rq::InsertTable>(2, 3), 9,
       R"({"insertTable": {"rows": 2, "columns": 3, "location": {"index": 7, "segmentId": null}}})"},
      {"table 0x4", std::make_unique<rq::InsertTable>(0, 4), 1,
       R"({"insertTable": {"rows": 0, "columns": 4, "location": {"index": 7, "segmentId": null}}})"},
      {"footnote with a body", std::make_unique<rq::CreateFootnote>(body), 1,
       R"({"createFootnote": {"location": {"index": 7, "segmentId": null}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.request->length(), c.length);
    // Comparing the dumped text instead of the maps makes key order part of the check; the
    // expected JSON goes through parse and dump so that its spacing does not matter.
    EXPECT_EQ(c.request->paste(7).dump(), canonical(c.at_7));
    // A footnote's id goes into "segmentId"; pasting again elsewhere gives an independent map
    // and leaves the first one as it was.
    const Json first = c.request->paste(7);
    // Each request map has a single member, named after its kind, so begin() reaches the inner map
    // without the test having to know that name.
    Json in_footnote = c.request->paste(12, "kix.fn1");
    const Json& location = in_footnote.begin()->at("location");
    EXPECT_EQ(location.dump(), R"({"index":12,"segmentId":"kix.fn1"})");
    EXPECT_EQ(first.dump(), canonical(c.at_7));
  }
}

// The length is the number of characters plus the number of surrogate pairs: "a", the emoji and
// "b" are three characters with one pair, so 4. Byte counts play no part, as the two- and
// three-byte characters show with one unit each.
TEST(GoogleDocsCopyRequestsTest, TextLengthCountsUtf16Units) {
  struct Case {
    const char* name;
    std::string text;
    std::int64_t length;
    std::int64_t pairs;
  };
  // U+FFFF and U+10000 are the two sides of the border where a character starts to need a pair. A
  // lone surrogate, encoded as three bytes, counts as one unit and not as a pair.
  const Case cases[] = {
      {"empty", "", 0, 0},
      {"ascii", "abc", 3, 0},
      {"two-byte and three-byte characters", "\xC3\xA9\xE2\x82\xAC", 2, 0},  // é€
      {"U+FFFF", "\xEF\xBF\xBF", 1, 0},
      {"U+10000", "\xF0\x90\x80\x80", 2, 1},
      {"a, U+1F600, b", "a" + kSmile + "b", 4, 1},
      {"lone surrogate U+D800", "\xED\xA0\x80", 1, 0},
      {"paragraph mark after two emoji", kSmile + kSmile + "\n", 5, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const rq::InsertText request(c.text);
    EXPECT_EQ(request.length(), c.length);
    EXPECT_EQ(request.get_utf16_surrogate_pairs(), c.pairs);
    EXPECT_EQ(rq::utf16_length(c.text), c.length);
  }
}

// The rule behind all cases is that a character belongs to a cut when its first unit lies inside
// it. Offset 3 with length 2 covers [3, 5): "b" starts at 3 and the second emoji at 4, so both are
// kept, though the emoji ends at 6.
TEST(GoogleDocsCopyRequestsTest, TextCutFallsOnWholeCharacters) {
  // "a😀b😀\n": a [0,1), 😀 [1,3), b [3,4), 😀 [4,6), newline [6,7).
  const std::string text = "a" + kSmile + "b" + kSmile + "\n";
  struct Case {
    const char* name;
    std::int64_t offset;
    std::int64_t length;
    std::string expected;
  };
  // Out-of-range input is clamped and never an error: a length past the end stops at the end, and
  // an offset behind the run gives an empty string. A negative offset moves to 0 without
  // shortening the length, so -3 with length 1 still yields "a".
  const Case cases[] = {
      {"whole run", 0, 7, text},
      {"longer than the run", 0, 50, text},
      {"from a pair's first unit", 1, 3, kSmile + "b"},
      {"start inside a pair leaves it out", 2, 2, "b"},
      {"end inside a pair keeps it whole", 3, 2, "b" + kSmile},
      {"both boundaries inside pairs", 2, 3, "b" + kSmile},
      {"only the second unit of a pair", 2, 1, ""},
      {"the paragraph mark alone", 6, 1, "\n"},
      {"negative offset counts as 0", -3, 1, "a"},
      {"zero length", 3, 0, ""},
      {"behind the run", 9, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rq::utf16_slice(text, c.offset, c.length), c.expected);
  }
  // Two ranges that meet inside a pair share no character and lose none.
  for (std::int64_t cut = 0; cut <= 7; ++cut) {
    SCOPED_TRACE(cut);
    // At cut 2, inside the first emoji, the left part is "a" with the whole emoji and the right
    // part starts at "b". Cuts 0 and 7 cover the case of one empty side. This is what lets
    // adjoining copy ranges be pasted one after the other.
    EXPECT_EQ(rq::utf16_slice(text, 0, cut) + rq::utf16_slice(text, cut, 7 - cut), text);
  }
}

// The "fields" mask is derived from the style's own keys, joined by commas in the order they were
// added. The two styles below hold the same values in opposite order, so a mask that was sorted or
// fixed would fail one of the checks.
TEST(GoogleDocsCopyRequestsTest, StyleRequestsNameTheirStyleKeysInOrder) {
  const Json colour = vaxo_json::parse(R"({"color": {"rgbColor": {"red": 1}}})");
  Json underline_first = Json::object();
  underline_first["underline"] = true;
  underline_first["foregroundColor"] = colour;
  Json colour_first = Json::object();
  colour_first["foregroundColor"] = colour;
  colour_first["underline"] = true;

  // The end index is the paste index plus the length given at construction: 10 + 4 = 14.
  EXPECT_EQ(rq::UpdateTextStyle(underline_first, 4).paste(10).dump(),
            canonical(R"({"updateTextStyle": {"textStyle": {"underline": true, "foregroundColor": {"color": {"rgbColor": {"red": 1}}}},
                "range": {"startIndex": 10, "endIndex": 14, "segmentId": null}, "fields": "underline,foregroundColor"}})"));
  EXPECT_EQ(rq::UpdateTextStyle(colour_first, 4).paste(10).at("updateTextStyle").at("fields"),
            "foregroundColor,underline");

  // Default length 1; a segment id; an empty style gives an empty mask.
  EXPECT_EQ(rq::UpdateParagraphStyle(vaxo_json::parse(R"({"namedStyleType": "HEADING_1", "alignment": "CENTER"})"))
                .paste(7, "kix.fn2")
                .dump(),
            canonical(R"({"updateParagraphStyle": {"paragraphStyle": {"namedStyleType": "HEADING_1", "alignment": "CENTER"},
                "range": {"startIndex": 7, "endIndex": 8, "segmentId": "kix.fn2"}, "fields": "namedStyleType,alignment"}})"));
  // The request is still built for an empty style, but Docs refuses an empty mask. Whoever
  // assembles a batch has to leave such a request out.
  EXPECT_EQ(rq::UpdateTextStyle(Json::object(), 3).paste(1).dump(),
            canonical(R"({"updateTextStyle": {"textStyle": {}, "range": {"startIndex": 1, "endIndex": 4, "segmentId": null}, "fields": ""}})"));

  // A key removed after construction is in neither the style nor the mask.
  rq::UpdateParagraphStyle paragraph_style(
      vaxo_json::parse(R"({"namedStyleType": "NORMAL_TEXT", "pageBreakBefore": true, "alignment": "START"})"), 5);
  // The style is a public member and paste() reads it at call time, so the map and the mask stay
  // in step after an edit. Removing the middle key also shows that the order of the remaining ones
  // is kept.
  paragraph_style.style.erase("pageBreakBefore");
  EXPECT_EQ(paragraph_style.paste(2).dump(),
            canonical(R"({"updateParagraphStyle": {"paragraphStyle": {"namedStyleType": "NORMAL_TEXT", "alignment": "START"},
                "range": {"startIndex": 2, "endIndex": 7, "segmentId": null}, "fields": "namedStyleType,alignment"}})"));
}

// These two kinds have no mask drawn from style keys: bullets carry a preset name, and column
// properties use the fixed mask "*".
TEST(GoogleDocsCopyRequestsTest, BulletAndColumnRequests) {
  // Length 0 gives the empty range [9, 9) and no error here. Docs refuses bullets over an empty
  // range, so the caller must not send one. With no preset given, the disc preset is used.
  EXPECT_EQ(rq::CreateParagraphBullet(0).paste(9).dump(),
            canonical(R"({"createParagraphBullets": {"bulletPreset": "BULLET_DISC_CIRCLE_SQUARE",
                "range": {"startIndex": 9, "endIndex": 9, "segmentId": null}}})"));
  const rq::CreateParagraphBullet numbered(6, "NUMBERED_DECIMAL_ALPHA_ROMAN");
  EXPECT_EQ(numbered.length(), 6);
  EXPECT_EQ(numbered.paste(3, "kix.fn1").dump(),
            canonical(R"({"createParagraphBullets": {"bulletPreset": "NUMBERED_DECIMAL_ALPHA_ROMAN",
                "range": {"startIndex": 3, "endIndex": 9, "segmentId": "kix.fn1"}}})"));

  const rq::UpdateTableColumnProperties column(
      2, vaxo_json::parse(R"({"widthType": "FIXED_WIDTH", "width": {"magnitude": 90, "unit": "PT"}})"));
  // Setting column properties inserts nothing, so the length is 0 and the paste index stays where
  // it is.
  EXPECT_EQ(column.length(), 0);
  // The index passed to paste() is used as the start of the table itself, not as a position in one
  // of its cells. The column number goes out as a list of one.
  EXPECT_EQ(column.paste(25).dump(),
            canonical(R"({"updateTableColumnProperties": {"tableStartLocation": {"index": 25, "segmentId": null},
                "columnIndices": [2], "tableColumnProperties": {"widthType": "FIXED_WIDTH", "width": {"magnitude": 90, "unit": "PT"}},
                "fields": "*"}})"));
  EXPECT_EQ(column.paste(4, "kix.fn3").at("updateTableColumnProperties").at("tableStartLocation").dump(),
            R"({"index":4,"segmentId":"kix.fn3"})");
}

}  // namespace
