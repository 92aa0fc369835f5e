#pragma once
// Timestamps of GitHub records: vaxo_core::DateTime as a field type of validated records (ISO
// 8601 text in and out, offset kept, naive values stay naive), GitHub's timestamp text read with
// "Z" taken as "+00:00", and the "is set" test that GitHub's records use on JSON values.
#include "vaxo_core/datetime.h"
#include "vaxo_core/json.h"
#include "vaxo_model/codec.h"

#include <string>

namespace vaxo_model {

template <>
struct CustomCodec<vaxo_core::DateTime> {
  static constexpr const char* name = "datetime";
  static Json schema() { return {{"type", "string"}, {"format", "date-time"}}; }
  // Accepts ISO 8601 text only; the offset of the text stays with the value.
  static bool parse(const Json& in, vaxo_core::DateTime& out, ParseContext& ctx);
  static Json dump(const vaxo_core::DateTime& value) { return vaxo_core::isoformat(value); }
};

}  // namespace vaxo_model

namespace vaxo_server_plugins::github {

// GitHub's timestamp text with every "Z" replaced by "+00:00" (the form its records parse).
std::string utc_designator_as_offset(const std::string& text);

// The text with every "Z" replaced by "+00:00", read as ISO 8601: GitHub's texts give values at
// offset +00:00, a text without offset a naive value. Throws std::invalid_argument for a value
// that is no text or a text that does not parse.
vaxo_core::DateTime parse_github_timestamp(const vaxo_core::Json& value);

// Whether a JSON value counts as set: not null, false, zero, "", [] or {}.
bool is_set(const vaxo_core::Json& value);

}  // namespace vaxo_server_plugins::github
