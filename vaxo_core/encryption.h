#pragma once
// Symmetric encryption of texts (libsodium secretbox: XSalsa20-Poly1305). The cipher text is the
// URL-safe base64 of nonce + sealed box, so it can travel in cache values and JSON.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vaxo_core {

class ConfigService;
class MadeFiles;

class EncryptionManager {
 public:
  static constexpr std::size_t kKeySize = 32;

  // The key from VAXO_ENCRYPTION_KEY, else the one kept in VAXO_DATA_DIR (default "./var").
  EncryptionManager();
  // The key from VAXO_ENCRYPTION_KEY (base64 of 32 bytes), else the key file
  // `<data_dir>/encryption.key`, generated once (mode 0600) when missing.
  EncryptionManager(const ConfigService& config, const std::filesystem::path& data_dir);
  // A raw 32-byte key.
  static EncryptionManager from_key(std::string_view raw_key);
  // The raw key VAXO_ENCRYPTION_KEY gives (base64 or base64url of 32 bytes); nothing when it is
  // not set. Throws ConfigurationError naming the setting when it is malformed.
  static std::optional<std::string> key_from_setting(const ConfigService& config);

  std::string encrypt(std::string_view plain_text) const;
  // Throws DecryptionError when the text is malformed, tampered or made with another key.
  std::string decrypt(std::string_view cipher_text) const;

 private:
  struct RawKey {};
  EncryptionManager(RawKey, std::string key);
  std::string key_;
};

// The bytes a key setting gives, in the form of the key files: the base64 (or base64url,
// padded or not) of `min_size` to `max_size` bytes, blanks around it ignored. Nothing when the
// value is empty. Throws ConfigurationError naming the setting (never the value) otherwise.
std::optional<std::string> key_setting_bytes(std::string_view setting, std::string_view value, std::size_t min_size,
                                             std::size_t max_size);
// What such a setting must be, for messages: "be the base64 of 32 bytes".
std::string key_setting_expectation(std::size_t min_size, std::size_t max_size);

// Creates `dir` (with its missing parents) when missing; the folder itself is made readable by
// its owner only (0700), as it holds the store and the key files. An existing folder is left as
// it is. Each folder this call made is noted in `made` when given. Throws ConfigurationError
// naming the folder when it cannot be made.
void create_private_directory(const std::filesystem::path& dir, MadeFiles* made = nullptr);

// Reads the secret kept in `<data_dir>/<file_name>` or creates it (mode 0600, whole or not at
// all: data_files.h) with `size` random bytes; the file holds the base64 of the bytes. A file
// made here is held for `made`, when given, as `what` ("token secret"). Used for the encryption
// key and the token secret. Throws ConfigurationError naming the file when it cannot be read,
// written or is malformed.
std::string load_or_create_secret_file(const std::filesystem::path& data_dir, const std::string& file_name,
                                       std::size_t size, MadeFiles* made = nullptr, std::string_view what = {});
// The secret kept in `<data_dir>/<file_name>` (once its maker kept it: data_files.h); nothing
// when there is no such file. Throws ConfigurationError naming the file when it cannot be read,
// is malformed or is a link to a missing file.
std::optional<std::string> read_secret_file(const std::filesystem::path& data_dir, const std::string& file_name,
                                            std::size_t size);
// Replaces the secret file with `size` new random bytes (written aside, then renamed into
// place under the folder's lock, mode 0600) and gives them. `before_rename`, when given, is
// called with the new bytes once they are written aside and before the file is replaced: when
// it throws, the file is left as it was and the error goes on.
std::string replace_secret_file(const std::filesystem::path& data_dir, const std::string& file_name,
                                std::size_t size,
                                const std::function<void(const std::string& secret)>& before_rename = {});

}  // namespace vaxo_core
