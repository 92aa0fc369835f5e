#include "vaxo_server_plugins/code_interpreter/service/sandbox_creator.h"

#include <string_view>
#include <utility>

#include "vaxo_core/exceptions.h"
#include "vaxo_json/key_index.h"

namespace vaxo_server_plugins::code_interpreter::service {

const std::vector<std::string>& SandboxCreatorService::DEFAULT_ADDITIONAL_PACKAGES() {
  static const std::vector<std::string> packages{"pandas"};
  return packages;
}

SandboxCreatorService::SandboxCreatorService(std::shared_ptr<const auth::AuthenticationScheme> auth_scheme,
                                             std::shared_ptr<const vaxo_core::ConfigService> config_service)
    : auth_scheme_(std::move(auth_scheme)),
      config_service_(std::move(config_service)),
      template_id_(config_service_->get_optional(E2B_TEMPLATE_PYTHON_ENV)),
      e2b_domain_(config_service_->get_optional(E2B_DOMAIN_ENV)) {}

namespace {

std::string_view package_name(const std::string& name) { return name; }

}  // namespace

std::vector<std::string> prepare_packages(const std::optional<std::vector<std::string>>& additional_packages) {
  std::vector<std::string> all = SandboxCreatorService::DEFAULT_ADDITIONAL_PACKAGES();
  if (additional_packages) all.insert(all.end(), additional_packages->begin(), additional_packages->end());
  std::vector<std::string> unique;
  unique.reserve(all.size());
  // Names seen are found through the keyed index, so many names cost time linear in them.
  vaxo_json::KeyIndex<std::vector<std::string>, &package_name> seen;
  seen.reserve(all.size());
  for (auto& name : all) {
    if (seen.find(unique, name) != seen.npos) continue;
    unique.push_back(std::move(name));
    seen.added(unique);
  }
  return unique;
}

std::unique_ptr<helper::sandbox::E2BRemoteSandbox> SandboxCreatorService::create_sandbox(
    const std::string& language, const std::optional<std::vector<std::string>>& additional_packages,
    std::chrono::seconds lifetime) const {
  if (!e2b_domain_ || e2b_domain_->empty()) throw vaxo_core::ValueError("E2B domain is not configured.");
  std::vector<std::string> unique_packages = prepare_packages(additional_packages);
  std::string api_key = auth_scheme_->get_token();
  E2BSettings settings = e2b_settings(*config_service_, std::move(api_key), template_id_, e2b_domain_);
  settings.sandbox_timeout = lifetime;
  return std::make_unique<helper::sandbox::E2BRemoteSandbox>(settings, language, std::move(unique_packages));
}

}  // namespace vaxo_server_plugins::code_interpreter::service
