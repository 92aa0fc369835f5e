#pragma once
// Label GQL record and fragment.
#include "vaxo_server_plugins/github/gql/fragments/base.h"

#include <string_view>

namespace vaxo_server_plugins::github::gql::fragments {

inline constexpr std::string_view LABEL_FRAGMENT = R"(
    fragment LabelFragment on Label {
        id
        name
        color
        description
        isDefault
    }
)";

struct GQLLabel : GQLBaseModel<GQLLabel> {
  std::string id;
  std::string name;
  std::string color;
  std::optional<std::string> description;
  bool is_default = false;
  VAXO_RECORD_DECL(GQLLabel, vaxo_model::Record, "Label model.", VAXO_FIELD(id, "The ID of the label"),
              VAXO_FIELD(name, "The name of the label"), VAXO_FIELD(color, "The color of the label"),
              VAXO_FIELD(description, "The description of the label"),
              VAXO_FIELD(is_default, "Whether the label is the default label").default_value(false));
  friend bool operator==(const GQLLabel&, const GQLLabel&) = default;

  // id, name, color, description (null when absent) and is_default (false when absent).
  static Json mapping(const Json& data);
};

}  // namespace vaxo_server_plugins::github::gql::fragments
