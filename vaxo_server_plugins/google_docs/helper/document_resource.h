#pragma once
// The document-wide resources of a copy's source document: named styles completed from
// "NORMAL_TEXT", inline images, footnotes and one bullet glyph preset per list.
//
//   DocumentResources resources = get_document_resources(document);  // a documents.get answer
//   const Json& heading = resources.styles.at("HEADING_1").at("text_style");
//
// The copy reader builds one record per copy before it walks the body, and looks paragraphs'
// named styles, inline object ids, footnote ids and list ids up in it.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vaxo_core/json.h"
#include "vaxo_json/key_index.h"
#include "vaxo_server_plugins/google_docs/helper/copy_content/requests/create_paragraph_bullet.h"

namespace vaxo_server_plugins::google_docs::helper {

// The Docs bullet glyph preset of a list whose glyphs name no other preset.
inline constexpr const char* DEFAULT_BULLET_PRESET = copy_content::requests::DEFAULT_BULLET_PRESET;

// Document resources and metadata for the copy content request.
struct DocumentResources {
  // Named style type ("" for a style without one) -> {"text_style", "paragraph_style"}, every
  // style but "NORMAL_TEXT" completed key by key from "NORMAL_TEXT".
  vaxo_core::Json styles = vaxo_core::Json::object();
  // Inline object id -> {"uri": contentUri, "size": the embedded object's size}; images only.
  vaxo_core::Json inline_images = vaxo_core::Json::object();
  // The document's "footnotes" map as Docs answers it (footnote id -> footnote).
  vaxo_core::Json footnotes = vaxo_core::Json::object();
  // List id -> Docs bullet glyph preset name, from the glyphs of its first two nesting levels.
  vaxo_core::Json list_bullet_formats = vaxo_core::Json::object();

  // The member `key` of one of the maps above, or nullptr (also for a map that is no object).
  // A document may hold many styles, images, footnotes and lists, and each paragraph looks some
  // up: get_document_resources() indexes the maps (index()). A map grown or shrunk since is
  // searched in turn; one replaced by another of its size needs index() again.
  const vaxo_core::Json* style(std::string_view key) const { return styles_index.find(styles, key); }
  const vaxo_core::Json* inline_image(std::string_view key) const { return images_index.find(inline_images, key); }
  const vaxo_core::Json* footnote(std::string_view key) const { return footnotes_index.find(footnotes, key); }
  const vaxo_core::Json* list_bullet_format(std::string_view key) const {
    return lists_index.find(list_bullet_formats, key);
  }
  void index();

  // The index of one map (the places of its keys, so it serves a copy of the map too).
  class MapIndex {
   public:
    void index(const vaxo_core::Json& map) {
      if (map.is_object()) index_.index(map.get_ref<const vaxo_core::Json::object_t&>());
    }
    const vaxo_core::Json* find(const vaxo_core::Json& map, std::string_view key) const {
      if (!map.is_object()) return nullptr;
      const auto& members = map.get_ref<const vaxo_core::Json::object_t&>();
      const std::size_t at = index_.lookup(members, key);
      return at == index_.npos ? nullptr : &members.data()[at].second;
    }

   private:
    vaxo_json::KeyIndex<vaxo_core::Json::object_t> index_;
  };
  MapIndex styles_index, images_index, footnotes_index, lists_index;
};

// Reads the whole document once. Throws nlohmann's out_of_range (naming the key) when a named
// style lacks "textStyle" or "paragraphStyle", when there are named styles but no
// "NORMAL_TEXT", when an inline object lacks "inlineObjectProperties" or "embeddedObject", an
// image lacks "contentUri" or "size", or a list lacks "listProperties" or "nestingLevels"; and
// when a list defines fewer than two nesting levels.
DocumentResources get_document_resources(const vaxo_core::Json& document_data);

// The glyph key of one nesting level ("DISC", "DECIMAL", ...): its "glyphType" when present,
// else its "glyphSymbol", looked up exactly; nullopt for no glyph or one the table lacks.
std::optional<std::string> bullet_format(const vaxo_core::Json& nesting_level);

// The preset that the glyph keys of the first levels (first level first) pick from the preset
// tree; an unknown or missing key takes the "DEFAULT" of its level.
std::string bullet_glyph_preset_name(std::span<const std::optional<std::string>> bullet_formats);

}  // namespace vaxo_server_plugins::google_docs::helper
