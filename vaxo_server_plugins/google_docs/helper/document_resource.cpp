#include "vaxo_server_plugins/google_docs/helper/document_resource.h"

#include <array>
#include <string_view>
#include <utility>
#include <variant>

#include "vaxo_core/exceptions.h"
#include "vaxo_json/object_builder.h"
#include "vaxo_server_plugins/common/dict.h"

namespace vaxo_server_plugins::google_docs::helper {
namespace {

using vaxo_core::Json;

constexpr std::string_view kNormalText = "NORMAL_TEXT";
constexpr std::string_view kDefaultKey = "DEFAULT";

// Glyph of a nesting level (symbol, or glyph type of a numbered level) -> glyph key.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kNestingFormat{{
    {"\u2794", "ARROW"},
    {"\u27A2", "ARROW3D"},
    {"\u274F", "CHECKBOX"},
    {"\u25CB", "CIRCLE"},
    {"\u25C6", "DIAMOND"},
    {"\u2756", "DIAMONDX"},
    {"\u25C7", "HOLLOWDIAMOND"},
    {"\u25CF", "DISC"},
    {"\u25A0", "SQUARE"},
    {"\u2605", "STAR"},
    {"\u25C4", "LEFTTRIANGLE"},
    {"ALPHA", "ALPHA"},
    {"UPPER_ALPHA", "UPPER_ALPHA"},
    {"DECIMAL", "DECIMAL"},
    {"ZERO_DECIMAL", "ZERO_DECIMAL"},
    {"ROMAN", "ROMAN"},
    {"UPPER_ROMAN", "UPPER_ROMAN"},
}};

// Glyph keys -> presets, level by level; each level has a "DEFAULT".
const Json& glyph_preset_tree() {
  static const Json tree = Json{
      {"DEFAULT", DEFAULT_BULLET_PRESET},
      {"ARROW", "BULLET_ARROW_DIAMOND_DISC"},
      {"ARROW3D", "BULLET_ARROW3D_CIRCLE_SQUARE"},
      {"CHECKBOX", "BULLET_CHECKBOX"},
      {"DIAMOND", "BULLET_DIAMOND_CIRCLE_SQUARE"},
      {"DIAMONDX",
       {{"DEFAULT", "BULLET_DIAMONDX_HOLLOWDIAMOND_SQUARE"},
        {"HOLLOWDIAMOND", "BULLET_DIAMONDX_HOLLOWDIAMOND_SQUARE"},
        {"ARROW3D", "BULLET_DIAMONDX_ARROW3D_SQUARE"}}},
      {"DISC", DEFAULT_BULLET_PRESET},
      {"LEFTTRIANGLE", "BULLET_LEFTTRIANGLE_DIAMOND_DISC"},
      {"STAR", "BULLET_STAR_CIRCLE_SQUARE"},
      {"DECIMAL",
       {{"DEFAULT", "NUMBERED_DECIMAL_ALPHA_ROMAN"},
        {"ALPHA", "NUMBERED_DECIMAL_ALPHA_ROMAN"},
        {"DECIMAL", "NUMBERED_DECIMAL_NESTED"}}},
      {"UPPER_ALPHA", "NUMBERED_UPPERALPHA_ALPHA_ROMAN"},
      {"UPPER_ROMAN", "NUMBERED_UPPERROMAN_UPPERALPHA_DECIMAL"},
      {"ZERO_DECIMAL", "NUMBERED_ZERODECIMAL_ALPHA_ROMAN"},
  };
  return tree;
}

const Json& member_or_empty(const Json& object, std::string_view key, const Json& empty) {
  auto found = object.find(key);
  return found == object.end() ? empty : *found;
}

