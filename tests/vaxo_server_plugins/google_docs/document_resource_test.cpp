// The resources of a copy's source document: named styles completed from "NORMAL_TEXT", images
// (not drawings), footnotes and the bullet preset of each list.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "vaxo_server_plugins/google_docs/helper/document_resource.h"

namespace {

using vaxo_core::Json;
namespace helper = vaxo_server_plugins::google_docs::helper;

// The key is a parameter so that one builder makes both kinds of level: level("glyphType",
// "DECIMAL") gives a numbered level, level("glyphSymbol", "-") a bulleted one.
Json level(const char* key, const char* glyph) { return Json{{"bulletAlignment", "START"}, {key, glyph}}; }

// The third level is the same square in each list, so a difference between two presets can come
// only from the two levels passed in.
Json list_of(Json first, Json second) {
  return Json{{"listProperties", {{"nestingLevels", Json::array({first, second, level("glyphSymbol", "\u25A0")})}}}};
}

// The heading stands before NORMAL_TEXT in the array, so the result must not depend on the base
// style having been read first.
TEST(GoogleDocsDocumentResourceTest, NamedStylesInheritFromNormalTextKeyByKey) {
  // The heading's colour has only red and the base has only green and blue. The two must meet
  // inside rgbColor, which shows that the merge goes down into nested objects instead of taking or
  // leaving a top-level member whole.
  const Json doc = {
      {"namedStyles",
       {{"styles",
         Json::array({
             {{"namedStyleType", "HEADING_1"},
              {"textStyle", {{"fontSize", {{"magnitude", 20}, {"unit", "PT"}}}, {"foregroundColor", {{"color", {{"rgbColor", {{"red", 1}}}}}}}}},
              {"paragraphStyle", {{"namedStyleType", "HEADING_1"}}}},
             {{"namedStyleType", "NORMAL_TEXT"},
              {"textStyle",
               {{"fontSize", {{"magnitude", 11}, {"unit", "PT"}}},
                {"weightedFontFamily", {{"fontFamily", "Arial"}}},
                {"foregroundColor", {{"color", {{"rgbColor", {{"green", 0.5}, {"blue", 0.2}}}}}}}}},
              {"paragraphStyle", {{"namedStyleType", "NORMAL_TEXT"}, {"lineSpacing", 115}}}},
             {{"textStyle", Json::object()}, {"paragraphStyle", Json::object()}},
         })}}}};
  const auto resources = helper::get_document_resources(doc);
  // Comparing the dumped text checks key order as well as values. The heading's own keys come
  // first, and missing ones are appended: fontSize stays at 20 against the base's 11, red is
  // followed by the inherited green and blue, and weightedFontFamily comes last.
  EXPECT_EQ(resources.styles.at("HEADING_1").dump(),
            R"({"text_style":{"fontSize":{"magnitude":20,"unit":"PT"},"foregroundColor":{"color":{"rgbColor":{"red":1,"green":0.5,"blue":0.2}}},"weightedFontFamily":{"fontFamily":"Arial"}},)"
            R"("paragraph_style":{"namedStyleType":"HEADING_1","lineSpacing":115}})");
  // Completing the heading must not write back into the base: NORMAL_TEXT comes out equal to its
  // input.
  EXPECT_EQ(resources.styles.at("NORMAL_TEXT").at("text_style"), doc["namedStyles"]["styles"][1]["textStyle"]);
  // A style without a type is kept under "" and inherits like the others.
  EXPECT_EQ(resources.styles.at("").at("paragraph_style").at("lineSpacing"), 115);
  // The document has none of these three members. Each result must then be an empty object, which
  // does not compare equal to null.
  EXPECT_EQ(resources.inline_images, Json::object());
  EXPECT_EQ(resources.footnotes, Json::object());
  EXPECT_EQ(resources.list_bullet_formats, Json::object());
}

// Tells members that may be absent as a whole from those that are required once their parent is
// there.
TEST(GoogleDocsDocumentResourceTest, MissingMembersFail) {
  // TITLE has both of its own styles, so the only thing lacking is the NORMAL_TEXT entry to
  // inherit from.
  const Json no_normal = {{"namedStyles", {{"styles", Json::array({{{"namedStyleType", "TITLE"}, {"textStyle", Json::object()}, {"paragraphStyle", Json::object()}}})}}}};
  EXPECT_THROW(helper::get_document_resources(no_normal), Json::out_of_range);
  // Here the base style exists but has no textStyle; a missing member is an error and is not read
  // as an empty style.
  const Json no_text_style = {{"namedStyles", {{"styles", Json::array({{{"namedStyleType", "NORMAL_TEXT"}, {"paragraphStyle", Json::object()}}})}}}};
  EXPECT_THROW(helper::get_document_resources(no_text_style), Json::out_of_range);
  // The preset is chosen from two levels, so a list with a single one fails instead of falling
  // back to a default preset.
  const Json one_level = {{"lists", {{"l1", {{"listProperties", {{"nestingLevels", Json::array({level("glyphSymbol", "\u25CF")})}}}}}}}};
  EXPECT_THROW(helper::get_document_resources(one_level), Json::out_of_range);
  // The counterpart of the cases above: a lone base style with two empty style objects is enough.
  const Json only_normal = {{"namedStyles", {{"styles", Json::array({{{"namedStyleType", "NORMAL_TEXT"}, {"textStyle", Json::object()}, {"paragraphStyle", Json::object()}}})}}}};
  EXPECT_NO_THROW(helper::get_document_resources(only_normal));
}

// Both objects carry the same size, so only imageProperties against embeddedDrawingProperties can
// tell the image from the drawing.
TEST(GoogleDocsDocumentResourceTest, ImagesByContentUriAndDrawingsLeftOut) {
  const Json size = {{"height", {{"magnitude", 50}, {"unit", "PT"}}}, {"width", {{"magnitude", 80}, {"unit", "PT"}}}};
  const Json doc = {
      {"inlineObjects",
       {{"img.1", {{"objectId", "img.1"}, {"inlineObjectProperties", {{"embeddedObject", {{"imageProperties", {{"contentUri", "https://lh3.example/c"}, {"sourceUri", "https://src.example/s"}}}, {"size", size}}}}}}},
        {"drw.1", {{"objectId", "drw.1"}, {"inlineObjectProperties", {{"embeddedObject", {{"embeddedDrawingProperties", Json::object()}, {"size", size}}}}}}}}},
      {"footnotes", {{"fn.1", {{"footnoteId", "fn.1"}, {"content", Json::array()}}}}}};
  const auto resources = helper::get_document_resources(doc);
  // The address comes from contentUri and not from sourceUri, and the drawing has no entry at all.
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(resources.inline_images, (Json{{"img.1", {{"uri", "https://lh3.example/c"}, {"size", size}}}}));
  EXPECT_EQ(resources.footnotes, doc["footnotes"]);
}

// The first level picks the family of presets and the second picks within it. The first glyph ❖
// with ➢ gives the ARROW3D preset, with ◇ the HOLLOWDIAMOND one, and with ●, which fits neither,
// HOLLOWDIAMOND again as the family's fallback. A first glyph that leads no preset, such as "-" or
// ALPHA, ends at BULLET_DISC_CIRCLE_SQUARE.
TEST(GoogleDocsDocumentResourceTest, ListPresetsFromTheFirstTwoLevels) {
  const struct {
    Json first;
    Json second;
    const char* preset;
  } cases[] = {
      {level("glyphSymbol", "\u25CF"), level("glyphSymbol", "\u25CB"), "BULLET_DISC_CIRCLE_SQUARE"},
      {level("glyphSymbol", "\u2756"), level("glyphSymbol", "\u25C7"), "BULLET_DIAMONDX_HOLLOWDIAMOND_SQUARE"},
      {level("glyphSymbol", "\u2756"), level("glyphSymbol", "\u27A2"), "BULLET_DIAMONDX_ARROW3D_SQUARE"},
      {level("glyphSymbol", "\u2756"), level("glyphSymbol", "\u25CF"), "BULLET_DIAMONDX_HOLLOWDIAMOND_SQUARE"},
      {level("glyphType", "DECIMAL"), level("glyphType", "ALPHA"), "NUMBERED_DECIMAL_ALPHA_ROMAN"},
      {level("glyphType", "DECIMAL"), level("glyphType", "DECIMAL"), "NUMBERED_DECIMAL_NESTED"},
      {level("glyphType", "DECIMAL"), level("glyphType", "ROMAN"), "NUMBERED_DECIMAL_ALPHA_ROMAN"},
      {level("glyphType", "ZERO_DECIMAL"), level("glyphType", "DECIMAL"), "NUMBERED_ZERODECIMAL_ALPHA_ROMAN"},
      {level("glyphType", "UPPER_ROMAN"), level("glyphType", "ALPHA"), "NUMBERED_UPPERROMAN_UPPERALPHA_DECIMAL"},
      {level("glyphSymbol", "\u25C4"), level("glyphSymbol", "\u25CF"), "BULLET_LEFTTRIANGLE_DIAMOND_DISC"},
      {level("glyphType", "ALPHA"), level("glyphType", "DECIMAL"), "BULLET_DISC_CIRCLE_SQUARE"},
      {level("glyphSymbol", "\u25A0"), level("glyphSymbol", "\u25CF"), "BULLET_DISC_CIRCLE_SQUARE"},
      {level("glyphSymbol", "-"), level("glyphSymbol", "\u25CF"), "BULLET_DISC_CIRCLE_SQUARE"},
      // A glyph type wins over a glyph symbol on the same level.
      {Json{{"glyphType", "UPPER_ALPHA"}, {"glyphSymbol", "\u2605"}}, level("glyphType", "DECIMAL"), "NUMBERED_UPPERALPHA_ALPHA_ROMAN"},
  };
  for (const auto& c : cases) {
    // All cases fail on the same line below, so the trace names the pair of levels at fault.
    SCOPED_TRACE(c.first.dump() + " " + c.second.dump());
    const auto resources = helper::get_document_resources(Json{{"lists", {{"kix.l", list_of(c.first, c.second)}}}});
    EXPECT_EQ(resources.list_bullet_formats.at("kix.l"), c.preset);
  }
  // Called directly, the name function answers the default for no levels, whereas a one-level list
  // given to get_document_resources throws.
  EXPECT_EQ(helper::bullet_glyph_preset_name({}), "BULLET_DISC_CIRCLE_SQUARE");
}

}  // namespace
