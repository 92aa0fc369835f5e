#include "vaxo_core/encryption.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "temp_dir.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/made_files.h"

using namespace vaxo_core;

TEST(Encryption, RoundTripAndTampering) {
  auto em = EncryptionManager::from_key(std::string(32, 'k'));
  for (std::string plain : {std::string(), std::string("token"), std::string("\xC3\xA9\0bin", 6), std::string(5000, 'x')}) {
    auto cipher = em.encrypt(plain);
    EXPECT_EQ(em.decrypt(cipher), plain);
    EXPECT_EQ(cipher.find(plain.empty() ? "\x01" : plain), std::string::npos);
  }
  EXPECT_NE(em.encrypt("same"), em.encrypt("same"));  // fresh nonce each time

  auto cipher = em.encrypt("secret token");
  std::string raw = base64url_decode(cipher);
  for (std::size_t pos : {std::size_t{0}, std::size_t{30}, raw.size() - 1}) {
    std::string bad = raw;
    bad[pos] ^= 1;
    EXPECT_THROW(em.decrypt(base64url_encode(bad)), DecryptionError);
  }
  EXPECT_THROW(em.decrypt(cipher.substr(0, 20)), DecryptionError);
  EXPECT_THROW(em.decrypt("not base64 !"), DecryptionError);
  EXPECT_THROW(em.decrypt(""), DecryptionError);
  auto other = EncryptionManager::from_key(std::string(32, 'o'));
  EXPECT_THROW(other.decrypt(cipher), DecryptionError);
}

TEST(Encryption, KeyFileIsCreatedPrivatelyAndReused) {
  TempDir dir;
  ConfigService config;
  auto data = dir.path() / "data";
  EncryptionManager first(config, data);
  auto key_file = data / "encryption.key";
  ASSERT_TRUE(std::filesystem::exists(key_file));
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EncryptionManager second(config, data);
  EXPECT_EQ(second.decrypt(first.encrypt("kept")), "kept");
  // No temporary files are left behind.
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(data)) ++files;
  EXPECT_EQ(files, 1);
}

TEST(Encryption, KeyFromSetting) {
  TempDir dir;
  ConfigService config;
  std::string key(32, '\x07');
  config.set_override("VAXO_ENCRYPTION_KEY", base64_encode(key));
  EncryptionManager em(config, dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "encryption.key"));
  EXPECT_EQ(EncryptionManager::from_key(key).decrypt(em.encrypt("x")), "x");
  for (const std::string& bad : std::vector<std::string>{"c2hvcnQ=", "not-base64-at-all!!", base64_encode(std::string(31, 'a'))}) {
    config.set_override("VAXO_ENCRYPTION_KEY", bad);
    try {
      EncryptionManager broken(config, dir.path());
      FAIL() << bad;
    } catch (const ConfigurationError& e) {
      std::string m = e.what();
      EXPECT_NE(m.find("VAXO_ENCRYPTION_KEY"), std::string::npos);
      EXPECT_EQ(m.find(bad), std::string::npos);
    }
  }
}

// A key file made for a command that may take it back: anyone else who opens it waits for that
// decision, and taking it back removes it only while it is the very file made, never one put in
// its place meanwhile.
TEST(Encryption, AKeyFileMadeForACommandIsWaitedForAndTakenBackOnlyAsMade) {
  TempDir dir;
  const auto data = dir.path() / "data";
  MadeFiles made;
  const std::string mine = load_or_create_secret_file(data, "token.secret", 32, &made, "token secret");
  ASSERT_TRUE(made.holds(data / "token.secret"));
  std::atomic<bool> done{false};
  std::string theirs;
  std::thread other([&] {
    theirs = load_or_create_secret_file(data, "token.secret", 32);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done) << "read a key file its maker had not kept";
  const auto back = made.take_back();
  other.join();
  ASSERT_FALSE(back.removed.empty());
  EXPECT_EQ(back.removed.back().path, data / "token.secret");
  // The other made a key of its own once this one was gone (and the folder again, had it gone
  // too), and it stays.
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(read_secret_file(data, "token.secret", 32), theirs);

  // Replaced (as rotate-token-secret does) before it is taken back: the replacement stays.
  MadeFiles again;
  load_or_create_secret_file(data, "encryption.key", 32, &again, "encryption key");
  const std::string replacement = replace_secret_file(data, "encryption.key", 32);
  EXPECT_TRUE(again.take_back().removed.empty());
  EXPECT_EQ(read_secret_file(data, "encryption.key", 32), replacement);
}
