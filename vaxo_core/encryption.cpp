#include "vaxo_core/encryption.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "vaxo_core/config_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/data_files.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/made_files.h"
#include "vaxo_core/text.h"

namespace vaxo_core {

namespace fs = std::filesystem;

namespace {

// The secret of a key file's text (the base64 of `size` bytes, blanks around it ignored).
std::string secret_of(const fs::path& path, std::string_view text, std::size_t size) {
  try {
    std::string key = base64_decode(trim(text));
    if (key.size() != size) throw std::invalid_argument("size");
    return key;
  } catch (const std::invalid_argument&) {
    throw ConfigurationError("The key file " + path.string() + " is malformed (expected base64 of " +
                             std::to_string(size) + " bytes)");
  }
}

// How often a key file is looked for again when it went between being looked for and made.
constexpr int kMakeAttempts = 8;

}  // namespace

void create_private_directory(const fs::path& dir, MadeFiles* made) {
  fs::path target = dir.lexically_normal();
  if (!target.has_filename()) target = target.parent_path();  // "var/"
  std::error_code ec;
  int error = 0;
  // Again from the top when a folder went while its children were made (a command beside this
  // one took back the folders it had made).
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    if (target.empty() || fs::is_directory(target, ec)) return;
    std::vector<fs::path> missing;  // deepest first
    for (fs::path p = target; !p.empty() && !fs::is_directory(p, ec); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    error = 0;
    for (auto it = missing.rbegin(); it != missing.rend() && error == 0; ++it) {
      if (::mkdir(it->c_str(), *it == target ? 0700 : 0777) == 0) {
        if (made != nullptr) made->note_folder(*it);
      } else {
        const int failed = errno;
        if (failed != EEXIST || !fs::is_directory(*it, ec)) error = failed;  // else made by a concurrent starter
      }
    }
    if (error != ENOENT) break;
  }
  if (error != 0) throw ConfigurationError("Cannot create the data folder " + dir.string() + ": " + std::strerror(error));
}

namespace {

// A private file aside of `<data_dir>/<file_name>` holding the base64 of `secret`, held by this
// process (data_files.h) until it is put in place or removed.
AsideFile write_secret_aside(const fs::path& data_dir, const std::string& file_name, const std::string& secret) {
  const fs::path path = data_dir / file_name;
  const std::string text = base64_encode(secret) + "\n";
  AsideFile aside = make_aside_file(path);
  if (aside.fd.get() < 0) throw ConfigurationError("Cannot write the key file " + path.string() + ": " + std::strerror(ENOENT));
  const bool ok = ::write(aside.fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  ::fsync(aside.fd.get()) == 0;
  if (!ok) {
    const int error = errno;
    ::unlink(aside.path.c_str());
    throw ConfigurationError("Cannot write the key file " + path.string() + ": " + std::strerror(error));
  }
  return aside;
}

}  // namespace

std::optional<std::string> read_secret_file(const fs::path& data_dir, const std::string& file_name, std::size_t size) {
  const fs::path path = data_dir / file_name;
  const auto text = read_data_file(path, "key file");
  if (!text) return std::nullopt;
  return secret_of(path, *text, size);
}

std::string replace_secret_file(const fs::path& data_dir, const std::string& file_name, std::size_t size,
                                const std::function<void(const std::string& secret)>& before_rename) {
  create_private_directory(data_dir);
  std::string secret = random_bytes(size);
  const AsideFile aside = write_secret_aside(data_dir, file_name, secret);
  const fs::path path = data_dir / file_name;
  if (before_rename) {
    try {
      before_rename(secret);
    } catch (...) {
      ::unlink(aside.path.c_str());
      throw;
    }
  }
  int renamed = 0, error = 0;
  {
    // A command taking back a key file it made checks and removes it under this lock.
    FolderLock lock(data_dir);
    renamed = ::rename(aside.path.c_str(), path.c_str());
    error = errno;
  }
  if (renamed != 0) {
    ::unlink(aside.path.c_str());
    throw ConfigurationError("Cannot write the key file " + path.string() + ": " + std::strerror(error));
  }
  return secret;
}

std::string load_or_create_secret_file(const fs::path& data_dir, const std::string& file_name, std::size_t size,
                                       MadeFiles* made, std::string_view what) {
  const fs::path path = data_dir / file_name;
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    if (auto text = read_data_file(path, "key file")) return secret_of(path, *text, size);
    // Made again when a command beside this one took back the folder it had made.
    create_private_directory(data_dir);
    std::string secret = random_bytes(size);
    if (make_data_file(path, base64_encode(secret) + "\n", made, what) == MakeOutcome::made) return secret;
    // Another process made it meanwhile (or took its folder back): read that one.
  }
  throw ServiceUnavailableError("The key file " + path.string() + " was made and removed again by other commands "
                                "each time it was looked for; try again");
}

EncryptionManager::EncryptionManager(RawKey, std::string key) : key_(std::move(key)) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  if (key_.size() != kKeySize) throw std::invalid_argument("Encryption key must be 32 bytes");
}

EncryptionManager EncryptionManager::from_key(std::string_view raw_key) {
  return EncryptionManager(RawKey{}, std::string(raw_key));
}

std::string key_setting_expectation(std::size_t min_size, std::size_t max_size) {
  if (min_size == max_size) return "be the base64 of " + std::to_string(min_size) + " bytes";
  return "be the base64 of at least " + std::to_string(min_size) + " bytes";
}

std::optional<std::string> key_setting_bytes(std::string_view setting, std::string_view value, std::size_t min_size,
                                             std::size_t max_size) {
  const std::string_view text = trim(value);
  if (text.empty()) return std::nullopt;
  std::string key;
  bool read = true;
  try {
    key = text.find_first_of("-_") != std::string_view::npos ? base64url_decode(text) : base64_decode(text);
  } catch (const std::invalid_argument&) {
    read = false;
  }
  if (!read || key.size() < min_size || key.size() > max_size)
    throw ConfigurationError("Setting " + std::string(setting) + " must " + key_setting_expectation(min_size, max_size));
  return key;
}

std::optional<std::string> EncryptionManager::key_from_setting(const ConfigService& config) {
  return key_setting_bytes("VAXO_ENCRYPTION_KEY", config.get_string("VAXO_ENCRYPTION_KEY"), kKeySize, kKeySize);
}

EncryptionManager::EncryptionManager(const ConfigService& config, const fs::path& data_dir) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  auto key = key_from_setting(config);
  key_ = key ? std::move(*key) : load_or_create_secret_file(data_dir, "encryption.key", kKeySize);
}

EncryptionManager::EncryptionManager() {
  ConfigService config;
  *this = EncryptionManager(config, config.get_string("VAXO_DATA_DIR", "./var"));
}

std::string EncryptionManager::encrypt(std::string_view plain_text) const {
  std::string box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain_text.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(box.data());
  randombytes_buf(out, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain_text.data()),
                        plain_text.size(), out, reinterpret_cast<const unsigned char*>(key_.data()));
  return base64url_encode(box);
}

std::string EncryptionManager::decrypt(std::string_view cipher_text) const {
  std::string box;
  try {
    box = base64url_decode(trim(cipher_text));
  } catch (const std::invalid_argument&) {
    throw DecryptionError();
  }
  if (box.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) throw DecryptionError();
  std::string plain(box.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(box.data());
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), in + crypto_secretbox_NONCEBYTES,
                                 box.size() - crypto_secretbox_NONCEBYTES, in,
                                 reinterpret_cast<const unsigned char*>(key_.data())) != 0) {
    throw DecryptionError();
  }
  return plain;
}

}  // namespace vaxo_core
