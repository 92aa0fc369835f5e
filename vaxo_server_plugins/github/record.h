#pragma once
// Base of the GitHub plug-in's validated records: vaxo_model's record root with equality, so
// that records declared with a defaulted operator== compare field by field.
#include "vaxo_model/model.h"
#include "vaxo_server_plugins/github/timestamp.h"

namespace vaxo_server_plugins::github {

struct GithubRecord : vaxo_model::Record {
  // The root declares no fields.
  friend bool operator==(const GithubRecord&, const GithubRecord&) { return true; }
};

}  // namespace vaxo_server_plugins::github
