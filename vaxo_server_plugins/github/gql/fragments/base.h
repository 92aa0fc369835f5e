#pragma once
// Base GQL model for fragments: a GraphQL record type supplies a static `mapping` (one raw
// answer node, GitHub's camelCase keys, to a map of its snake_case field names) and inherits
// `from_dict`, which gives null for a node that is not set and otherwise validates the record
// from that map.
//   struct GQLLabel : GQLBaseModel<GQLLabel> {
//     ...fields...
//     VAXO_RECORD(GQLLabel, vaxo_model::Record, "Label model.", ...);
//     static Json mapping(const Json& data);
//   };
// A record derived from another record names it as Parent and declares VAXO_RECORD with that
// parent; its `mapping` may start from the parent's.
//
// Nested records appear in a field map as their own field maps (nested_field_map), and are
// validated once, together with the record that holds them.
#include "vaxo_server_plugins/github/record.h"
#include "vaxo_server_plugins/github/timestamp.h"

#include <optional>

namespace vaxo_server_plugins::github::gql::fragments {

using Json = vaxo_core::Json;

template <class Derived, class Parent = ::vaxo_server_plugins::github::GithubRecord>
struct GQLBaseModel : Parent {
  // Null for a node that is not set (null, false, 0, "", [] or {}); otherwise the record built
  // from Derived::mapping(data). Throws vaxo_model::ValidationError when a field does not fit,
  // and whatever the mapping throws for a node of an unexpected shape.
  static std::optional<Derived> from_dict(const Json& data) {
    if (!is_set(data)) return std::nullopt;
    return vaxo_model::parse<Derived>(Derived::mapping(data));
  }
};

// The field map of a nested record for a node: null for a node that is not set, else the
// record type's mapping of it.
template <class T>
Json nested_field_map(const Json& data) {
  if (!is_set(data)) return nullptr;
  return T::mapping(data);
}

// The member `key` of a node, or null when absent. Throws std::invalid_argument when the node is
// set but no JSON object.
const Json& member_or_null(const Json& node, const char* key);
// The member `key` that must be a JSON object when present: an empty object when absent, and
// std::invalid_argument when present with anything else (null included).
const Json& object_or_empty(const Json& node, const char* key);
// The date under `key` as text for a timestamp field ("Z" written as "+00:00"), put into `map`
// under `field` only when set; throws std::invalid_argument for a set value that is no text.
void put_date(Json& map, const Json& node, const char* key, const char* field);

}  // namespace vaxo_server_plugins::github::gql::fragments
