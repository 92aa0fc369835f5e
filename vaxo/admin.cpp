#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "vaxo/arguments.h"
#include "vaxo/commands.h"
#include "vaxo/known_settings.h"
#include "vaxo_core/data_files.h"
#include "vaxo_core/database.h"
#include "vaxo_core/encryption.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/host.h"
#include "vaxo_core/made_files.h"
#include "vaxo_core/store_keys.h"

namespace vaxo {

namespace {

constexpr const char* kUsage =
    "usage: vaxo admin create-client NAME [--can-get-integrations] [--data-dir D]\n"
    "       vaxo admin create-user --api-key KEY EMAIL [--data-dir D]\n"
    "       vaxo admin rotate-token-secret [--data-dir D]\n";

bool setting_given(const vaxo_core::ConfigService& config, const std::string& name) {
  return config.get_string(name).find_first_not_of(" \t\r\n") != std::string::npos;
}

// The create-client and create-user arguments; ArgumentError naming what is wrong.
void check_create_arguments(const std::string& command, bool api_key, bool can_get_integrations,
                            const std::vector<std::string>& positional) {
  const bool client = command == "create-client";
  if (client && api_key) throw ArgumentError("--api-key belongs to create-user");
  if (!client && can_get_integrations) throw ArgumentError("--can-get-integrations belongs to create-client");
  if (!client && !api_key) throw ArgumentError("create-user needs --api-key KEY");
  const char* what = client ? "NAME" : "EMAIL";
  if (positional.size() != 1)
    throw ArgumentError(command + " takes one " + what + ", not " + std::to_string(positional.size()));
  if (positional[0].empty()) throw ArgumentError(std::string(what) + " must not be empty");
}

// Makes the token secret now configured (VAXO_TOKEN_SECRET, else a new <data>/token.secret)
// the one the store takes: every user token signed before is refused from then on. A new file
// is written aside and put in place only once the store has taken its check value, so a store
// that cannot be written leaves the old secret the one that works.
int rotate_token_secret(const vaxo_core::ConfigService& config, const std::filesystem::path& dir,
                        vaxo_core::MadeFiles& made) {
  std::error_code ec;
  if (!setting_given(config, "VAXO_DATABASE_URL") && !std::filesystem::exists(dir / "vaxo.db", ec)) {
    std::cerr << "vaxo admin: no store in " << dir.string() << " (--data-dir, VAXO_DATA_DIR)\n";
    return 1;
  }
  vaxo_core::remove_abandoned_aside_files(dir);
  auto db = vaxo_core::Database::open(config, dir);
  const vaxo_core::FoundKey found = vaxo_core::find_token_secret(config, dir);
  if (found.from_setting) {
    vaxo_core::replace_key_check(*db, vaxo_core::kTokenSecret, vaxo_core::key_check_value(*found.key));
  } else {
    vaxo_core::create_private_directory(dir, &made);  // with a store elsewhere (VAXO_DATABASE_URL), maybe missing
    const auto before = vaxo_core::stored_key_check(*db, vaxo_core::kTokenSecret);
    bool replaced = false;
    try {
      vaxo_core::replace_secret_file(dir, std::string(vaxo_core::kTokenSecret.file_name),
                                     vaxo_core::kTokenSecret.generated_size, [&](const std::string& secret) {
                                       vaxo_core::replace_key_check(*db, vaxo_core::kTokenSecret,
                                                                    vaxo_core::key_check_value(secret));
                                       replaced = true;
                                     });
    } catch (...) {
      // The file could not be put in place: the store goes back to the secret it had.
      if (replaced && before) vaxo_core::replace_key_check(*db, vaxo_core::kTokenSecret, *before);
      throw;
    }
  }
  std::cerr << "vaxo admin: the store " << db->description() << " now takes user tokens signed with the token secret of "
            << found.origin(vaxo_core::kTokenSecret)
            << "; every token made before is refused. Start every vaxo serve of this store with it\n";
  return 0;
}

// "a new store /abs/var/vaxo.db", "the folder /abs/var", for messages.
std::string described(const vaxo_core::MadeFiles::Made& made) {
  std::error_code ec;
  const std::string path = std::filesystem::absolute(made.path, ec).lexically_normal().string();
  return made.what == "folder" ? "the folder " + path : "a new " + made.what + " " + path;
}

std::string listed(const std::vector<vaxo_core::MadeFiles::Made>& made, bool with_why) {
  std::string out;
  for (std::size_t i = 0; i < made.size(); ++i) {
    out += (i ? ", " : " ") + described(made[i]);
    if (with_why && !made[i].why_left.empty()) out += " (" + made[i].why_left + ")";
  }
  return out;
}

}  // namespace

int run_admin(const std::vector<std::string>& args) {
  if (asks_for_help(args)) {
    std::cout << kUsage;
    return 0;
  }
  if (asks_for_version(args)) return print_version();
  if (args.empty() || args[0].rfind("-", 0) == 0) return refuse("admin", "no command given", kUsage);
  const std::string& command = args[0];
  if (command != "create-client" && command != "create-user" && command != "rotate-token-secret")
    return refuse("admin", "unknown command " + command, kUsage);
  std::optional<std::string> data_dir, api_key;
  bool can_get_integrations = false;
  std::vector<std::string> positional;
  try {
    const Arguments given(std::vector<std::string>(args.begin() + 1, args.end()),
                          {{"--data-dir"}, {"--api-key"}, {"--can-get-integrations", false}});
    data_dir = given.value("--data-dir");
    api_key = given.value("--api-key");
    can_get_integrations = given.flag("--can-get-integrations");
    positional = given.positional();
    if (command == "rotate-token-secret") {
      if (api_key || can_get_integrations || !positional.empty())
        throw ArgumentError("rotate-token-secret takes only --data-dir");
    } else {
      check_create_arguments(command, api_key.has_value(), can_get_integrations, positional);
    }
  } catch (const ArgumentError& e) {
    return refuse("admin", e.what(), kUsage);
  }

  // What the command made, held until it succeeds; one that fails takes it back (made_files.h).
  vaxo_core::MadeFiles made;
  auto failed = [&](const std::string& message) {
    const auto back = made.take_back();
    std::cerr << "vaxo admin: " << message << "\n";
    if (!back.removed.empty()) {
      std::cerr << "vaxo admin: " << (back.left.empty() ? "nothing is left of what it made:" : "removed what it made:")
                << listed(back.removed, false) << " (none was there: --data-dir, VAXO_DATA_DIR)\n";
    }
    if (!back.left.empty()) std::cerr << "vaxo admin: left what it made:" << listed(back.left, true) << "\n";
    return 1;
  };
  try {
    auto config = load_checked_settings();
    auto dir = data_dir ? std::filesystem::path(*data_dir) : vaxo_core::default_data_dir(*config);
    if (command == "rotate-token-secret") return rotate_token_secret(*config, dir, made);
    std::error_code ec;
    if (command == "create-user" && !setting_given(*config, "VAXO_DATABASE_URL") &&
        !std::filesystem::exists(dir / "vaxo.db", ec)) {
      // No store, so no client: refused before anything is made.
      std::cerr << "vaxo admin: the API key names no client\nvaxo admin: there is no store "
                << std::filesystem::absolute(dir / "vaxo.db", ec).lexically_normal().string()
                << " (--data-dir, VAXO_DATA_DIR); nothing was made\n";
      return 1;
    }
    std::string printed;
    std::vector<vaxo_core::MadeFiles::Made> kept;
    {
      std::optional<vaxo_core::HostServices> host;
      try {
        host = vaxo_core::make_host_services(config, dir, &made);
        if (command == "create-client") {
          printed = host->client_aware_service->create_client(positional[0], can_get_integrations).api_key;
        } else {
          auto& users = *host->user_service;
          auto user = users.get_user_by_identifier(*api_key, positional[0]);
          if (!user) user = users.create_user(*api_key, positional[0]);
          printed = host->token_service->create_token(*user).token;
        }
      } catch (...) {
        // The check values of the key files it made go first; the store closes as host goes.
        if (host) made.withdraw_checks(*host->database);
        throw;
      }
      kept = made.made();
      made.keep();
    }
    // A folder without a store or token secret (a mistyped --data-dir, say) is not the one a
    // running server uses, and that server will refuse what this command prints.
    for (const auto& what : kept) {
      if (what.what != "store" && what.what != vaxo_core::kTokenSecret.description) continue;
      std::cerr << "vaxo admin: created " << described(what)
                << " (none was there): a server using another data folder (--data-dir, VAXO_DATA_DIR) will not "
                   "accept what this command prints\n";
    }
    std::cout << printed << std::endl;
    return 0;
  } catch (const vaxo_core::InvalidClientException&) {
    return failed("the API key names no client");
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

}  // namespace vaxo
