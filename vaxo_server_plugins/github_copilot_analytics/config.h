#pragma once
// The custom configuration a user connects the Copilot seat plug-in with.
#include <string>

#include "vaxo_model/model.h"

namespace vaxo_server_plugins::github_copilot_analytics {

struct GithubCopilotAnalyticsConfig : vaxo_model::Record {
  std::string github_token;
  std::string organization;

  VAXO_RECORD_DECL(GithubCopilotAnalyticsConfig, vaxo_model::Record,
              "Configuration for GitHub Copilot Analytics integration.\n"
              "\n"
              "Attributes:\n"
              "    github_token (str): GitHub Personal Access Token with manage_billing:copilot or read:org scope.\n"
              "    organization (str): GitHub organization name.",
              VAXO_FIELD(github_token, "GitHub Personal Access Token with manage_billing:copilot or read:org scope"),
              VAXO_FIELD(organization, "GitHub organization name"));
};

}  // namespace vaxo_server_plugins::github_copilot_analytics
