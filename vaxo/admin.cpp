#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "vaxo/arguments.h"
#include "vaxo/commands.h"
#include "vaxo/known_settings.h"
#include "vaxo_core/database.h"
#include "vaxo_core/encryption.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/host.h"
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
int rotate_token_secret(const vaxo_core::ConfigService& config, const std::filesystem::path& dir) {
  std::error_code ec;
  if (!setting_given(config, "VAXO_DATABASE_URL") && !std::filesystem::exists(dir / "vaxo.db", ec)) {
    std::cerr << "vaxo admin: no store in " << dir.string() << " (--data-dir, VAXO_DATA_DIR)\n";
    return 1;
  }
  auto db = vaxo_core::Database::open(config, dir);
  const vaxo_core::FoundKey found = vaxo_core::find_token_secret(config, dir);
  if (found.from_setting) {
    vaxo_core::replace_key_check(*db, vaxo_core::kTokenSecret, vaxo_core::key_check_value(*found.key));
  } else {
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

// What a command makes in the data folder and its parents, so that one which fails can remove
// it again: the folders that were missing, and the store and key files that were not there.
// Files and folders there before are never touched, and a folder is removed only when empty.
class MadeInDataFolder {
 public:
  explicit MadeInDataFolder(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::absolute(dir, ec).lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();
    // SQLite removes the store's -wal and -shm files itself when its last connection closes;
    // they are never removed here, as another process may have the store open by then.
    for (const char* name : {"vaxo.db", "encryption.key", "token.secret"})
      if (!std::filesystem::exists(folder / name, ec)) files_.push_back(folder / name);
    for (std::filesystem::path p = folder; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
      folders_.push_back(p);  // deepest first
      if (p == p.parent_path()) break;
    }
  }
  void remove() const {
    std::error_code ec;
    for (const auto& file : files_) std::filesystem::remove(file, ec);
    for (const auto& folder : folders_)
      if (::rmdir(folder.c_str()) != 0) break;  // something else is in it
  }

 private:
  std::vector<std::filesystem::path> files_, folders_;
};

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

  std::optional<MadeInDataFolder> made;
  std::vector<std::string> created_files;
  // A command that fails leaves nothing it made (the host services are gone by then, so the
  // store is closed).
  auto failed = [&](const std::string& message) {
    if (made) made->remove();
    std::cerr << "vaxo admin: " << message << "\n";
    if (!created_files.empty()) {
      std::cerr << "vaxo admin: nothing is left of what it made:";
      for (std::size_t i = 0; i < created_files.size(); ++i) std::cerr << (i ? ", " : " ") << created_files[i];
      std::cerr << " (none was there: --data-dir, VAXO_DATA_DIR)\n";
    }
    return 1;
  };
  try {
    auto config = load_checked_settings();
    auto dir = data_dir ? std::filesystem::path(*data_dir) : vaxo_core::default_data_dir(*config);
    made.emplace(dir);
    if (command == "rotate-token-secret") return rotate_token_secret(*config, dir);
    created_files = missing_from_data_folder(*config, dir);
    auto host = vaxo_core::make_host_services(config, dir);
    std::string printed;
    if (command == "create-client") {
      printed = host.client_aware_service->create_client(positional[0], can_get_integrations).api_key;
    } else {
      auto& users = *host.user_service;
      auto user = users.get_user_by_identifier(*api_key, positional[0]);
      if (!user) user = users.create_user(*api_key, positional[0]);
      printed = host.token_service->create_token(*user).token;
    }
    for (const std::string& what : created_files) {
      std::cerr << "vaxo admin: created " << what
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
