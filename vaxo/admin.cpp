#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "vaxo/commands.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/host.h"

namespace vaxo {

namespace {

constexpr const char* kUsage =
    "usage: vaxo admin create-client NAME [--can-get-integrations] [--data-dir D]\n"
    "       vaxo admin create-user --api-key KEY EMAIL [--data-dir D]\n";

int usage() {
  std::cerr << kUsage;
  return 2;
}

std::shared_ptr<vaxo_core::ConfigService> load_config() { return vaxo_core::ConfigService::load_default(); }

bool setting_given(const vaxo_core::ConfigService& config, const std::string& name) {
  return config.get_string(name).find_first_not_of(" \t\r\n") != std::string::npos;
}

// What making the host services is about to create in the data folder: a store, or the secret
// that signs user tokens. Either means the folder is not the one a running server uses (a
// mistyped --data-dir, say), and that server will refuse what this command prints.
std::vector<std::string> missing_from_data_folder(const vaxo_core::ConfigService& config,
                                                  const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  const auto folder = std::filesystem::absolute(dir, ec).lexically_normal();
  if (!setting_given(config, "VAXO_DATABASE_URL") && !std::filesystem::exists(folder / "vaxo.db", ec))
    out.push_back("a new store " + (folder / "vaxo.db").string());
  if (!setting_given(config, "VAXO_TOKEN_SECRET") && !std::filesystem::exists(folder / "token.secret", ec))
    out.push_back("a new token secret " + (folder / "token.secret").string());
  return out;
}

}  // namespace

int run_admin(const std::vector<std::string>& args) {
  if (asks_for_help(args)) {
    std::cout << kUsage;
    return 0;
  }
  if (args.empty()) return usage();
  const std::string& command = args[0];
  if (command != "create-client" && command != "create-user") return usage();
  std::optional<std::string> data_dir, api_key;
  bool can_get_integrations = false;
  std::vector<std::string> positional;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--data-dir" || a == "--api-key") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return usage();
      (a == "--data-dir" ? data_dir : api_key) = args[++i];
    } else if (a.rfind("--data-dir=", 0) == 0) {
      data_dir = a.substr(11);
    } else if (a.rfind("--api-key=", 0) == 0) {
      api_key = a.substr(10);
    } else if (a == "--can-get-integrations" && command == "create-client") {
      can_get_integrations = true;
    } else if (a.rfind("--", 0) == 0) {
      return usage();
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 1 || positional[0].empty()) return usage();
  if (command == "create-client" && api_key) return usage();
  if (command == "create-user" && (!api_key || api_key->empty())) return usage();

  try {
    auto config = load_config();
    auto dir = data_dir ? std::filesystem::path(*data_dir) : vaxo_core::default_data_dir(*config);
    const auto created_files = missing_from_data_folder(*config, dir);
    auto host = vaxo_core::make_host_services(config, dir);
    for (const std::string& what : created_files) {
      std::cerr << "vaxo admin: created " << what
                << " (none was there): a server using another data folder (--data-dir, VAXO_DATA_DIR) will not "
                   "accept what this command prints\n";
    }
    if (command == "create-client") {
      auto created = host.client_aware_service->create_client(positional[0], can_get_integrations);
      std::cout << created.api_key << std::endl;
      return 0;
    }
    auto& users = *host.user_service;
    auto user = users.get_user_by_identifier(*api_key, positional[0]);
    if (!user) user = users.create_user(*api_key, positional[0]);
    std::cout << host.token_service->create_token(*user).token << std::endl;
    return 0;
  } catch (const vaxo_core::InvalidClientException&) {
    std::cerr << "vaxo admin: the API key names no client\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "vaxo admin: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace vaxo