Json get_styles(const Json& document_data) {
  static const Json kEmptyObject = Json::object();
  static const Json kEmptyArray = Json::array();
  const Json& named_styles = member_or_empty(document_data, "namedStyles", kEmptyObject);
  const Json& listed = member_or_empty(named_styles, "styles", kEmptyArray);
  vaxo_json::ObjectBuilder named(listed.size());
  for (const Json& style : listed) {
    auto name = style.find("namedStyleType");
    std::string key = name == style.end() ? std::string() : name->get<std::string>();
    named.set(std::move(key), Json{{"text_style", style.at("textStyle")}, {"paragraph_style", style.at("paragraphStyle")}});
  }
  Json styles = named.take();
  // Every named style inherits from "NORMAL_TEXT" alone; its own values win. (Found once: it is
  // never changed here.)
  const Json* normal = nullptr;
  for (auto it = styles.begin(); it != styles.end(); ++it) {
    if (it.key() == kNormalText) continue;
    if (normal == nullptr) normal = &styles.at(std::string(kNormalText));
    it.value() = common::combine_dict_recursive(it.value(), *normal);
  }
  return styles;
}

Json get_inline_images(const Json& document_data) {
  auto objects = document_data.find("inlineObjects");
  if (objects == document_data.end()) return Json::object();
  vaxo_json::ObjectBuilder images(objects->size());
  for (auto it = objects->begin(); it != objects->end(); ++it) {
    const Json& embedded = it.value().at("inlineObjectProperties").at("embeddedObject");
    auto image = embedded.find("imageProperties");
    if (image == embedded.end()) continue;  // drawings, charts: not images
    images.set(it.key(), Json{{"uri", image->at("contentUri")}, {"size", embedded.at("size")}});
  }
  return images.take();
}

Json get_list_bullet_formats(const Json& document_data) {
  auto lists = document_data.find("lists");
  if (lists == document_data.end()) return Json::object();
  vaxo_json::ObjectBuilder formats(lists->size());
  for (auto it = lists->begin(); it != lists->end(); ++it) {
    const Json& levels = it.value().at("listProperties").at("nestingLevels");
    const std::array<std::optional<std::string>, 2> keys{bullet_format(levels.at(0)), bullet_format(levels.at(1))};
    formats.set(it.key(), bullet_glyph_preset_name(keys));
  }
  return formats.take();
}

}  // namespace

std::optional<std::string> bullet_format(const Json& nesting_level) {
  auto glyph = nesting_level.find("glyphType");
  if (glyph == nesting_level.end()) glyph = nesting_level.find("glyphSymbol");
  if (glyph == nesting_level.end() || !glyph->is_string()) return std::nullopt;
  const auto& text = glyph->get_ref<const std::string&>();
  for (const auto& [symbol, key] : kNestingFormat) {
    if (symbol == text) return std::string(key);
  }
  return std::nullopt;
}

std::string bullet_glyph_preset_name(std::span<const std::optional<std::string>> bullet_formats) {
  const Json* level = &glyph_preset_tree();
  for (const auto& key : bullet_formats) {
    auto found = key ? level->find(*key) : level->end();
    if (found == level->end()) return level->at(std::string(kDefaultKey)).get<std::string>();
    if (found->is_string()) return found->get<std::string>();
    if (!found->is_object()) throw vaxo_core::ValueError("Invalid bullet format tree");
    level = &*found;
  }
  return glyph_preset_tree().at(std::string(kDefaultKey)).get<std::string>();
}

DocumentResources get_document_resources(const Json& document_data) {
  DocumentResources resources;
  resources.styles = get_styles(document_data);
  resources.inline_images = get_inline_images(document_data);
  if (auto footnotes = document_data.find("footnotes"); footnotes != document_data.end()) {
    resources.footnotes = *footnotes;
  }
  resources.list_bullet_formats = get_list_bullet_formats(document_data);
  resources.index();
  return resources;
}

void DocumentResources::index() {
  styles_index.index(styles);
  images_index.index(inline_images);
  footnotes_index.index(footnotes);
  lists_index.index(list_bullet_formats);
}

}  // namespace vaxo_server_plugins::google_docs::helper
