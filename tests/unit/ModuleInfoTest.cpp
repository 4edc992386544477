// Where the configuration file is looked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ModuleInfo.h"
#include "TempDir.h"

namespace {

TEST(FallbackConfigPath, IsConfigBesideTheModule) {
  struct Case {
    const char* module;
    const char* expected;
  } cases[] = {
      {"/opt/quote/lib/libVelinor.so", "/opt/quote/lib/config"},
      {"C:\\Quote\\Velinor.dll", "C:\\Quote\\config"},
      {"/opt/quote/lib/velinor", "/opt/quote/lib/config"},         // no extension
      {"/opt/quote.d/lib/velinor", "/opt/quote.d/lib/config"},     // a dot only in the directory
      {"/opt/libVelinor.so.1", "/opt/config"},                     // "libVelinor.so" is the name
      // Every occurrence of "<name>.HLP" is replaced, as the framework does.
      {"/opt/Velinor.HLP/Velinor.dll", "/opt/config/config"},
  };
  for (const Case& c : cases) EXPECT_EQ(fallbackConfigPath(c.module), c.expected) << c.module;
}

class ChooseConfigPath : public ::testing::Test {
 protected:
  void SetUp() override { oldCwd_ = std::filesystem::current_path(); }
  // Back to the old directory before the temporary one is removed (Windows
  // cannot remove a process's current directory).
  void TearDown() override { std::filesystem::current_path(oldCwd_); }
  void touch(const std::string& path) { std::ofstream(path) << "p2p.proxy.port=7000\n"; }

  vtest::TempDir dir_{"velinor-choose"};
  std::filesystem::path oldCwd_;
  const std::string module_ = "/opt/quote/lib/libVelinor.so";
};

TEST_F(ChooseConfigPath, ExistingFileIsUsed) {
  touch(dir_.file("config"));
  EXPECT_EQ(chooseConfigPath(dir_.file("config").c_str(), module_), dir_.file("config"));
}

TEST_F(ChooseConfigPath, ExistingDirectoryIsUsedToo) {
  ASSERT_TRUE(std::filesystem::create_directory(dir_.file("sub")));
  EXPECT_EQ(chooseConfigPath(dir_.file("sub").c_str(), module_), dir_.file("sub"));
}

TEST_F(ChooseConfigPath, MissingPathFallsBackBesideTheModule) {
  EXPECT_EQ(chooseConfigPath(dir_.file("none").c_str(), module_), "/opt/quote/lib/config");
}

TEST_F(ChooseConfigPath, NullMeansConfigInTheCurrentDirectory) {
  std::filesystem::current_path(dir_.path());
  EXPECT_EQ(chooseConfigPath(nullptr, module_), "/opt/quote/lib/config");
  touch(dir_.file("config"));
  EXPECT_EQ(chooseConfigPath(nullptr, module_), "./config");
}

}  // namespace
