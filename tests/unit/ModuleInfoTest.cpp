// Where the configuration file is looked for.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ModuleInfo.h"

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
  void SetUp() override {
    char dir[] = "/tmp/velinor-choose-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_NE(::getcwd(oldCwd_, sizeof oldCwd_), nullptr);
  }
  void TearDown() override {
    ASSERT_EQ(::chdir(oldCwd_), 0);
    std::remove((dir_ + "/config").c_str());
    ::rmdir((dir_ + "/sub").c_str());
    ::rmdir(dir_.c_str());
  }
  void touch(const std::string& path) { std::ofstream(path) << "p2p.proxy.port=7000\n"; }

  std::string dir_;
  char oldCwd_[4096];
  const std::string module_ = "/opt/quote/lib/libVelinor.so";
};

TEST_F(ChooseConfigPath, ExistingFileIsUsed) {
  touch(dir_ + "/config");
  EXPECT_EQ(chooseConfigPath((dir_ + "/config").c_str(), module_), dir_ + "/config");
}

TEST_F(ChooseConfigPath, ExistingDirectoryIsUsedToo) {
  ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0700), 0);
  EXPECT_EQ(chooseConfigPath((dir_ + "/sub").c_str(), module_), dir_ + "/sub");
}

TEST_F(ChooseConfigPath, MissingPathFallsBackBesideTheModule) {
  EXPECT_EQ(chooseConfigPath((dir_ + "/none").c_str(), module_), "/opt/quote/lib/config");
}

TEST_F(ChooseConfigPath, NullMeansConfigInTheCurrentDirectory) {
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  EXPECT_EQ(chooseConfigPath(nullptr, module_), "/opt/quote/lib/config");
  touch(dir_ + "/config");
  EXPECT_EQ(chooseConfigPath(nullptr, module_), "./config");
}

}  // namespace
