#include "vaxo_core/config_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "temp_dir.h"
#include "vaxo_core/exceptions.h"

using namespace vaxo_core;

TEST(Config, SettingsFileAndEnvironment) {
  TempDir dir;
  auto file = dir.path() / "settings.env";
  std::ofstream(file) << "# comment\n\nVAXO_T_A=plain\nexport VAXO_T_B = \"quoted value\"\nVAXO_T_C='x=y'\n"
                         "VAXO_T_INT=42\nVAXO_T_BAD_INT=4x2\nVAXO_T_BOOL=yes\nVAXO_T_ENV=file\n";
  ::setenv("VAXO_T_ENV", "env", 1);
  ConfigService config(file);
  EXPECT_EQ(config.get_string("VAXO_T_A"), "plain");
  EXPECT_EQ(config.get_string("VAXO_T_B"), "quoted value");
  EXPECT_EQ(config.get_string("VAXO_T_C"), "x=y");
  EXPECT_EQ(config.get_string("VAXO_T_ENV"), "env");  // the environment wins
  EXPECT_EQ(config.get_string("VAXO_T_MISSING", "dflt"), "dflt");
  EXPECT_EQ(config.get_string("VAXO_T_MISSING"), "");
  EXPECT_FALSE(config.get_optional("VAXO_T_MISSING"));
  EXPECT_EQ(config.get_int("VAXO_T_INT", 1), 42);
  EXPECT_EQ(config.get_int("VAXO_T_MISSING", 7), 7);
  EXPECT_TRUE(config.get_bool("VAXO_T_BOOL", false));
  try {
    config.get_int("VAXO_T_BAD_INT", 0);
    FAIL();
  } catch (const ConfigurationError& e) {
    std::string m = e.what();
    EXPECT_NE(m.find("VAXO_T_BAD_INT"), std::string::npos);
    EXPECT_EQ(m.find("4x2"), std::string::npos);  // never the value
  }
  EXPECT_THROW(config.get_bool("VAXO_T_A", false), ConfigurationError);
  config.set_override("VAXO_T_A", "over");
  EXPECT_EQ(config.get_string("VAXO_T_A"), "over");
  ::unsetenv("VAXO_T_ENV");
}

TEST(Config, MalformedFileNamesTheLine) {
  TempDir dir;
  auto file = dir.path() / "bad.env";
  std::ofstream(file) << "A=1\nthis is not a setting\n";
  try {
    ConfigService config(file);
    FAIL();
  } catch (const ConfigurationError& e) {
    EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos);
  }
  EXPECT_THROW(ConfigService(dir.path() / "missing.env"), ConfigurationError);
}

// A file saved with a UTF-8 byte order mark keeps its first line; a folder named as the
// settings file is refused rather than read as no settings.
TEST(Config, ByteOrderMarkIsSkippedAndAFolderRefused) {
  TempDir dir;
  auto file = dir.path() / "bom.env";
  std::ofstream(file) << "\xEF\xBB\xBFVAXO_T_A=first\nVAXO_T_B=second\n";
  ConfigService config(file);
  EXPECT_EQ(config.get_string("VAXO_T_A"), "first");
  EXPECT_EQ(config.get_string("VAXO_T_B"), "second");
  EXPECT_EQ(config.file_keys(), (std::vector<std::string>{"VAXO_T_A", "VAXO_T_B"}));
  // Only at the start of the file: elsewhere the bytes are no part of the format.
  std::ofstream(file) << "VAXO_T_A=1\n\xEF\xBB\xBFVAXO_T_B=2\n";
  EXPECT_FALSE(ConfigService(file).get_optional("VAXO_T_B"));

  try {
    ConfigService folder(dir.path());
    FAIL() << "a folder was read as a settings file";
  } catch (const ConfigurationError& e) {
    const std::string m = e.what();
    EXPECT_NE(m.find(dir.path().string()), std::string::npos) << m;
    EXPECT_NE(m.find("is a folder"), std::string::npos) << m;
  }
}
