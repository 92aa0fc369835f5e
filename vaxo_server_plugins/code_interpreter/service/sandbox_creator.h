#pragma once
// Makes the E2B sandbox of one execute-code request from the request's outbound credential (its
// token is the E2B API key) and the E2B settings, with "pandas" and the caller's packages.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vaxo_core/config_service.h"
#include "vaxo_server_plugins/auth/scheme.h"
#include "vaxo_server_plugins/code_interpreter/constant.h"
#include "vaxo_server_plugins/code_interpreter/helper/sandbox/sandbox.h"

namespace vaxo_server_plugins::code_interpreter::service {

class SandboxCreatorService {
 public:
  // Packages that lead every package list.
  static const std::vector<std::string>& DEFAULT_ADDITIONAL_PACKAGES();

  // Reads E2B_TEMPLATE_PYTHON and E2B_DOMAIN now (once per request); checks neither.
  SandboxCreatorService(std::shared_ptr<const auth::AuthenticationScheme> auth_scheme,
                        std::shared_ptr<const vaxo_core::ConfigService> config_service);

  // A live sandbox. Throws vaxo_core::ValueError("E2B domain is not configured.") before anything
  // else when the domain is empty; the credential's and the sandbox's errors pass unchanged.
  // `lifetime`: what the sandbox is asked to live (sandbox_lifetime of the run's limit).
  std::unique_ptr<helper::sandbox::E2BRemoteSandbox> create_sandbox(
      const std::string& language = DEFAULT_LANGUAGE,
      const std::optional<std::vector<std::string>>& additional_packages = std::nullopt,
      std::chrono::seconds lifetime = sandbox_lifetime(DEFAULT_TIMEOUT, OutputLimits{})) const;

  // The output limits the settings give now.
  OutputLimits output_limits() const { return OutputLimits::from_config(*config_service_); }

  const std::optional<std::string>& template_id() const { return template_id_; }
  const std::optional<std::string>& e2b_domain() const { return e2b_domain_; }

 private:
  std::shared_ptr<const auth::AuthenticationScheme> auth_scheme_;
  std::shared_ptr<const vaxo_core::ConfigService> config_service_;
  std::optional<std::string> template_id_;
  std::optional<std::string> e2b_domain_;
};

// DEFAULT_ADDITIONAL_PACKAGES followed by `additional_packages`, each name once at its first
// place (exact comparison).
std::vector<std::string> prepare_packages(const std::optional<std::vector<std::string>>& additional_packages);

}  // namespace vaxo_server_plugins::code_interpreter::service
