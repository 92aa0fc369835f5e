#pragma once
// The `format` of Gmail's message, draft and thread reads. In the records' schemas a format is
// an inline set of strings ({"enum": [...], "type": "string"}), with no named type and no
// description of its own; a value outside the set is refused as a literal, case counting.
#include <string>
#include <utility>
#include <vector>

#include "vaxo_model/model.h"

namespace vaxo_server_plugins::google_mail::requests {

// Format of a message or draft as Gmail answers it.
enum class MessageFormat { FULL, RAW, METADATA, MINIMAL };
VAXO_ENUM(MessageFormat, "", {MessageFormat::FULL, "full"}, {MessageFormat::RAW, "raw"},
          {MessageFormat::METADATA, "metadata"}, {MessageFormat::MINIMAL, "minimal"});

// Format of a thread as Gmail answers it ("raw" is not one).
enum class ThreadFormat { FULL, METADATA, MINIMAL };
VAXO_ENUM(ThreadFormat, "", {ThreadFormat::FULL, "full"}, {ThreadFormat::METADATA, "metadata"},
          {ThreadFormat::MINIMAL, "minimal"});

// The codec of a registered enumeration read and published as an inline set of its texts.
template <vaxo_model::RegisteredEnum E>
struct InlineChoiceCodec {
  static constexpr bool supported = true;
  static vaxo_model::TypePtr type() {
    static const vaxo_model::TypePtr t = [] {
      std::vector<std::string> values;
      for (const auto& member : vaxo_model::enum_info<E>().members) values.push_back(member.second);
      return vaxo_model::TypeDesc::literal(std::move(values));
    }();
    return t;
  }
  static bool parse(const vaxo_model::Json& in, E& out, vaxo_model::ParseContext& ctx) {
    std::size_t index;
    if (!vaxo_model::detail::parse_choice(in, type()->values, false, index, ctx)) return false;
    out = vaxo_model::enum_info<E>().members[index].first;
    return true;
  }
  static void dump(const E& value, vaxo_model::Json& out, const vaxo_model::DumpOptions&) {
    out = std::string(vaxo_model::enum_text(value));
  }
};

}  // namespace vaxo_server_plugins::google_mail::requests

namespace vaxo_model {
template <>
struct Codec<vaxo_server_plugins::google_mail::requests::MessageFormat>
    : vaxo_server_plugins::google_mail::requests::InlineChoiceCodec<
          vaxo_server_plugins::google_mail::requests::MessageFormat> {};
template <>
struct Codec<vaxo_server_plugins::google_mail::requests::ThreadFormat>
    : vaxo_server_plugins::google_mail::requests::InlineChoiceCodec<
          vaxo_server_plugins::google_mail::requests::ThreadFormat> {};
}  // namespace vaxo_model
